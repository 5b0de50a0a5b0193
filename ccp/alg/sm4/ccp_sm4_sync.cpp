// ccp_sm4_sync.cpp - the synchronous path of qlx_ccp_sm4_cipher_do_cipher:
// queue or virtual-queue slot, DMA staging, descriptors, doorbell,
// completion wait, copy-back, XTS ciphertext stealing, release.
#include "ccp/alg/sm4/internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"

namespace qlx::ccp::sm4 {
namespace {

constexpr int kSlotTries = 101;

// Data room of a staging area of |area| bytes: 0 when the key, chaining
// value and data offsets alone fill it (or more than fill it).
size_t DataRoom(uint64_t area) { return area > kDataOff ? static_cast<size_t>(area - kDataOff) : 0; }

// One synchronous request in progress.
class Sync {
 public:
  explicit Sync(Request &r) : r_(r), c_(r.c) {}

  int Run(bool *counted);

 private:
  const ccp_actions *A() const { return q_->ccp->actions; }
  uint64_t Lsb() const { return static_cast<uint64_t>(q_->lsb_cipher_slot) * 32u; }
  void Note() { wrapped_ = wrapped_ || q_->ring_idx == 0; }
  uint32_t IvLen() const { return c_->mode == CCP_SM4_MODE_GCM ? kGcmBlock : 16u; }
  void PtIn() {
    ccp_passthru_param p{reinterpret_cast<uintptr_t>(area_ + kIvOff), Lsb(), 0, 0, IvLen(), 1};
    A()->passthru(&p, q_, 0, 0);
    Note();
  }
  void PtOut() {
    ccp_passthru_param p{Lsb(), reinterpret_cast<uintptr_t>(area_ + kIvOff), 0, 0, IvLen(), 0};
    A()->passthru(&p, q_, 0, 0);
    Note();
  }
  void Cmd(size_t src, size_t dst, size_t n, uint32_t init, uint32_t eom, uint32_t gcm_size = 0) {
    A()->sm4(q_, c_->dir, c_->mode, area_ + kKeyOff, area_ + src, area_ + dst, static_cast<uint32_t>(n), init,
             eom, gcm_size, 0);
    Note();
  }
  void Ring() {
    lap_ = ccp_vq_lap_read(q_->vq_idx);
    (void)ccp_crypto_run(q_);
    end_ = q_->tail;
  }
  // Waits for the last doorbell: exact while the queue is held. |n| is
  // the length that picks the interval wait.
  int Wait(size_t n, bool spin);
  int Acquire(bool *counted);
  void Release();
  int Pieces();
  int GcmPieces();
  // Slot path: the vq's queue is locked only to write and ring.
  // False (logged) when no queue can be taken at all.
  [[nodiscard]] bool LockForWrite() {
    if (q_ == nullptr || !held_) {
      q_ = ccp_get_specific_queue(r_.vq, 3);
      if (q_ == nullptr) q_ = ccp_get_queue();
      if (q_ == nullptr) {
        SM4_LOG(kDoCipher, QLX_LOG_ERR, "no co-processor queue can be taken\n");
        return false;
      }
      held_ = true;
    }
    return true;
  }
  // Rings, gives a slot path's queue back as soon as it may and waits.
  int RingAndWait(size_t n, bool one, bool keep) {
    Ring();
    if (slot_ >= 0 && !wrapped_ && !keep) {
      ccp_put_queue(q_);
      held_ = false;
    }
    const int rc = Wait(n, one && slot_ < 0);
    if (rc == 0 && slot_ >= 0 && held_ && !keep) {
      ccp_put_queue(q_);
      held_ = false;
    }
    return rc;
  }
  int StealEncrypt();
  int StealDecrypt();
  void Finish();

