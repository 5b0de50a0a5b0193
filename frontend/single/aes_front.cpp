// aes_front.cpp - the AES front end: each call goes to the co-processor AES
// driver unchanged (see include/qlx_single.h and front_call.h).
#include "frontend/single/front_call.h"
#include "qlx_single.h"

namespace {
using qlx::front::Call;
using qlx::front::Member;

constexpr Member kInit{"qlx_aes_cipher_init", "Invalid parameters", "CCP aes cipher init failed", false};
constexpr Member kCipher{"qlx_aes_cipher_do_cipher", "Invalid parameters",
                         "qlx_ccp_aes_cipher_do_cipher failed with", true};
constexpr Member kCleanup{"qlx_aes_cipher_cleanup", "Invalid aes_ctx", "CCP aes cipher cleanup failed", false};
constexpr Member kCtrl{"qlx_aes_ctrl", "Invalid aes_ctx", "qlx_ccp_aes_ctrl failed with", true};
}  // namespace

extern "C" int qlx_aes_cipher_init(QLX_AES_CIPHER_CTX *ctx, const uint8_t *key, int key_len,
                                   qlx_crypto_cipher_aes_algorithm alg, int enc) {
  return Call(kInit, ctx && key, [&] { return qlx_ccp_aes_cipher_init(ctx, key, key_len, alg, enc); });
}

extern "C" int qlx_aes_cipher_do_cipher(QLX_AES_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in,
                                        size_t len) {
  // The driver reports success as a byte count: only negative results fail.
  return Call(kCipher, ctx && out && in, [&] { return qlx_ccp_aes_cipher_do_cipher(ctx, out, iv, in, len); },
              true);
}

extern "C" int qlx_aes_cipher_cleanup(QLX_AES_CIPHER_CTX *ctx) {
  return Call(kCleanup, ctx != nullptr, [&] { return qlx_ccp_aes_cipher_cleanup(ctx); });
}

extern "C" int qlx_aes_ctrl(QLX_AES_CIPHER_CTX *ctx, int type, int arg, QLX_AES_CIPHER_CTX *out) {
  return Call(kCtrl, ctx != nullptr, [&] { return qlx_ccp_aes_ctrl(ctx, type, arg, out); });
}
