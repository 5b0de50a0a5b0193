/* ctru_ctx.cpp - the caller-owned key context: init, cleanup, set_key.
 *
 * Each array is one heap block: a 16-byte header holding its capacity in
 * int16 entries, then the entries. set_key refuses keys larger than the
 * capacity, so loading never writes past an array. Secret coefficients are
 * wiped before their array is freed. */
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

struct ArrayHeader {
  // Entries allocated, which stays fixed while pk_n and sk_n follow the loaded key.
  uint64_t capacity;
  uint64_t reserved;
};
static_assert(sizeof(ArrayHeader) == 16, "array header keeps 16-byte alignment");

// Returns a pointer just past the header, so it must be released with array_free and never with
// free. The entries start as zero.
int16_t *array_new(uint64_t n) {
  void *blk = std::calloc(1, sizeof(ArrayHeader) + n * sizeof(int16_t));
  if (blk == nullptr) return nullptr;
  auto *h = static_cast<ArrayHeader *>(blk);
  h->capacity = n;
  return reinterpret_cast<int16_t *>(h + 1);
}

void array_free(int16_t *a) {
  if (a == nullptr) return;
  ArrayHeader *h = reinterpret_cast<ArrayHeader *>(a) - 1;
  // Wipes the full capacity, not the loaded length, because a longer earlier key may have left
  // entries behind. The header goes second since its capacity is read here.
  OPENSSL_cleanse(a, h->capacity * sizeof(int16_t));
  OPENSSL_cleanse(h, sizeof *h);
  std::free(h);
}

}  // namespace

// Valid only for pointers from array_new, as it reads the header in front of them; null counts as
// capacity 0.
uint64_t ctru_array_capacity(const int16_t *a) {
  if (a == nullptr) return 0;
  return (reinterpret_cast<const ArrayHeader *>(a) - 1)->capacity;
}

}  // namespace qlx::ctru

using namespace qlx::ctru;

extern "C" {

// n is the capacity of both arrays, 1 to 1024. Old pointers in the context are not freed, so a
// context in use needs cleanup first.
int qlx_sw_ctru_akcipher_init(CTRU_PKEY_CTX *ctx, uint16_t n) {
  if (ctx == nullptr || n == 0 || n > 1024) {
    QLX_LOG(QLX_LOG_ERR, "invalid ctx %p or n %u\n", static_cast<void *>(ctx), n);
    return -22;
  }
  int16_t *pk = array_new(n);
  if (pk == nullptr) return -12;
  int16_t *sk = array_new(n);
  // Both arrays must exist before the context is filled in, so a failure here gives back the first
  // one.
  if (sk == nullptr) {
    array_free(pk);
    ctx->pk = nullptr;
    return -12;
  }
  ctx->pk = pk;
  ctx->pk_n = n;
  ctx->sk = sk;
  ctx->sk_n = n;
  ctx->magic = CTRU_PKEY_MAGIC;
  return 0;
}

// The pointers are cleared but the magic stays, so a second call frees nothing and returns 0.
int qlx_sw_ctru_akcipher_cleanup(CTRU_PKEY_CTX *ctx) {
  if (ctx == nullptr || ctx->magic != CTRU_PKEY_MAGIC) {
    QLX_LOG(QLX_LOG_ERR, "invalid ctru ctx %p\n", static_cast<void *>(ctx));
    return -22;
  }
  array_free(ctx->pk);
  ctx->pk = nullptr;
  array_free(ctx->sk);
  ctx->sk = nullptr;
  return 0;
}

// Loads whichever keys are given; a null pointer leaves that half of the context unchanged. Since
// the checks come first, a rejected call keeps the previous keys.
int qlx_sw_ctru_set_key(CTRU_PKEY_CTX *ctx, const uint8_t *sk, size_t sk_len, const uint8_t *pk,
                        size_t pk_len) {
  if (ctx == nullptr || (ctx->sk == nullptr && ctx->pk == nullptr) || (sk_len == 0 && pk_len == 0)) {
    QLX_LOG(QLX_LOG_ERR, "invalid ctx %p or key lengths %zu/%zu\n", static_cast<void *>(ctx), sk_len, pk_len);
    return -22;
  }
  /* every check before anything is loaded */
  if (sk != nullptr && (ctx->sk == nullptr || sk_len > ctru_array_capacity(ctx->sk) / 2)) {
    QLX_LOG(QLX_LOG_ERR, "secret key of %zu bytes does not fit the context\n", sk_len);
    return -22;
  }
  // Dividing first avoids overflow. Five bytes give 2 + 1 = 3 values; a single leftover byte gives
  // none.
  const uint64_t pk_vals = pk_len / 3 * 2 + (pk_len % 3 == 2 ? 1 : 0); /* floor(2L/3) */
  if (pk != nullptr && (ctx->pk == nullptr || pk_vals > ctru_array_capacity(ctx->pk))) {
    QLX_LOG(QLX_LOG_ERR, "public key of %zu bytes does not fit the context\n", pk_len);
    return -22;
  }
  if (sk != nullptr) {
    for (size_t i = 0; i < sk_len; ++i) {
      // Each nibble is stored with an offset of 5, low one first: 0x5A becomes 5, then 0.
      ctx->sk[2 * i] = static_cast<int16_t>((sk[i] & 0x0F) - 5);
      ctx->sk[2 * i + 1] = static_cast<int16_t>((sk[i] >> 4) - 5);
    }
    ctx->sk_n = 2 * static_cast<uint64_t>(sk_len);
  }
  if (pk != nullptr) {
    for (uint64_t m = 0; m < pk_vals; ++m) {
      // Two 12-bit values share three bytes: 34 12 56 gives 0x234 and 0x561. A final unpaired
      // value reads only two bytes.
      const uint8_t *b = pk + 3 * (m / 2);
      ctx->pk[m] = (m & 1) == 0 ? static_cast<int16_t>(b[0] | ((b[1] & 0x0F) << 8))
                                : static_cast<int16_t>((b[1] >> 4) | (b[2] << 4));
    }
    ctx->pk_n = pk_vals;
  }
  return 0;
}

}