  Request &r_;
  __sm4_ccp_cipher_ctx *c_;
  ccp_cmd_queue *q_ = nullptr;    // the queue the descriptors go to
  ccp_cmd_queue *vqr_ = nullptr;  // the vq record of the slot path
  int slot_ = -1;
  bool held_ = false;
  bool wrapped_ = false;
  bool staged_ = false;  // the key went into the area (so it is wiped)
  uint8_t *area_ = nullptr;
  size_t cap_ = 0;
  size_t last_in_ = 0;  // caller bytes staged in the last piece
  uint32_t lap_ = 0, end_ = 0;
};

int Sync::Wait(size_t n, bool spin) {
  int rc;
  if (spin) rc = ccp_check_queue_busy(q_, 0, end_, lap_, held_ ? 1 : 0);
  else if (n < kIntervalBelow)
    rc = ccp_check_queue_busy_with_interval(q_, sm4_sleep, CipherSeq(), end_, lap_, held_ ? 1 : 0);
  else rc = ccp_check_queue_busy(q_, sm4_sleep, end_, lap_, held_ ? 1 : 0);
  if (rc != 0) {
    // The slot stays kept until the queue that ran it has passed it.
    if (slot_ >= 0) ccp_vq_timeout_borrowed(r_.vq, q_);
    return -110;
  }
  if (wrapped_) ccp_vq_lap_bump(q_->vq_idx);
  wrapped_ = false;
  return 0;
}

// The queue and the DMA area. 0, -11 (no statistics), -22.
int Sync::Acquire(bool *counted) {
  const uint32_t min_slot = vq_dma_mem_min_slot_size;
  const bool small = min_slot > kDataOff && r_.dev_len <= min_slot - kDataOff && get_ccp_vfio_mode_type() == 3;
  if (small && !r_.lb) {
    vqr_ = ccp_get_vq_by_idx(r_.vq);
    if (vqr_ == nullptr) {
      SM4_LOG(kDoCipher, QLX_LOG_ERR, "dma_cmd_q is null\n");
      *counted = false;
      return -22;
    }
  } else {
    q_ = r_.lb ? ccp_get_queue_no_wait() : ccp_get_queue();
    if (q_ == nullptr) {
      *counted = false;
      return -11;
    }
    held_ = true;
  }
  r_.ctx->accel_meth = QLX_ACCEL_CCP;
  r_.ctx->task_pause = 0;
  if (vqr_ != nullptr) {
    for (int i = 0; i < kSlotTries; ++i) {
      slot_ = qlx_vq_mem_alloc(r_.vq, 1);
      if (slot_ != QLX_VQ_MEM_FULL) break;
    }
    if (slot_ >= 0) {
      const size_t ss = vq_dma_mem_slot_size[r_.vq];
      area_ = reinterpret_cast<uint8_t *>(vqr_->usr_va + vqr_->usr_half_size) + static_cast<size_t>(slot_) * ss;
      cap_ = DataRoom(ss);
      return 0;
    }
    slot_ = -1;
    q_ = ccp_get_queue();
    if (q_ == nullptr) {
      SM4_LOG(kDoCipher, QLX_LOG_ERR, "no co-processor queue can be taken\n");
      *counted = false;
      return -19;
    }
    held_ = true;
  }
  area_ = reinterpret_cast<uint8_t *>(q_->usr_va);
  cap_ = DataRoom(q_->usr_half_size);
  return 0;
}

void Sync::Release() {
  if (held_) ccp_put_queue(q_);
  held_ = false;
  // After a timed-out wait the slot pool keeps the slot until the device
  // has passed the late command.
  if (slot_ >= 0) (void)qlx_vq_mem_free(r_.vq, slot_, 1);
  slot_ = -1;
}

// The main part: one piece, or pieces of the capacity while the queue is held.
int Sync::Pieces() {
  const bool ecb = c_->mode == CCP_SM4_MODE_ECB;
  const bool xts_part = c_->mode == CCP_SM4_MODE_XTS && r_.len % 16 != 0;
  const bool enc_part = xts_part && c_->dir == CCP_CIPHER_DIR_ENCRYPT;
  // A stream's pieces are whole blocks.
  const size_t cap = r_.copy != nullptr ? cap_ & ~static_cast<size_t>(15) : cap_;
  if (cap == 0) {  // no room for a piece
    SM4_LOG(kDoCipher, QLX_LOG_ERR, "DMA area of %zu bytes, too small.\n", cap_);
    return -22;
  }
  const bool one = r_.dev_len <= cap;
  DmaCopy(area_ + kKeyOff, c_->key, 16);
  staged_ = true;
  size_t off = 0;
  do {
    const size_t n = r_.dev_len - off < cap ? r_.dev_len - off : cap;
    const bool first = off == 0, last = off + n == r_.dev_len;
    const size_t avail = r_.len > off ? (r_.len - off < n ? r_.len - off : n) : 0;
    // Where the piece's run starts (a stream's first piece: its own blocks
    // go ahead of the data offset, in the room behind the chaining value).
    const size_t at = first && r_.copy != nullptr ? kDataOff - r_.copy->Ahead() : kDataOff;
    if (r_.copy != nullptr) r_.copy->In(area_ + at, off, avail);
    else DmaCopy(area_ + kDataOff, r_.in + off, avail);
    if (n > avail) memset(area_ + at + avail, 0, n - avail);
    last_in_ = avail;
    if (first && !ecb) DmaCopy(area_ + kIvOff, r_.iv, 16);
    if (!LockForWrite()) return -19;
    if (first && !ecb) PtIn();
    Cmd(at, at, n, first ? 1u : 0u, last ? r_.eom : 0u);
    if (last && !ecb && !enc_part) PtOut();
    const int rc = RingAndWait(one ? r_.len : n, one, xts_part);
    if (rc != 0) return rc;
    const size_t outn = r_.len > off ? (r_.len - off < n ? r_.len - off : n) : 0;
    if (r_.copy != nullptr) r_.copy->Out(area_ + at, off, outn);
    else DmaCopy(r_.out + off, area_ + kDataOff, xts_part ? n : outn);
    off += n;
  } while (off < r_.dev_len);
  return 0;
}

// GCM: the 64-byte block in and out of the context slots around the
// pieces; the first piece carries the held AAD ahead of its data (INIT,
// size = AAD bytes), the others INIT 0 and size 0; EOM is always 0.
int Sync::GcmPieces() {
  const size_t aad = c_->aad_len;
  // The first piece takes the AAD and a block of data (just the AAD when
  // there is no data): with less room no piece would move on.
  if (cap_ < aad + (r_.len != 0 ? 16 : 0)) {
    SM4_LOG(kDoCipher, QLX_LOG_ERR, "DMA area of %zu bytes, too small.\n", cap_);
    return -22;
  }
  const bool one = r_.dev_len <= cap_;
  DmaCopy(area_ + kKeyOff, c_->key, 16);
  staged_ = true;
  DmaCopy(area_ + kIvOff, r_.iv, kGcmBlock);
  size_t off = 0;
  do {
    const size_t pre = off == 0 ? aad : 0;
    const size_t room = (cap_ - pre) & ~static_cast<size_t>(15);
    const size_t n = r_.len - off < room ? r_.len - off : room;
    if (pre != 0) DmaCopy(area_ + kDataOff, c_->aad, pre);
    DmaCopy(area_ + kDataOff + pre, r_.in + off, n);
    last_in_ = n;
    if (!LockForWrite()) return -19;
    if (off == 0) PtIn();
    Cmd(kDataOff, kDataOff, pre + n, pre != 0 ? 1u : 0u, 0u, static_cast<uint32_t>(pre));
    if (off + n == r_.len) PtOut();
    const int rc = RingAndWait(one ? r_.len : n, one, false);
    if (rc != 0) return rc;
    DmaCopy(r_.out + off, area_ + kDataOff + pre, n);
    off += n;
  } while (off < r_.len);
  return 0;
}

// XTS encryption of a partial last block: the LSB holds the tweak of block m.
int Sync::StealEncrypt() {
  const size_t b = r_.len % 16, m = r_.len / 16;
  uint8_t cc[16];
  memcpy(cc, r_.out + (m - 1) * 16, 16);
  DmaCopy(area_ + kDataOff, r_.in + m * 16, b);
  DmaCopy(area_ + kDataOff + b, cc + b, 16 - b);
  Cmd(kDataOff, kDataOff, 16, 0, 1);
  Ring();
  const int rc = Wait(r_.len, false);
  if (rc == 0) {
    memcpy(r_.out + m * 16, cc, b);
    DmaCopy(r_.out + (m - 1) * 16, area_ + kDataOff, 16);
  }
  Wipe(cc, sizeof(cc));
  return rc;
}

// XTS decryption of a partial last block: the device did blocks 0..m-2 and
// read the tweak of block m-1 back.
int Sync::StealDecrypt() {
  const size_t b = r_.len % 16, m = r_.len / 16;
  uint8_t kept[16], cm[16], cm1[16], pp[16];
  memcpy(cm, r_.in + m * 16, b);
  memcpy(cm1, r_.in + (m - 1) * 16, 16);
  DmaCopy(kept, area_ + kIvOff, 16);
  int rc;
  do {
    Cmd(kDataOff, kDataOff, 16, 0, 0);  // moves the tweak register on to block m
    PtOut();
    Ring();
    if ((rc = Wait(r_.len, false)) != 0) break;
    DmaCopy(area_ + kDataOff, cm1, 16);
    Cmd(kDataOff, kDataOff + 16, 16, 0, 0);
    Ring();
    if ((rc = Wait(r_.len, false)) != 0) break;
    DmaCopy(pp, area_ + kDataOff + 16, 16);
    memcpy(r_.out + m * 16, pp, b);
    DmaCopy(area_ + kDataOff, cm, b);
    DmaCopy(area_ + kDataOff + b, pp + b, 16 - b);
    DmaCopy(area_ + kIvOff, kept, 16);
    PtIn();
    Cmd(kDataOff, kDataOff, 16, 0, 1);
    Ring();
    if ((rc = Wait(r_.len, false)) != 0) break;
    DmaCopy(r_.out + (m - 1) * 16, area_ + kDataOff, 16);
  } while (false);
  Wipe(pp, sizeof(pp));
  Wipe(cm, sizeof(cm));
  Wipe(cm1, sizeof(cm1));
  return rc;
}

// The chaining value and the mode's state after a completed request.
void Sync::Finish() {
  const uint32_t mode = c_->mode;
  if (mode != CCP_SM4_MODE_ECB && !(mode == CCP_SM4_MODE_XTS && r_.len % 16 != 0)) {
    DmaCopy(r_.iv, area_ + kIvOff, IvLen());
    if (mode == CCP_SM4_MODE_CFB && c_->dir == CCP_CIPHER_DIR_DECRYPT && c_->rem > 0) {
      const size_t rem = static_cast<size_t>(c_->rem);
      DmaCopy(r_.iv + 16 - rem, area_ + kDataOff + last_in_, rem);
    }
  }
  if (mode == CCP_SM4_MODE_CTR) c_->rem = static_cast<int32_t>(r_.len % 16);
  CipherSeq() += 1;
}

int Sync::Run(bool *counted) {
  int rc = Acquire(counted);
  if (rc != 0) return rc;
  rc = c_->mode == CCP_SM4_MODE_GCM ? GcmPieces() : Pieces();
  if (rc == 0 && c_->mode == CCP_SM4_MODE_XTS && r_.len % 16 != 0)
    rc = c_->dir == CCP_CIPHER_DIR_ENCRYPT ? StealEncrypt() : StealDecrypt();
  if (rc == 0) Finish();
  // Keys and decrypted data do not stay in DMA memory (an area refused
  // as too small was never written and may not even hold the key).
  if (staged_) Wipe(area_ + kKeyOff, 16);
  if (staged_ && WipeData(c_)) {
    const size_t used = (r_.dev_len < cap_ ? r_.dev_len : cap_) + 32;
    Wipe(area_ + kDataOff, used < cap_ ? used : cap_);
  }
  Release();
  return rc;
}

}  // namespace

int SyncRun(Request &r, bool *counted) {
  Sync s(r);
  return s.Run(counted);
}

}  // namespace qlx::ccp::sm4
