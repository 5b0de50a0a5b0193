// sm4_alg_type.cpp - qlx_alg_type: an SM4 mode of the algorithm interface
// to its id in the shared algorithm numbering.
#include "azn.h"
#include "foundation/log.h"

extern "C" int qlx_alg_type(uint32_t alg) {
  // Indexed by qlx_crypto_cipher_algorithm (CBC, CTR, ECB, OFB, CFB, XTS, GCM).
  static constexpr int kType[] = {CCP_SM4_CBC, CCP_SM4_CTR, CCP_SM4_ECB, CCP_SM4_OFB,
                                  CCP_SM4_CFB, CCP_SM4_XTS, CCP_SM4_GCM};
  if (alg < sizeof(kType) / sizeof(kType[0])) return kType[alg];
  QLX_LOG(QLX_LOG_ERR, "Unknown alg %d\n", static_cast<int>(alg));
  return -1;
}
