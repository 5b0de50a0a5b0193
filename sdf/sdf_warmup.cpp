// sdf_warmup.cpp - the device warm-up: a burst of software SM2 signatures
// in a session of its own, the last step of a successful device open.
#include <openssl/crypto.h>
#include <pthread.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_sm_frontend.h"
#include "sdf/sdf_device.h"

namespace {

constexpr int kBurst = 128;

// The warm-up key: a fresh SM2 private key made once per process, never a
// constant; it signs only warm-up digests, which never leave the call.
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
ECCrefPrivateKey g_key;
bool g_key_ok = false;

void MakeKey() {
  QLX_SM2_AKCIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  const int rc = qlx_sm2_gen_keypair(&ctx);
  if (rc == 0) {
    std::memset(&g_key, 0, sizeof g_key);
    g_key.bits = 256;
    std::memcpy(g_key.K + sizeof g_key.K - sizeof ctx.d_key, ctx.d_key, sizeof ctx.d_key);
    g_key_ok = true;
  } else {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm2_gen_keypair failed %d\n", rc);
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// One warm-up signature in the warm-up's session (a test may make step
// SDF_OPEN_STEP_WARMUP fail).
int SignOnce(void *session, ECCrefPrivateKey *key, uint8_t *digest, ECCSignature *sig) {
  if (int (*hook)(int) = sdf_open_test_fail; hook != nullptr) {
    if (int t = hook(SDF_OPEN_STEP_WARMUP); t != 0) return t;
  }
  return SDF_ExternalSign_ECC(session, SGD_SM2_1, key, digest, 32, sig);
}

}  // namespace

void sdf_device_warmup(void *device) {
  void *session = nullptr;
  if (SDF_OpenSession(device, &session) != SDR_OK) return;
  (void)pthread_once(&g_key_once, MakeKey);
  if (g_key_ok) {
    ECCrefPrivateKey key = g_key;
    uint8_t digest[32];
    std::memset(digest, 0x01, sizeof digest);
    ECCSignature sig;
    std::memset(&sig, 0, sizeof sig);
    for (int i = 0; i < kBurst && SignOnce(session, &key, digest, &sig) == SDR_OK; ++i) {
    }
    OPENSSL_cleanse(&key, sizeof key);
  }
  (void)SDF_CloseSession(session);
}
