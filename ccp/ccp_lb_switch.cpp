// ccp_lb_switch.cpp - registration and release of the per-thread load-balancing
// block, and the thread's load-balancing switch.
#include "ccp/ccp_lb_switch.h"

#include "ccp/ccp_setup.h"
#include "foundation/log.h"
#include "foundation/obj_pool.h"
#include "platform/topology.h"

extern "C" {

lb_thread_data_t *lb_data[QLX_LB_MAX_THREADS];
pthread_key_t lb_key;
uint64_t global_dynamic_balance;
__thread lb_thread_data_t *lb_thread_data = nullptr;
__thread int lb_thread_idx = -1;

}  // extern "C"

namespace {

// 1 once lb_key exists. Set by the load-time constructor, read by threads.
int g_key_ok = 0;

__attribute__((constructor)) void LbKeyCreate() {
  if (pthread_key_create(&lb_key, qlx_cleanup_load_balance) == 0)
    __atomic_store_n(&g_key_ok, 1, __ATOMIC_RELEASE);
}

// The library is linked "nodelete" (never unmapped, so a thread in its key
// destructors never enters unloaded code); this runs at process exit.
__attribute__((destructor)) void LbKeyDelete() {
  if (__atomic_exchange_n(&g_key_ok, 0, __ATOMIC_ACQ_REL) == 1) pthread_key_delete(lb_key);
}

// Rank (from 1) of |cpu| among the online CPUs of |node| in ascending
// order; 0 when it is not one of them.
int RankOnNode(int cpu, int node) {
  const int online = qlx_plat_online_cpus();
  int rank = 0;
  for (int c = 0; c < online; c++) {
    if (qlx_plat_numa_node_of_cpu(c) != node) continue;
    rank++;
    if (c == cpu) return rank;
  }
  return 0;
}

}  // namespace

extern "C" {

int qlx_init_load_balance(void) {
  const int cpu = qlx_plat_sched_getcpu();
  if (lb_thread_data != nullptr) {
    QLX_LOG(QLX_LOG_DEBUG, "lb_thread_data already inited\n");
    return -200;
  }
  auto *blk = static_cast<lb_thread_data_t *>(mem_zalloc(sizeof(lb_thread_data_t)));
  if (blk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "alloc memory failed for load balance data\n");
    return -12;
  }
  lb_thread_data = blk;
  int slot = -1;
  for (int i = 0; i < QLX_LB_MAX_THREADS && slot < 0; i++) {
    lb_thread_data_t *expect = nullptr;
    if (__atomic_compare_exchange_n(&lb_data[i], &expect, blk, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      slot = i;
  }
  if (slot < 0) {
    QLX_LOG(QLX_LOG_ERR, "The quantity of thread surpassed the allowed limit %d\n",
            QLX_LB_MAX_THREADS);
    mem_free(blk);
    lb_thread_data = nullptr;
    lb_thread_idx = -1;
    return -200;
  }
  lb_thread_idx = slot;
  if (__atomic_load_n(&g_key_ok, __ATOMIC_ACQUIRE) != 1 ||
      pthread_setspecific(lb_key, &lb_thread_data) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Can't setspeific per thread data!\n");
    // Without the key nothing would free the block at thread exit: give
    // the slot and the block back now.
    __atomic_store_n(&lb_data[slot], nullptr, __ATOMIC_RELEASE);
    mem_free(blk);
    lb_thread_data = nullptr;
    lb_thread_idx = -1;
    return -200;
  }
  if (cpu < 0) return 0;
  const int node = qlx_plat_numa_node_of_cpu(cpu);
  const int rank = node < 0 ? 0 : RankOnNode(cpu, node);
  if (rank == 0) return 0;
  // -1 while the co-processor layer is not set up: software everywhere.
  const int devs = ccp_get_numa_ccp_num(node);
  const uint32_t method = devs >= rank ? 1u : 2u;
  for (auto &col : blk->algo) col.accel_method = method;
  return 0;
}

// The block freed is the one this thread registered (its slot's), whatever
// block the thread pointer holds now: a block handed over from another
// thread stays with its owner, and the thread's own block is not leaked.
void qlx_cleanup_load_balance(void *slot_ptr) {
  auto **pp = static_cast<lb_thread_data_t **>(slot_ptr);
  if (pp != nullptr) *pp = nullptr;
  if (lb_thread_idx >= 0 && lb_thread_idx < QLX_LB_MAX_THREADS) {
    lb_thread_data_t *own = __atomic_exchange_n(&lb_data[lb_thread_idx], nullptr, __ATOMIC_ACQ_REL);
    if (own != nullptr) mem_free(own);
  }
  lb_thread_idx = -1;
}

int qlx_load_balance_status(void) {
  const lb_thread_data_t *d = lb_thread_data;
  return d == nullptr ? 0 : d->enabled;
}

int qlx_set_load_balance(unsigned value) {
  if (value > 1) {
    QLX_LOG(QLX_LOG_ERR, "Invalid value %d\n", static_cast<int>(value));
    return -22;
  }
  if (value == 0) {
    if (lb_thread_data != nullptr) lb_thread_data->enabled = 0;
    return 0;
  }
  if (lb_thread_data == nullptr && qlx_init_load_balance() < 0) {
    QLX_LOG(QLX_LOG_ERR, "Init load balance failed, disable load balance.\n");
    if (lb_thread_data != nullptr) lb_thread_data->enabled = 0;
    return -200;
  }
  lb_thread_data->enabled = 1;
  return 0;
}

lb_thread_data_t *qlx_lb_get_thread_lb_data(void) { return lb_thread_data; }
void qlx_lb_set_thread_lb_data(lb_thread_data_t *data) { lb_thread_data = data; }

}  // extern "C"
