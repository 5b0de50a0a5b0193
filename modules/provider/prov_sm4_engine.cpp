// prov_sm4_engine.cpp - the three SM4 engine rows of the provider
// (contract in prov_sm4_engine.h).
#include "modules/provider/prov_sm4_engine.h"

#include "ccp/alg/sm4/ccp_sm4.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"

namespace qlx::prov {
namespace {

// Maps each implementation mode to an init/run pair and looks after the engine parts hanging off
// one QLX_SM4_CIPHER_CTX. Init must succeed before run; in ccp mode it sets up both parts, and
// accel_meth then tells which one holds the current stream position.
constexpr int kNoQueue = -11;

int SwInit(QLX_SM4_CIPHER_CTX *c, const uint8_t *key, int alg, int enc) {
  return qlx_sw_sm4_cipher_init(c, key, static_cast<unsigned>(alg), static_cast<unsigned>(enc));
}

// The driver part, and the software part a rerun needs.
int CcpInit(QLX_SM4_CIPHER_CTX *c, const uint8_t *key, int alg, int enc) {
  int rc = qlx_ccp_sm4_cipher_init(c, key, alg, enc);
  if (rc == 0) rc = SwInit(c, key, alg, enc);
  if (rc == 0) c->accel_meth = QLX_ACCEL_CCP;
  return rc;
}

int CcpRun(QLX_SM4_CIPHER_CTX *c, uint8_t *out, uint8_t *iv, const uint8_t *in, size_t len) {
  NoQueueWaits();
  int rc = qlx_ccp_sm4_cipher_do_cipher(c, out, iv, in, len);
  if (rc != kNoQueue) return rc;
  // The position moves to the software part before the rerun and back afterwards, even if the
  // rerun failed, so the next call tries the driver first again.
  qlx_sm4_switch_ctx(c, QLX_ACCEL_SW);
  c->accel_meth = QLX_ACCEL_SW;
  rc = qlx_sw_sm4_cipher_do_cipher(c, out, iv, in, len);
  qlx_sm4_switch_ctx(c, QLX_ACCEL_CCP);
  c->accel_meth = QLX_ACCEL_CCP;
  return rc;
}

const Sm4Engine kSw{SwInit, qlx_sw_sm4_cipher_do_cipher};
const Sm4Engine kCcp{CcpInit, CcpRun};
const Sm4Engine kAuto{qlx_sm4_cipher_init, qlx_sm4_cipher_do_cipher};

bool OnDevice(const QLX_SM4_CIPHER_CTX *c) {
  if (c->ccp_ctx == nullptr) return false;
  // A lone part needs no tag; with both present, accel_meth decides whose rem is current.
  if (c->sw_ctx == nullptr) return true;
  return c->accel_meth == QLX_ACCEL_CCP || c->accel_meth == QLX_ACCEL_CCP_FORCED;
}

}  // namespace

const Sm4Engine &Sm4EngineFor(Mode run) { return run == Mode::kCcp ? kCcp : run == Mode::kAuto ? kAuto : kSw; }

void Sm4FreeParts(QLX_SM4_CIPHER_CTX *c) {
  if (c->ccp_ctx != nullptr) (void)qlx_ccp_sm4_cipher_cleanup(c);
  if (c->sw_ctx != nullptr) (void)qlx_sw_sm4_cipher_cleanup(c);
}

int Sm4CopyParts(QLX_SM4_CIPHER_CTX *dst) {
  if (dst->ccp_ctx == nullptr && dst->sw_ctx == nullptr) return 0;
  const int rc = qlx_ccp_sm4_ctrl(dst, CCP_CTRL_COPY);
  if (rc != 0) {
    // After the byte copy these pointers still name the source's parts; left set, a later
    // Sm4FreeParts on dst would release them under the source.
    dst->ccp_ctx = nullptr;
    dst->sw_ctx = nullptr;
  }
  return rc;
}

unsigned Sm4Position(const QLX_SM4_CIPHER_CTX *c, int alg) {
  int rem = 0;
  if (OnDevice(c))
    rem = static_cast<const __sm4_ccp_cipher_ctx *>(c->ccp_ctx)->rem;
  else if (c->sw_ctx != nullptr)
    rem = static_cast<const sm4_key_t *>(c->sw_ctx)->rem;
  // With rem 5, CTR reports 5 and CFB or OFB 11; with rem 0 the final mask turns 16 into 0.
  const unsigned r = static_cast<unsigned>(rem) & 15u;
  // CTR counts the bytes used of its block; CFB and OFB those not yet used.
  return alg == QLX_CRYPTO_CIPHER_SM4_CTR ? r : (16u - r) & 15u;
}

void Sm4ForgetPosition(QLX_SM4_CIPHER_CTX *c) {
  if (c->ccp_ctx != nullptr) static_cast<__sm4_ccp_cipher_ctx *>(c->ccp_ctx)->rem = 0;
  if (c->sw_ctx != nullptr) static_cast<sm4_key_t *>(c->sw_ctx)->rem = 0;
}

}  // namespace qlx::prov
