// azn_find_alg.cpp - the capability query of the algorithm interface:
// which algorithm ids the co-processor (or the software engines) serve.
#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "ccp/ccp_setup.h"
#include "device/pci_dev.h"
#include "foundation/log.h"

namespace {

// The capability-block word that answers a co-processor id; ids without
// one are never offered by the co-processor (decrypt and verify of SM2 go
// with encrypt and sign, SM3-HMAC and three AES modes have no engine).
const int32_t *WordOf(const ccp_crypto_alg_info *a, int id) {
  switch (id) {
    case CCP_SM2_ENC:
    case CCP_SM2_SIGN: return &a->sm2;
    case CCP_SM3: return &a->sm3;
    case CCP_SM4_ECB:
    case CCP_SM4_CBC:
    case CCP_SM4_OFB:
    case CCP_SM4_CFB: return &a->sm4;
    case CCP_SM4_CTR: return &a->sm4_ctr;
    case CCP_SM4_GCM: return &a->sm4_gcm;
    case CCP_SM4_XTS: return &a->sm4_xts;
    case CCP_ECC: return &a->ecc;
    case CCP_AES_ECB:
    case CCP_AES_CBC:
    case CCP_AES_GCM:
    case CCP_AES_XTS: return &a->aes;
    case CCP_SHA2_256:
    case CCP_SHA2_512: return &a->sha2;
    case CCP_TRNG: return &a->trng;
    default: return nullptr;
  }
}

// Ids the co-processor never offers.
bool NeverOffered(int id) {
  return id == CCP_SM2_DEC || id == CCP_SM2_VRF || id == CCP_SM3_HMAC || id == CCP_AES_OFB ||
         id == CCP_AES_CFB || id == CCP_AES_CTR;
}

}  // namespace

extern "C" int qlx_find_crypto_alg(crypto_alg_type type) {
  const int id = static_cast<int>(type);
  if (id >= CCP_SM2_ENC && id < CCP_ALG_LAST) {
    if (ccp_check_bind() == 0) {
      QLX_LOG(QLX_LOG_ERR, "No available CCP for qlx\n");
      return 0;
    }
    const ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
    if (info == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "Load CCP alg information failed\n");
      return 0;
    }
    if (NeverOffered(id)) return 0;  // answered without looking at the block
    // Written once per system before any process sees a loaded state.
    return __atomic_load_n(WordOf(info, id), __ATOMIC_RELAXED);
  }
  if (id >= SW_SM2_ENC && id <= SW_SM4_GCM) return 1;
  if ((id > CCP_ALG_LAST && id < SW_SM2_ENC) || (id >= SW_SM4_XTS && id < SW_ALG_LAST)) return 0;
  QLX_LOG(QLX_LOG_ERR, "Unknown algo type %d\n", id);
  return 0;
}
