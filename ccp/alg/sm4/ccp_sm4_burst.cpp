// ccp_sm4_burst.cpp - qlx_ccp_sm4_cipher_burst: many independent SM4
// requests staged slice by slice into one burst DMA buffer, split into
// groups that run on hardware queues of their own, waited for together.
//
// Burst entry layout (back to back, unaligned): mode u8 at 0, direction u8
// at 1, len u32 at 8, out address at 12, iv address at 20, key at 28, IV
// block at 44, data at 60. The device reads and writes key, IV block and
// data; the host copies results back from the caller's request array.
// XTS requests take |iv| as the running tweak as it is: the caller passes
// the encrypted tweak E(K2, IV), and only the 16-byte data key is used.
#include <time.h>

#include "ccp/alg/sm4/internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "qlx_ccp.h"

namespace qlx::ccp::sm4 {
namespace {

constexpr size_t kEntryHdr = 60, kKeyAt = 28, kIvAt = 44;
constexpr uint32_t kMaxGroups = kBurstMaxGroups;
constexpr uint64_t kWatchdogNs = 5000000000ull;
constexpr int kAgain = 1;  // a slice asks to be started over with a smaller n

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Group {
  uint32_t first, count;  // requests of the slice
  size_t off;             // burst-buffer offset of its first entry
  bool wrapped;
  ccp_cmd_queue *q;
};

class Slice {
 public:
  Slice(sm4_burst_req *reqs, uint32_t n) : r_(reqs), n_(n) {}
  // 0 done, kAgain (with *n_again), or a negative result.
  int Run(uint32_t *n_again);

 private:
  int Stage(uint32_t *n_again);
  void Write(Group &g);
  bool Drained(const Group &g) const { return *g.q->head_reg == g.q->tail; }
  void Complete(Group &g);
  int Submit();
  int Wait();
  void Abandon();
  void FreeBuffer();

