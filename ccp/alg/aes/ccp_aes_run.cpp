// ccp_aes_run.cpp - a cipher call's hold on a queue and its staging area,
// and the whole-block data path of ECB, CBC and XTS (see ccp_aes.h).
#include <openssl/crypto.h>

#include <algorithm>

#include "ccp/alg/aes/ccp_aes.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"

namespace qlx_ccp_aes {

int AesRun::Claim() {
  q_ = ccp_get_queue();
  if (q_ == nullptr) {
    QLX_AES_LOG_ERR("no co-processor queue for AES\n");
    return -19;
  }
  stage_ = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(q_->usr_va));
  const uint64_t front = static_cast<uint64_t>(c_->key_len) + 96u;
  // The data area must hold at least one block behind the key and IV area.
  if (stage_ == nullptr || q_->usr_half_size < front + 32u) {
    QLX_AES_LOG_ERR("staging area of %llu bytes too small for AES\n",
            static_cast<unsigned long long>(q_->usr_half_size));
    stage_ = nullptr;
    return -22;
  }
  cap_ = q_->usr_half_size - front;
  qlx_dma_memcpy(stage_, c_->key, c_->key_len);
  return 0;
}

AesRun::~AesRun() {
  if (q_ == nullptr) return;
  // The key, and a decryption's plaintext, leave the staging area before
  // the queue changes hands (whether the run completed or not).
  if (stage_ != nullptr) {
    OPENSSL_cleanse(stage_, c_->key_len);
    if (c_->dir != QLX_CCP_AES_DIR_ENCRYPT) OPENSSL_cleanse(data(), std::min(used_, cap_));
  }
  ccp_put_queue(q_);
}

void AesRun::NoteWrap() {
  if (q_->ring_idx == 0) wrap_ = true;
}

void AesRun::Load(uint32_t len) {
  ccp_passthru_param p = {reinterpret_cast<uintptr_t>(iv_area()),
                          static_cast<uint64_t>(q_->lsb_cipher_slot) * 32u, 0, 0, len, 1};
  q_->ccp->actions->passthru(&p, q_, 0, 0);
  NoteWrap();
}

void AesRun::ReadBack(uint32_t len) {
  ccp_passthru_param p = {static_cast<uint64_t>(q_->lsb_cipher_slot) * 32u,
                          reinterpret_cast<uintptr_t>(iv_area()), 0, 0, len, 0};
  q_->ccp->actions->passthru(&p, q_, 0, 0);
  NoteWrap();
}

void AesRun::Aes(uint32_t dir, uint32_t mode, const uint8_t *key, uint8_t *buf, uint32_t len, uint32_t init,
                 uint32_t eom, uint32_t size) {
  q_->ccp->actions->aes(q_, dir, mode, key, buf, buf, len, init, eom, size, kt_, 0);
  NoteWrap();
  if (buf >= data() && buf < data() + cap_)
    used_ = std::max<uint64_t>(used_, static_cast<uint64_t>(buf - data()) + len);
}

int AesRun::Go() {
  ccp_crypto_run(q_);
  const int rc = ccp_check_queue_busy_simple(q_);
  if (rc < 0) return rc;
  if (wrap_) ccp_vq_lap_bump(q_->vq_idx);
  wrap_ = false;
  return 0;
}

int RunBlocks(AesRun &run, __aes_ccp_cipher_ctx *c, uint8_t *out, const uint8_t *in, uint32_t n) {
  const bool chain = c->mode != CCP_AES_MODE_ECB;
  if (n <= run.cap()) {
    qlx_dma_memcpy(run.data(), in, n);
    run.Data(n, c->init, 1);
    c->init = 0;
    if (chain) run.ReadBack(16);
    if (int rc = run.Go(); rc < 0) return rc;
    qlx_dma_memcpy(out, run.data(), n);
    return 0;
  }
  // Pieces of the data area; the chaining value stays in the context slot
  // from piece to piece while the queue is held.
  const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(run.cap(), UINT32_MAX) & ~15ull);
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = std::min(chunk, n - done);
    const bool last = piece == n - done;
    qlx_dma_memcpy(run.data(), in + done, piece);
    run.Data(piece, c->init, 0);
    if (last && chain) run.ReadBack(16);
    if (int rc = run.Go(); rc < 0) return rc;
    c->init = 0;
    qlx_dma_memcpy(out + done, run.data(), piece);
    done += piece;
  }
  return 0;
}

}  // namespace qlx_ccp_aes
