// sdf_pool_thread.cpp - the pool blocks a thread keeps for its requests,
// returned when the thread exits.
#include <pthread.h>

#include <mutex>

#include "foundation/log.h"
#include "sdf/sdf_pool_internal.h"

__thread void *sdf_sign_alloc_data = nullptr;
__thread void *sdf_dec_alloc_data = nullptr;
__thread void *sdf_sm4_alloc_data = nullptr;

namespace sdf::pool {
namespace {

constexpr size_t kSizes[SDF_BUF_COUNT] = {160, 1024, 0x20010};

pthread_key_t g_key;
int g_key_state = 0;  // 0 none, 1 created, 2 deleted (unloading); under g_key_mu
std::mutex g_key_mu;

void **Slot(int which) {
  switch (which) {
    case SDF_BUF_SIGN: return &sdf_sign_alloc_data;
    case SDF_BUF_DEC: return &sdf_dec_alloc_data;
    case SDF_BUF_SM4: return &sdf_sm4_alloc_data;
    default: return nullptr;
  }
}

// Thread exit: the thread's buffers go back (retired ones were forgotten
// when they were retired, so they stay).
void ThreadExit(void *) {
  for (int i = 0; i < SDF_BUF_COUNT; ++i) {
    void **slot = Slot(i);
    if (*slot != nullptr) sdf_mem_free(*slot);
    *slot = nullptr;
  }
}

// Arms the thread-exit call for this thread; false once unloading.
bool ArmThreadExit() {
  {
    std::lock_guard<std::mutex> guard(g_key_mu);
    if (g_key_state == 2) return false;
    if (g_key_state == 0) {
      if (pthread_key_create(&g_key, ThreadExit) != 0) return false;
      g_key_state = 1;
    }
  }
  return pthread_setspecific(g_key, &sdf_sign_alloc_data) == 0;
}

}  // namespace

void ThreadBufsForget() {
  for (int i = 0; i < SDF_BUF_COUNT; ++i) *Slot(i) = nullptr;
}

void ThreadBufsUnload() {
  // Threads still alive after this keep their buffers until the exit
  // clean-up of the process, which returns them with the rest.
  std::lock_guard<std::mutex> guard(g_key_mu);
  if (g_key_state == 1) pthread_key_delete(g_key);
  g_key_state = 2;
}

}  // namespace sdf::pool

using namespace sdf::pool;

size_t sdf_thread_buf_size(int which) {
  return which >= 0 && which < SDF_BUF_COUNT ? kSizes[which] : 0;
}

void *sdf_thread_buf(int which) {
  void **slot = Slot(which);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return *slot;
  sdf_pool_head *p = Head();
  if (p == nullptr || !ArmThreadExit()) return nullptr;
  *slot = Alloc(p, kSizes[which], SDF_BLOCK_THREAD);
  return *slot;
}

void sdf_thread_buf_retire(int which) {
  void **slot = Slot(which);
  if (slot == nullptr || *slot == nullptr) return;
  if (sdf_mem_retire(*slot) != 0) QLX_LOG(QLX_LOG_ERR, "thread buffer %d not retired\n", which);
  *slot = nullptr;
}
