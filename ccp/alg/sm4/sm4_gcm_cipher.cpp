// sm4_gcm_cipher.cpp - qlx_ccp_sm4_gcm_cipher: AAD, data and final calls
// on the device and the host path, and the move to the host path.
#include <limits.h>
#include <openssl/crypto.h>
#include <string.h>

#include "ccp/alg/sm4/internal.h"
#include "ccp/alg/sm4/sm4_gcm_internal.h"
#include "ccp/alg/sm4/sm4_gcm_steps.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"
#include "soft/ghash/ghash.h"
#include "soft/sm4gcm/gcm_state.h"

namespace qlx::ccp::sm4gcm {

int Fallback(QLX_SM4_GCM_CTX *g) {
  sm4_gcm128_t *s = g->gcm;
  g->ccp_gcm = 0;
  s->ghash_by_device = 0;
  if (HeldAad(g) != 0) {
    const __sm4_ccp_cipher_ctx *c = Driver(g);
    s->aad_len = 0;
    const int rc = qlx::sm4gcm::aad(s, c->aad, c->aad_len);
    DropAad(g);
    if (rc != 0) return -1;
  }
  (void)qlx_ccp_sm4_cipher_cleanup(&g->sm4);
  return qlx_ccp_sm4_cipher_init(&g->sm4, g->key, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
}

}  // namespace qlx::ccp::sm4gcm

namespace {

using namespace qlx::ccp::sm4gcm;
using qlx::ccp::sm4::kGcmMaxAad;

// Device path: the whole blocks through the co-processor's GCM engine. The
// first run of a message takes the held AAD (INIT: the engine starts from
// the IV in bytes 0-11); later runs start from the counter, accumulator
// and pending block the host writes into the device block. Afterwards the
// state takes them back; an encryption leaves its last block pending.
int DeviceRun(QLX_SM4_GCM_CTX *g, uint8_t *out, const uint8_t *in, size_t bulk) {
  sm4_gcm128_t *s = g->gcm;
  uint8_t *blk = g->iv;
  const bool enc = g->enc != 0;
  const bool first = HeldAad(g) != 0;
  if (!first) {
    memcpy(blk, s->Yi, 16);
    memcpy(blk + 32, s->Xi, 16);
    if (enc && s->mres == 16) memcpy(blk + 48, s->Xn, 16);
    else memset(blk + 48, 0, 16);  // none: only at a message's start, where Xi is 0
  }
  const int rc = qlx_ccp_sm4_cipher_do_cipher(&g->sm4, out, nullptr, in, bulk);
  if (rc != 0) return rc;
  memcpy(s->Yi, blk, 16);
  memcpy(s->Xi, blk + 32, 16);
  if (enc) {
    memcpy(s->Xn, blk + 48, 16);
    s->mres = 16;
  }
  if (first) DropAad(g);
  return 0;
}

// The host path's copies into and out of DMA memory: the ciphertext is
// hashed on its way (out of the DMA area when encrypting, into it when
// decrypting), in the same pass. With |lead| a zero block goes ahead of
// the data, from counter J0: its output is E(J0), taken into EK0 and
// wiped from DMA memory.
class HashingCopy final : public qlx::ccp::sm4::StreamCopy {
 public:
  HashingCopy(sm4_gcm128_t *s, uint8_t *out, const uint8_t *in, bool enc, bool lead)
      : s_(s), out_(out), in_(in), enc_(enc), lead_(lead) {}
  void In(uint8_t *dma, size_t off, size_t n) override {
    if (Lead(&dma, &off, &n)) memset(dma - 16, 0, 16);
    if (enc_) qlx_dma_memcpy(dma, in_ + off, n);
    else qlx_gcm_ghash_copy_clmul(s_->Xi, s_->Htable, dma, in_ + off, n);
  }
  void Out(uint8_t *dma, size_t off, size_t n) override {
    if (Lead(&dma, &off, &n)) {
      qlx_dma_memcpy(s_->EK0, dma - 16, 16);
      qlx::ccp::sm4::Wipe(dma - 16, 16);
    }
    if (enc_) {
      qlx_gcm_ghash_copy_clmul(s_->Xi, s_->Htable, out_ + off, dma, n);
    } else {
      // Plaintext does not stay in DMA memory (the CTR context runs as an
      // encryption, so the driver's own wipe of decrypted data skips it).
      qlx_dma_memcpy(out_ + off, dma, n);
      qlx::ccp::sm4::Wipe(dma, n);
    }
  }
  // The lead block goes ahead of the data offset: the data keeps its
  // alignment.
  size_t Ahead() const override { return lead_ ? 16 : 0; }

 private:
  // A piece's place in the data: true (and the piece moved past it) when
  // it holds the lead block. Pieces are whole blocks.
  bool Lead(uint8_t **dma, size_t *off, size_t *n) const {
    if (!lead_) return false;
    if (*off != 0) {
      *off -= 16;
      return false;
    }
    *dma += 16;
    *n -= 16;
    return true;
  }

