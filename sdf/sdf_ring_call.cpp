// sdf_ring_call.cpp - the caller protocol: direct submission or post,
// lead or wait; the checkers of the sub-rings' records; the pool blocks
// retired after a time-out, freed once the ring passed their request.
#include <openssl/crypto.h>
#include <pthread.h>

#include <cstring>
#include <new>
#include <mutex>
#include <vector>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_pool_internal.h"
#include "sdf/sdf_ring_internal.h"

namespace sdf::ring {
namespace {

sdf_ring_check_fn g_check[SDF_RING_COUNT] = {};

// A block retired after a time-out: its request was at |pos| of |ring|.
struct Retired {
  int ring;
  uint64_t pos;
  void *block;
};
std::mutex g_retired_mu;
std::vector<Retired> g_retired;
int g_nretired = 0;  // the list's length, read without the lock (relaxed: a hint)

// A fork child starts without its parent's retired blocks (they are the
// parent's to free).
void ForgetRetired() {
  new (&g_retired_mu) std::mutex();
  g_retired.clear();
  __atomic_store_n(&g_nretired, 0, __ATOMIC_RELAXED);
}

// Clears the data area of an allocated block of the pool.
void WipeBlock(void *block) {
  auto *hdr = reinterpret_cast<sdf_pool_block *>(static_cast<char *>(block) - SDF_POOL_BLOCK_HEADER);
  if (sdf_mem_block_owner(block) != 0 && hdr->size > SDF_POOL_BLOCK_HEADER)
    OPENSSL_cleanse(block, static_cast<size_t>(hdr->size - SDF_POOL_BLOCK_HEADER));
}

// Frees the retired blocks whose requests the ring has passed (nobody can
// write them any more).
void FreePassed() {
  if (__atomic_load_n(&g_nretired, __ATOMIC_RELAXED) == 0) return;  // the usual case: no lock taken
  std::lock_guard<std::mutex> guard(g_retired_mu);
  for (size_t i = 0; i < g_retired.size();) {
    const sdf_sub_ring *r = sdf_ring_get(g_retired[i].ring);
    if (r != nullptr && __atomic_load_n(&r->reclaimed, __ATOMIC_ACQUIRE) > g_retired[i].pos) {
      WipeBlock(g_retired[i].block);  // it may still hold a request's data
      sdf_mem_free(g_retired[i].block);
      g_retired[i] = g_retired.back();
      g_retired.pop_back();
      __atomic_store_n(&g_nretired, static_cast<int>(g_retired.size()), __ATOMIC_RELAXED);
    } else {
      ++i;
    }
  }
}

// The block is given up to a late writer: kept (retired) until the ring
// passed the request, and forgotten by its thread when it is one of the
// thread's buffers.
void Retire(int ri, uint64_t pos, void *block) {
  bool done = false;
  for (int i = 0; i < SDF_BUF_COUNT && !done; ++i) {
    void *cur = i == SDF_BUF_SIGN ? sdf_sign_alloc_data : i == SDF_BUF_DEC ? sdf_dec_alloc_data : sdf_sm4_alloc_data;
    if (block == cur) {
      sdf_thread_buf_retire(i);  // the thread takes another next time
      done = true;
    }
  }
  if (!done && sdf_mem_retire(block) != 0) {
    QLX_LOG(QLX_LOG_ERR, "sdf ring: block %p could not be retired\n", block);
    return;  // not this process's: never freed here
  }
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetRetired); });
  std::lock_guard<std::mutex> guard(g_retired_mu);
  g_retired.push_back({ri, pos, block});
  __atomic_store_n(&g_nretired, static_cast<int>(g_retired.size()), __ATOMIC_RELAXED);
}

uint32_t RecordStatus(const void *record) {
  uint32_t st;
  std::memcpy(&st, record, sizeof st);
  return st;
}

}  // namespace

sdf_ring_check_fn RingChecker(int r) {
  return r >= 0 && r < SDF_RING_COUNT ? __atomic_load_n(&g_check[r], __ATOMIC_ACQUIRE) : nullptr;
}

}  // namespace sdf::ring

using namespace sdf::ring;

void sdf_ring_set_checker(int r, sdf_ring_check_fn check) {
  if (r >= 0 && r < SDF_RING_COUNT) __atomic_store_n(&g_check[r], check, __ATOMIC_RELEASE);
}

int sdf_ring_span_in_pool(const void *p, uint64_t len) {
  const sdf_pool_head *head = sdf::pool::Head();
  if (head == nullptr || p == nullptr) return 0;
  const char *b = sdf::pool::AreaBegin(head);
  const char *c = static_cast<const char *>(p);
  const uint64_t area = sdf::pool::g_proc.area;
  return c >= b && static_cast<uint64_t>(c - b) <= area && len <= area - static_cast<uint64_t>(c - b) ? 1 : 0;
}

int sdf_ring_retired_pending(void) {
  FreePassed();
  std::lock_guard<std::mutex> guard(g_retired_mu);
  return static_cast<int>(g_retired.size());
}

int sdf_ring_call(int ri, void *record, void **block, sdf_ring_batch_fn batch, uint32_t amount) {
  if (record == nullptr || batch == nullptr) return -22;
  sdf::Frame frame(__func__);
  frame.BlockSignals();  // a signal never stops a caller between its steps
  FreePassed();
  const sdf_ring_check_fn check = RingChecker(ri);
  sdf_sub_ring *r = sdf_ring_get(ri);
  const bool have_block = block != nullptr && *block != nullptr;
  int result = 0;
  uint64_t pos = 0;
  int slot = -1;
  if (r != nullptr && have_block && __atomic_load_n(&r->threshold, __ATOMIC_RELAXED) > 1) {
    if (check != nullptr && check(record) != 0) {
      const uint32_t bad = static_cast<uint32_t>(-22);
      std::memcpy(record, &bad, sizeof bad);
      QLX_LOG(QLX_LOG_ERR, "sdf ring: record points outside the pool, refused\n");
      return -22;
    }
    slot = Enqueue(ri, record, &pos);
  }
  if (slot < 0) {
    result = batch(record, 1);
  } else {
    Stop(SDF_RING_STOP_POSTED, ri, static_cast<uint32_t>(slot));
    uint32_t st = 0;
    const int p = poll_sdf_ring(ri, static_cast<uint32_t>(slot), &st);
    if (p == 0) {
      Stop(SDF_RING_STOP_ELECTED, ri, static_cast<uint32_t>(slot));
      void *first = nullptr;
      const uint32_t n = get_reqs_and_update_wait_head(ri, &first, static_cast<uint32_t>(slot));
      Stop(SDF_RING_STOP_IN_BATCH, ri, static_cast<uint32_t>(slot));
      result = batch(first, n);
      wakeup_ring(ri, static_cast<uint32_t>(slot), n, result);
      retrieve_response(ri, static_cast<uint32_t>(slot), record);
    } else if (p == 1) {
      retrieve_response(ri, static_cast<uint32_t>(slot), record);
      result = static_cast<int>(st);
    } else {
      // A late batch may still write the block: it is given up.
      Retire(ri, pos, *block);
      *block = nullptr;
      return static_cast<int>(SDR_EXT_TIMEOUT);
    }
  }
  const uint32_t own = RecordStatus(record);
  if (result == 0 && own == 0) {
    try_update_ring_threshold(ri, amount);
    return 0;
  }
  return result != 0 ? result : static_cast<int>(own);
}
