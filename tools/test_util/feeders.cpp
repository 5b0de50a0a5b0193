// Random-chunk feeders over OpenSSL's update calls and the library's SM4
// interface, and the SM4 partial-block position copy.
#include "tools/test_util/runners.h"

#include <limits.h>
#include <string.h>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "qlx_sm4.h"
#include "tools/test_util/accel.h"
#include "tools/test_util/harness_log.h"

namespace {

// A chunk length from 1 to |remaining| (at most INT_MAX).
size_t NextChunk(size_t remaining) {
  // get_random_int works on int, so a larger remainder is capped at INT_MAX before the cast; the
  // rest is left for later chunks. |remaining| must be at least 1, or the range from 1 to |top|
  // would be empty.
  const int top = remaining > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(remaining);
  return static_cast<size_t>(get_random_int(1, top));
}

// Splits the message at random points, so 10 bytes may go in as 3, 6 and 1. |update| must return 1
// on success; any other result stops the feed, with the earlier chunks already absorbed by |ctx|.
template <typename Ctx, typename Update>
int Feed(Ctx *ctx, const void *msg, size_t len, Update update) {
  // An empty message counts as a failure here, so a caller that wants to hash nothing must skip
  // the feeder.
  if (ctx == nullptr || msg == nullptr || len == 0) return 0;
  const unsigned char *p = static_cast<const unsigned char *>(msg);
  while (len > 0) {
    const size_t n = NextChunk(len);
    if (update(ctx, p, n) != 1) return 0;
    p += n;
    len -= n;
  }
  return 1;
}

}  // namespace

extern "C" int digest_multi_update(EVP_MD_CTX *ctx, const void *msg, size_t len) {
  return Feed(ctx, msg, len, [](EVP_MD_CTX *c, const unsigned char *d, size_t n) { return EVP_DigestUpdate(c, d, n); });
}

extern "C" int hmac_multi_update(HMAC_CTX *ctx, const void *msg, size_t len) {
  return Feed(ctx, msg, len, [](HMAC_CTX *c, const unsigned char *d, size_t n) { return HMAC_Update(c, d, n); });
}

extern "C" int digest_sign_multi_update(EVP_MD_CTX *ctx, const void *msg, size_t len) {
  return Feed(ctx, msg, len,
              [](EVP_MD_CTX *c, const unsigned char *d, size_t n) { return QLX_DIGEST_SIGN_UPDATE(c, d, n); });
}

extern "C" int digest_verify_multi_update(EVP_MD_CTX *ctx, const void *msg, size_t len) {
  return Feed(ctx, msg, len,
              [](EVP_MD_CTX *c, const unsigned char *d, size_t n) { return QLX_DIGEST_VERIFY_UPDATE(c, d, n); });
}

extern "C" int cipher_multi_update(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in,
                                   int inl) {
  if (ctx == nullptr || out == nullptr || outl == nullptr || in == nullptr || inl <= 0) return 0;
  *outl = 0;
  // *outl is the running total over all chunks. After a failed update it holds what the earlier
  // chunks produced.
  int left = inl;
  while (left > 0) {
    const int n = get_random_int(1, left);
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out, &produced, in, n) != 1) return 0;
    *outl += produced;
    // The output moves by what was produced and the input by what was consumed. These can differ:
    // a block cipher may hold back a 5-byte chunk and produce 0 bytes until a block is full.
    out += produced;
    in += n;
    left -= n;
  }
  // The final call is left to the caller, so bytes still held back in |ctx| are not in *outl.
  return 1;
}

// Returns 0 on success and 1 on failure, the reverse of the feeders above, and expects 0 for
// success from |init| and |do_cipher|.
extern "C" int sm4_multiple_do_cipher(cipher_init_fn_t init, cipher_do_cipher_fn_t do_cipher,
                                      cipher_cleanup_fn_t cleanup, qlx_crypto_cipher_algorithm alg, int enc,
                                      uint8_t *iv, const uint8_t *key, uint8_t *out, const uint8_t *in, size_t len) {
  QLX_SM4_CIPHER_CTX ctx;
  // Cleanup runs even after a failed |init|, so the context must start from a known state.
  memset(&ctx, 0, sizeof ctx);
  int ret = 0;
  if (init(&ctx, key, alg, enc) != 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "init error!");
    ret = 1;
  }
  while (ret == 0 && len > 0) {
    const size_t n = NextChunk(len);
    // Each chunk gets the same |iv| pointer and |ctx|, so whatever has to carry over from one
    // chunk to the next must live in those two.
    if (do_cipher(&ctx, out, iv, in, n) != 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "do cipher error!");
      ret = 1;
      break;
    }
    out += n;
    in += n;
    len -= n;
  }
  cleanup(&ctx);
  return ret;
}

extern "C" void sm4_ctx_multi_do_cipher_status_copy(QLX_SM4_CIPHER_CTX *a, QLX_SM4_CIPHER_CTX *b, int flag) {
  if (a == nullptr || b == nullptr || a->ccp_ctx == nullptr || b->sw_ctx == nullptr) return;
  __sm4_ccp_cipher_ctx *ccp = static_cast<__sm4_ccp_cipher_ctx *>(a->ccp_ctx);
  sm4_key_t *sw = static_cast<sm4_key_t *>(b->sw_ctx);
  // 1 copies the position from |b| to |a|; any other value copies from |a| to |b|.
  if (flag == 1) {
    ccp->rem = sw->rem;
  } else {
    // The cast keeps only the low 8 bits, so the position must be at most 255 to arrive unchanged.
    sw->rem = static_cast<uint8_t>(ccp->rem);
  }
}