  sm4_gcm128_t *s_;
  uint8_t *out_;
  const uint8_t *in_;
  bool enc_, lead_;
};

// Host path: SM4-CTR on the co-processor from Yi, the ciphertext hashed
// by the copies. Its counter is 128 bits wide, GCM's 32: a run is cut
// where the low word wraps, and only the low word is taken back (bits
// 0-95 of Yi stay). With |lead| (a message's first run) the run starts
// one block early, at J0, and makes E(J0) too (where J0 is the last value
// before the wrap, that run is the lead block alone); if the run fails,
// E(J0) is made in software.
int HostCtr(QLX_SM4_GCM_CTX *g, uint8_t *out, const uint8_t *in, size_t bulk, bool lead) {
  sm4_gcm128_t *s = g->gcm;
  while (bulk != 0) {
    const size_t k = lead ? 1 : 0;
    uint8_t ctr[16];
    memcpy(ctr, s->Yi, 16);
    SetCtr32(ctr, Ctr32(ctr) - static_cast<uint32_t>(k));
    const size_t run = 16 * (BlocksBeforeWrap(ctr, bulk / 16 + k) - k);
    HashingCopy copy(s, out, in, g->enc != 0, lead);
    const int rc = qlx::ccp::sm4::CtrStream(&g->sm4, ctr, run + 16 * k, copy);
    if (rc != 0) {
      if (lead) FillEk0(s);
      return rc;
    }
    memcpy(s->Yi + 12, ctr + 12, 4);
    lead = false;
    out += run;
    in += run;
    bulk -= run;
  }
  return 0;
}

int Aad(QLX_SM4_GCM_CTX *g, const uint8_t *in, size_t len) {
  sm4_gcm128_t *s = g->gcm;
  if (g->ccp_gcm != 0) {
    // AAD after data would restart the counter at the next run: refused,
    // as on the host path. Calls add up; beyond one run's 127 bytes the
    // context moves to the host path.
    if (s->msg_len != 0) return -1;
    const size_t held = HeldAad(g);
    if (len <= kGcmMaxAad - held) {
      uint8_t all[kGcmMaxAad];
      if (held != 0) memcpy(all, Driver(g)->aad, held);
      if (len != 0) memcpy(all + held, in, len);
      const int rc = held + len == 0 ? -22 : qlx_ccp_sm4_gcm_aad(&g->sm4, all, held + len);
      OPENSSL_cleanse(all, sizeof(all));
      if (rc != 0) return -1;
      s->aad_len = held + len;
      return static_cast<int>(len);
    }
    const int rc = Fallback(g);
    if (rc != 0) return rc;
  }
  return qlx::sm4gcm::aad(s, in, len) != 0 ? -1 : static_cast<int>(len);
}

int Data(QLX_SM4_GCM_CTX *g, uint8_t *out, const uint8_t *in, size_t len) {
  if (g->ccp_gcm != 0 && len <= 15 && HeldAad(g) != 0) {
    const int rc = Fallback(g);
    if (rc != 0) return rc;
  }
  sm4_gcm128_t *s = g->gcm;
  const bool enc = g->enc != 0;
  const bool host = g->ccp_gcm == 0;  // HostCtr's copies hash the whole blocks
  // The host path makes E(J0) at a message's first data (see Final).
  const bool first = host && s->msg_len == 0;
  const int64_t h = Pre(s, in, out, len, enc, host);
  if (h < 0) return -1;
  const size_t rest = len - static_cast<size_t>(h), bulk = rest & ~static_cast<size_t>(15);
  in += h;
  out += h;
  if (bulk != 0) {
    const int rc = g->ccp_gcm != 0 ? DeviceRun(g, out, in, bulk) : HostCtr(g, out, in, bulk, first);
    if (rc != 0) return rc;
  } else if (first && len != 0) {
    FillEk0(s);
  }
  Post(s, in, out, rest, enc, host);
  return static_cast<int>(len);
}

int Final(QLX_SM4_GCM_CTX *g) {
  if (g->ccp_gcm != 0 && HeldAad(g) != 0) {
    const int rc = Fallback(g);
    if (rc != 0) return rc;
  }
  sm4_gcm128_t *s = g->gcm;
  // EK0 on the host path: made with the first data (msg_len not 0), else here.
  if (g->ccp_gcm == 0 && s->msg_len == 0) FillEk0(s);
  if (g->enc != 0) {
    // The pending block of the device path waits in Xn: Finish folds it.
    if (g->taglen == 0) {
      (void)Finish(s, nullptr, 0);
      memcpy(g->tag, s->Xi, 16);
    }
    g->taglen = 16;
    return 0;
  }
  if (g->taglen < 1) return -1;
  if (Finish(s, g->tag, static_cast<size_t>(g->taglen)) != 0) {
    SM4_LOG("qlx_ccp_sm4_gcm_cipher", QLX_LOG_DEBUG, "verify fail.\n");  // the result reports it
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_sm4_gcm_cipher(QLX_SM4_GCM_CTX *gctx, uint8_t *out, const uint8_t *in, size_t len) {
  if (gctx == nullptr || gctx->gcm == nullptr || gctx->magic != QLX_SM4_GCM_MAGIC) return -22;
  if (gctx->key_set == 0 || gctx->iv_set == 0) {
    SM4_LOG("qlx_ccp_sm4_gcm_cipher", QLX_LOG_ERR, "gctx->key_set = %d, gctx->iv_set = %d, invalid.\n",
            gctx->key_set, gctx->iv_set);
    return -22;
  }
  if (in == nullptr) return Final(gctx);
  // The result is the byte count as an int: refuse what it cannot carry.
  if (len > static_cast<size_t>(INT_MAX)) return -1;
  return out == nullptr ? Aad(gctx, in, len) : Data(gctx, out, in, len);
}