  sm4_burst_req *r_;
  uint32_t n_;
  uint8_t *buf_ = nullptr;
  size_t staged_ = 0;  // bytes of the buffer that may hold keys and data
  Group g_[kMaxGroups] = {};
  uint32_t groups_ = 0;
  uint32_t outstanding_ = 0;
  bool dropped_ = false;  // a group's doorbell rang nothing (ring full)
};

int Slice::Stage(uint32_t *n_again) {
  static constexpr uint8_t kMode[] = {CCP_SM4_MODE_CBC, CCP_SM4_MODE_CTR, CCP_SM4_MODE_ECB, CCP_SM4_MODE_OFB,
                                      CCP_SM4_MODE_CFB, CCP_SM4_MODE_XTS, CCP_SM4_MODE_GCM};
  uint32_t sizes[kBurstMaxGroups], cap = 0;
  const uint32_t ng = PlanGroups(n_, sizes, &cap);
  if (ng == 0) return *n_again = cap, kAgain;
  buf_ = static_cast<uint8_t *>(mem_pool_dma_alloc(DMA_MEM_SIZE));
  if (buf_ == nullptr) {
    SM4_LOG(kBurst, QLX_LOG_ERR, "fail to alloc dma mem\n");
    return -12;
  }
  size_t off = 0;
  uint32_t g = 0, boundary = sizes[0];
  g_[0] = Group{0, 0, 0, false, nullptr};
  for (uint32_t i = 0; i < n_; ++i) {
    if (i == boundary) {
      ++g;
      boundary += sizes[g];
      g_[g] = Group{i, 0, off, false, nullptr};
    }
    const sm4_burst_req &q = r_[i];
    const unsigned alg = static_cast<unsigned>(q.alg);
    const bool ecb = alg == QLX_CRYPTO_CIPHER_SM4_ECB;
    if ((alg != QLX_CRYPTO_CIPHER_SM4_CTR && q.len % 16 != 0) || (q.iv == nullptr && !ecb) || q.in == nullptr ||
        q.out == nullptr || q.key == nullptr || q.len == 0 || alg > QLX_CRYPTO_CIPHER_SM4_GCM) {
      FreeBuffer();
      return -22;
    }
    if (q.len > DMA_MEM_SIZE - kEntryHdr || off + kEntryHdr + q.len > DMA_MEM_SIZE) {
      FreeBuffer();
      if (i == 0) return -12;
      return *n_again = i, kAgain;
    }
    uint8_t *e = buf_ + off;
    staged_ = off + kEntryHdr + q.len;
    e[0] = kMode[alg];
    e[1] = static_cast<uint8_t>(q.enc);
    const uint32_t len32 = static_cast<uint32_t>(q.len);
    const uint64_t out_addr = reinterpret_cast<uintptr_t>(q.out), iv_addr = reinterpret_cast<uintptr_t>(q.iv);
    memcpy(e + 8, &len32, 4);
    memcpy(e + 12, &out_addr, 8);
    DmaCopy(e + kEntryHdr, q.in, q.len);
    DmaCopy(e + kKeyAt, q.key, 16);
    if (!ecb) {
      DmaCopy(e + kIvAt, q.iv, 16);
      memcpy(e + 20, &iv_addr, 8);
    }
    g_[g].count++;
    off += kEntryHdr + q.len;
  }
  groups_ = g + 1;
  return 0;
}

void Slice::Write(Group &g) {
  ccp_cmd_queue *q = g.q;
  const ccp_actions *act = q->ccp->actions;
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_cipher_slot) * 32u;
  g.wrapped = false;
  size_t off = g.off;
  for (uint32_t k = 0; k < g.count; ++k) {
    uint8_t *e = buf_ + off;
    const uint64_t len = r_[g.first + k].len;
    const uint32_t mode = e[0], dir = e[1] != 0 ? 1u : 0u;
    if (mode != CCP_SM4_MODE_ECB) {
      ccp_passthru_param p{reinterpret_cast<uintptr_t>(e + kIvAt), lsb, 0, 0, 16, 1};
      act->passthru(&p, q, 0, 0);
      g.wrapped = g.wrapped || q->ring_idx == 0;
    }
    act->sm4(q, dir, mode, e + kKeyAt, e + kEntryHdr, e + kEntryHdr, static_cast<uint32_t>(len), 1, 1, 0, 0);
    g.wrapped = g.wrapped || q->ring_idx == 0;
    if (mode != CCP_SM4_MODE_ECB) {
      ccp_passthru_param p{lsb, reinterpret_cast<uintptr_t>(e + kIvAt), 0, 0, 16, 0};
      act->passthru(&p, q, 0, 0);
      g.wrapped = g.wrapped || q->ring_idx == 0;
    }
    off += kEntryHdr + len;
  }
  (void)ccp_crypto_run(q);
  if (ccp_crypto_run_dropped(q)) {
    // Never rung: the device will not run it, so head meeting the old tail
    // says nothing about it. The group failed; nothing of it is delivered.
    SM4_LOG(kBurst, QLX_LOG_ERR, "group of %u requests dropped on vq %d (ring full)\n", g.count, q->vq_idx);
    ccp_put_queue(q);
    g.q = nullptr;
    dropped_ = true;
    return;
  }
  outstanding_++;
}

// A drained group: lap count, release, results out (from the caller's
// array), and nothing secret left behind in the buffer.
void Slice::Complete(Group &g) {
  if (g.wrapped) ccp_vq_lap_bump(g.q->vq_idx);
  g.wrapped = false;
  ccp_put_queue(g.q);
  g.q = nullptr;
  outstanding_--;
  size_t off = g.off;
  for (uint32_t k = 0; k < g.count; ++k) {
    const sm4_burst_req &q = r_[g.first + k];
    uint8_t *e = buf_ + off;
    DmaCopy(q.out, e + kEntryHdr, q.len);
    if (static_cast<unsigned>(q.alg) != QLX_CRYPTO_CIPHER_SM4_ECB) DmaCopy(q.iv, e + kIvAt, 16);
    Wipe(e + kKeyAt, 16);
    if ((q.enc & 0xFF) == 0) Wipe(e + kEntryHdr, q.len);
    off += kEntryHdr + q.len;
  }
}

int Slice::Submit() {
  for (uint32_t i = 0; i < groups_; ++i) {
    const uint64_t since = NowNs();
    for (;;) {
      ccp_cmd_queue *q = ccp_get_queue_no_wait();
      if (q != nullptr) {
        g_[i].q = q;
        Write(g_[i]);
        break;
      }
      for (uint32_t j = 0; j < i; ++j)
        if (g_[j].q != nullptr && Drained(g_[j])) {
          Complete(g_[j]);
          break;
        }
      if (NowNs() - since > kWatchdogNs) {
        SM4_LOG(kBurst, QLX_LOG_ERR, "no co-processor queue for 5 seconds\n");
        return -110;
      }
    }
  }
  return 0;
}

int Slice::Wait() {
  uint64_t since = NowNs();
  while (outstanding_ > 0) {
    for (uint32_t i = 0; i < groups_; ++i)
      if (g_[i].q != nullptr && Drained(g_[i])) {
        Complete(g_[i]);
        since = NowNs();
      }
    if (outstanding_ > 0 && NowNs() - since > kWatchdogNs) {
      SM4_LOG(kBurst, QLX_LOG_ERR, "VQ timeout occurred after 5 seconds\n");
      return -110;
    }
  }
  return 0;
}

// Stalled groups: each queue is released with its submission recorded as
// timed out, so the buffer pool keeps the buffer until every such queue
// has passed it (the device may still write it).
void Slice::Abandon() {
  for (uint32_t i = 0; i < groups_; ++i) {
    Group &g = g_[i];
    if (g.q == nullptr) continue;
    ccp_queue_timeout_record(g.q, g.q->tail);
    ccp_put_queue(g.q);
    g.q = nullptr;
  }
  FreeBuffer();
}

// Keys and data staged so far are wiped on every exit (a stalled group's
// results are not delivered, so its buffer may be wiped under it too).
void Slice::FreeBuffer() {
  if (buf_ == nullptr) return;
  Wipe(buf_, staged_);
  mem_pool_dma_free(buf_);
  buf_ = nullptr;
  staged_ = 0;
}

int Slice::Run(uint32_t *n_again) {
  if (qlx_migrate_in_progress() == 0 && (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) != 2) return -1;
  if (ccp_vq_count <= 0) return -1;  // no queue pool (a migration before start-up finished)
  if (r_ == nullptr) return -22;
  int rc = Stage(n_again);
  if (rc != 0) return rc;
  rc = Submit();
  const int wrc = Wait();
  if (wrc != 0) {
    Abandon();
    return wrc;
  }
  FreeBuffer();
  if (rc == 0 && dropped_) rc = -110;
  return rc;
}

}  // namespace

