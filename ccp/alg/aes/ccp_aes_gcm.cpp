// ccp_aes_gcm.cpp - the AES-GCM data path on the co-processor. The engine
// does all of GCM (AAD, counter blocks, GHASH, tag); the host holds back
// the last 1 to 16 input bytes of every data call (so a non-final run has
// whole blocks and the final run the message's last bytes), and saves the
// 64-byte engine state after every run, since the queue (and with it the
// state in its context slots) is released at the end of every call.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ccp/alg/aes/ccp_aes.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"

namespace qlx_ccp_aes {
namespace {

// Copies |n| bytes from offset |off| of the stream held[0, old) || in.
void CopyStream(uint8_t *dst, const uint8_t *held, uint32_t old, const uint8_t *in, uint32_t off, uint32_t n) {
  if (off < old) {
    const uint32_t k = std::min(n, old - off);
    qlx_dma_memcpy(dst, held + off, k);
    dst += k;
    off += k;
    n -= k;
  }
  if (n != 0) qlx_dma_memcpy(dst, in + (off - old), n);
}

// A held-back block that goes out of scope wiped.
struct Held {
  uint8_t b[16];
  ~Held() { OPENSSL_cleanse(b, sizeof b); }
};

// The data call's p stream bytes in chunks of the staging area: the first
// run carries the AAD (a bytes, only when it starts the operation) and
// whole blocks behind it; INIT and the AAD size on the first run only, no
// EOM; the state read-back behind the last run.
int Chunked(AesRun &run, __aes_ccp_cipher_ctx *c, uint8_t *out, const Held &held, uint32_t old, const uint8_t *in,
            uint32_t a, uint32_t p) {
  const uint64_t chunk = run.cap() & ~15ull;
  uint8_t *d = run.data();
  bool first = true;
  for (uint32_t done = 0;;) {
    const uint64_t room = first ? (chunk - a) & ~15ull : chunk;
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(room, p - done));
    const uint32_t sa = first ? a : 0;
    if (sa != 0) qlx_dma_memcpy(d, c->aad, sa);
    CopyStream(d + sa, held.b, old, in, done, piece);
    run.Data(sa + piece, first ? c->init : 0, 0, sa);
    if (first) c->init = 0;
    const bool last = done + piece == p;
    if (last) run.ReadBack(64);
    if (int rc = run.Go(); rc < 0) return rc;
    qlx_dma_memcpy(out + done, d, piece);
    done += piece;
    first = false;
    if (last) return 0;
  }
}

}  // namespace

int GcmCipher(__aes_ccp_cipher_ctx *c, uint32_t kt, uint8_t *out, const uint8_t *iv, const uint8_t *in,
              uint32_t len) {
  if (c->closed != 0 && c->init == 0) {
    QLX_AES_LOG_ERR("gcm stream is finished or failed; set it up again.\n");
    return -22;
  }
  if (c->init != 0 && c->aad_len > QLX_CCP_AES_MAX_AAD) {
    QLX_AES_LOG_ERR("aad_len %llu, at most %u.\n", static_cast<unsigned long long>(c->aad_len),
            QLX_CCP_AES_MAX_AAD);
    return -22;
  }
  if (c->rem < 0 || c->rem > 16 || (c->init != 0 && c->aad == nullptr && c->aad_len != 0)) return -22;
  if (len > 0 && in == nullptr) {
    QLX_AES_LOG_ERR("in is null and len is %u.\n", len);
    return -22;
  }
  const auto old = static_cast<uint32_t>(c->rem);
  if (len > 0 && old + len <= 16) {  // buffering only: no device run
    std::memcpy(c->gcm_buf + old, in, len);
    c->rem = static_cast<int32_t>(old + len);
    return 0;
  }
  const bool final = len == 0;
  // The tag buffer exists before the run, so a final never fails after its
  // output was written. It stays across operations (tag_len 0 while it
  // holds no tag of the current one): a message's final allocates nothing
  // after the first.
  if (final && c->tag == nullptr) {
    c->tag = static_cast<uint8_t *>(std::malloc(16));
    if (c->tag == nullptr) {
      QLX_AES_LOG_ERR("alloc memory for gcm failed\n");
      return -12;
    }
  }
  const uint32_t a = c->init != 0 ? static_cast<uint32_t>(c->aad_len) : 0;
  uint32_t h = 0, p = old;
  if (!final) {
    const uint32_t total = old + len;
    h = total % 16 != 0 ? total % 16 : 16;
    p = total - h;
  }
  AesRun run(c, kt);
  if (int rc = run.Claim(); rc < 0) return rc;
  const bool fits = a + static_cast<uint64_t>(p) <= run.cap();
  if (!fits && (final || a > (run.cap() & ~15ull))) {
    QLX_AES_LOG_ERR("aad %u and held-back %u bytes exceed the staging area of %llu bytes.\n", a, p,
            static_cast<unsigned long long>(run.cap()));
    return -22;
  }
  if (c->init != 0) {
    qlx_dma_memcpy(run.iv_area(), iv != nullptr ? iv : c->gcm_iv, 12);
    run.Load(12);
  } else {
    qlx_dma_memcpy(run.iv_area(), c->gcm_ctx, 64);
    run.Load(64);
  }
  // Hold-back: the old bytes go out first, the input's last h bytes stay.
  Held held;
  std::memcpy(held.b, c->gcm_buf, old);
  if (!final) std::memcpy(c->gcm_buf, in + len - h, h);
  c->rem = static_cast<int32_t>(h);
  c->closed = 1;  // until the runs succeed: a failed stream must be set up again
  if (!fits) {
    if (int rc = Chunked(run, c, out, held, old, in, a, p); rc < 0) return rc;
  } else {
    uint8_t *d = run.data();
    if (a != 0) qlx_dma_memcpy(d, c->aad, a);
    CopyStream(d + a, held.b, old, in, 0, p);
    run.Data(a + p, c->init, final ? 1 : 0, a);
    c->init = 0;
    run.ReadBack(64);
    if (int rc = run.Go(); rc < 0) return rc;
    qlx_dma_memcpy(out, d, p);
    if (final) {
      qlx_dma_memcpy(c->tag, d + p, 16);
      c->tag_len = 16;
    }
  }
  qlx_dma_memcpy(c->gcm_ctx, run.iv_area(), 64);
  c->closed = final ? 1 : 0;
  return static_cast<int>(p);
}

}  // namespace qlx_ccp_aes