uint32_t PlanGroups(uint32_t n, uint32_t sizes[kBurstMaxGroups], uint32_t *cap) {
  uint32_t G = (n / 100) * 10;
  if (G == 0) G = 10;
  if (G > kBurstMaxGroups) G = kBurstMaxGroups;
  *cap = (8190u - G) * G / 4u;
  if (*cap < n || n == 0) return 0;
  uint32_t left = n, g = 0;
  for (; left > 0 && g < G; ++g) {
    sizes[g] = (left + (G - g) - 1) / (G - g);
    left -= sizes[g];
  }
  return g;
}

}  // namespace qlx::ccp::sm4

extern "C" int qlx_ccp_sm4_cipher_burst(sm4_burst_req *reqs, uint32_t num) {
  if (num == 0) return 0;
  uint32_t remaining = num, start = 0, n = num;
  while (remaining > 0) {
    uint32_t again = 0;
    qlx::ccp::sm4::Slice s(reqs == nullptr ? nullptr : reqs + start, n);
    const int rc = s.Run(&again);
    if (rc == qlx::ccp::sm4::kAgain) {
      n = again;
      continue;
    }
    if (rc != 0) return rc;
    remaining -= n;
    start += n;
    if (n > remaining) n = remaining;
  }
  return 0;
}
