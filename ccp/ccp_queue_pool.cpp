// Virtual-queue table, lock-word places, owner id of DMA-mapping mode 1 and
// the per-thread device preference.
#include "ccp/ccp_queue_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_owner_lock.h"
#include "device/pci_dev.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/path.h"
#include "platform/topology.h"
#include "sim/shared/pci_ids.h"


// Lays the queues of all devices out in one table of virtual queues, finds each queue's lock word
// in shared memory, and gives each thread a preferred device and starting queue. ccp_pool_init has
// to run first: it fills the table, sets up interrupts and, by DMA-mapping mode, places the lock
// words and may set the owner id. The queue getters then walk the table and claim through
// ccp_queue_lock_word. ccp_get_vq_prefer spreads threads by use counts that processes share under
// one lock. Table slots are local to the process; use counts and shared pages go by the device's
// own index.
QLX_EXPORT ccp_cmd_queue *ccp_vq_table[CCP_MAX_VQ];
__attribute__((weak)) ccp_devs_t *ccp_devs = nullptr;
// Number of table places to walk, holes included; ccp_vq_count holds the queues really present. A
// walk over the span must therefore expect null entries.
QLX_EXPORT int32_t ccp_vq_span = 0;
int32_t ccp_vq_count = 0;
// Start of each device's lock words, by table slot; the words themselves lie in memory shared with
// other processes. Null until ccp_pool_init has placed them.
int32_t *ccp_queue_lock_ptr[CCP_MAX_DEVS];
// This process's own part of the shared use counts, by device index; ccp_get_vq_prefer changes
// both together while it holds the shared lock.
int32_t ccp_local_users[CCP_MAX_DEVS];

namespace {

// Byte offsets in the shared cfg area. The counts start 0xC0 = 192 bytes before the lock, room for
// 48 int32 counters; the queue words start 0x600 bytes before the counts, room for 48 devices of
// 32 bytes. A larger device limit would make the ranges overlap.
constexpr uint32_t kDevPreferCount = 0x1600;
constexpr uint32_t kVqPreferLock = 0x16C0;
constexpr uint32_t kCfgQueueLock = 0x1000;
constexpr int kMaxNodes = 128;

// Call counters start at 1024, the value at which the getters look up the current node, so a
// thread's first call already makes a choice. The -1 values mean that nothing has been chosen yet.
thread_local ccp_thread_queue_state t_state = {1024, 1024, 1024, -1, -1, -1};
thread_local int32_t t_cpu_model = 0;
// Set once the thread's lists are filled; they are not rebuilt when the device table changes
// later, so readers still check each slot.
thread_local int32_t t_lists_built = 0;
thread_local int8_t t_lists[kMaxNodes][CCP_MAX_DEVS];
thread_local int8_t t_list_len[kMaxNodes];

// Stays open while the process runs, because the lock belongs to the open file description and
// ends with its last descriptor.
int process_lock_fd = -1;

ccp_device *DevAt(int i) {
  if (ccp_devs == nullptr || i < 0 || i >= CCP_MAX_DEVS) return nullptr;
  return ccp_devs->devs[i];
}

// Turns a table slot into the device's own index, which shared data is kept by. Without a usable
// index the slot itself is returned.
int DevIndex(int slot) {
  ccp_device *d = DevAt(slot);
  if (d != nullptr && d->pci != nullptr && d->pci->dev_idx >= 0 && d->pci->dev_idx < CCP_MAX_DEVS)
    return d->pci->dev_idx;
  return slot;
}

int DevNode(const ccp_device *d) { return (d != nullptr && d->pci != nullptr) ? d->pci->numa_node : 0; }

int32_t *PreferCount(int dev) {
  uint8_t *p = ccp_cfg_at(kDevPreferCount);
  return p == nullptr ? nullptr : reinterpret_cast<int32_t *>(p) + dev;
}

// Connects the MSI-X vectors of each device to the eventfds of its queues. The eventfds must exist
// by then, so ccp_pool_init calls this after filling the table. One failing device fails the whole
// set-up.
int SetupIrqs() {
  if (ccp_devs->mdev_q_count == 0) {
    QLX_LOG(QLX_LOG_DEBUG, "ccp_devs->mdev_nr == 0, need not to setup irqs.\n");
    return 0;
  }
  for (int i = 0; i < CCP_MAX_DEVS; i++) {
    ccp_device *d = DevAt(i);
    if (d == nullptr || d->q_count <= 0 || d->pci == nullptr) continue;
    const int fd = d->pci->fd;
    vfio_irq_info info{};
    info.argsz = sizeof(info);
    info.index = VFIO_PCI_MSIX_IRQ_INDEX;
    if (qlx_plat_dev_ioctl(fd, VFIO_DEVICE_GET_IRQ_INFO, &info) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to get device interrupt info, errno %d.\n", errno);
      return -1;
    }
    if ((info.flags & VFIO_IRQ_INFO_EVENTFD) == 0) {
      QLX_LOG(QLX_LOG_ERR, "Device interrupt doesn't support eventfd.\n");
      return -1;
    }
    const int n = d->q_count > CCP_MAX_HW_QUEUES ? CCP_MAX_HW_QUEUES : d->q_count;
    // The descriptors follow the header in the same block: four queues need the 20-byte header
    // plus 16 bytes.
    const size_t len = sizeof(vfio_irq_set) + sizeof(int32_t) * static_cast<size_t>(n);
    auto *set = static_cast<vfio_irq_set *>(calloc(1, len));
    if (set == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "%s[%u] malloc fail, errno %d\n", __func__, __LINE__, errno);
      return -1;
    }
    set->argsz = static_cast<uint32_t>(len);
    set->flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    set->index = VFIO_PCI_MSIX_IRQ_INDEX;
    // One call covers a single run of vectors, so the queue ids of a device have to be consecutive
    // from that of its first queue.
    set->start = static_cast<uint32_t>(d->queues[0].id);
    set->count = static_cast<uint32_t>(n);
    int32_t *fds = reinterpret_cast<int32_t *>(set->data);
    for (int q = 0; q < n; q++) fds[q] = d->queues[q].efd;
    const int rc = qlx_plat_dev_ioctl(fd, VFIO_DEVICE_SET_IRQS, set);
    // Kept before free, which may change errno.
    const int err = errno;
    free(set);
    if (rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to setup device interrupt, errno %d.\n", err);
      return -1;
    }
  }
  return 0;
}

// The shared page of the device in table slot |i|: pages are kept by the
// device's own index, which every process agrees on; table slots follow
// this process's set-up order, which can differ between processes.
int32_t *SlotPage(int i) {
  // Unlike DevIndex there is no fallback to the slot: a wrong page would hold another device's
  // lock words.
  const ccp_device *d = DevAt(i);
  if (d == nullptr || d->pci == nullptr || d->pci->dev_idx < 0 || d->pci->dev_idx >= CCP_MAX_DEVS) return nullptr;
  return static_cast<int32_t *>(qlx_shr_pg_cfg[d->pci->dev_idx]);
}

void SharedPageLocks() {
  for (int i = 0; i < CCP_MAX_DEVS; i++)
    if (DevAt(i) != nullptr) ccp_queue_lock_ptr[i] = SlotPage(i);
}

// Guest owner ids come from the device; keep them usable as owner words.
int32_t GuestOwner(int64_t v) {
  // An id that is non-zero with its two low bits clear passes unchanged, such as 12. Others are
  // shifted clear of the low bits, and bit 2 keeps the result non-zero: 9 becomes 36, 0 becomes 4.
  auto u = static_cast<uint32_t>(v);
  if (ccp_owner_id_valid(static_cast<int32_t>(u))) return static_cast<int32_t>(u);
  return static_cast<int32_t>((u << 2) | 4u);
}

int GuestOwnerId() {
  // -1 can mark "none yet" because GuestOwner's results have their low bits clear.
  int32_t first = -1;
  const uint32_t n = ccp_devs->dev_count < CCP_MAX_DEVS ? ccp_devs->dev_count : CCP_MAX_DEVS;
  for (uint32_t i = 0; i < n; i++) {
    ccp_device *d = DevAt(static_cast<int>(i));
    if (d == nullptr || d->q_count <= 0) continue;
    // Zero means not asked yet; the answer stays in the device for later calls.
    if (d->vm_gid == 0) {
      int64_t v = -1;
      if (ccp_queue_get_gid != nullptr) v = ccp_queue_get_gid(d);
      d->vm_gid = static_cast<int32_t>(v);
    }
    const int32_t owner = GuestOwner(d->vm_gid);
    // The devices of this start-up must agree among themselves; an id kept
    // from an earlier start-up of the process does not count.
    if (first == -1) {
      first = owner;
    } else if (first != owner) {
      QLX_LOG(QLX_LOG_ERR, "g_id: %u gid_t: %u, not euqal.\n", static_cast<unsigned>(first),
              static_cast<unsigned>(owner));
      return -1;
    }
    ccp_queue_lock_ptr[i] = SlotPage(static_cast<int>(i));
  }
  // When no device has queues, g_id keeps its earlier value and the call still succeeds.
  if (first != -1) g_id = first;
  return 0;
}

int OfdLock(int fd, short type, int cmd) {
  // The zero fill is needed: start and length 0 cover the whole file, and the OFD commands demand
  // a zero l_pid.
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, cmd, &fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Package of a node: that of its lowest-numbered CPU; -1 unknown.
int NodePackage(int node) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (qlx_plat_node_cpus(node, &set) != 0) return -1;
  int cpu = -1;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) {
      cpu = c;
      break;
    }
  if (cpu < 0) return -1;
  char path[128];
  snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
  const int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  char buf[32] = {};
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  int pkg = -1;
  if (n <= 0 || sscanf(buf, "%d", &pkg) != 1) return -1;
  return pkg;
}

// Near: same known package; otherwise a distance of 20 or less (an
// unreadable distance or a node outside the machine counts as near).
bool NodesNear(int a, int b, int hi) {
  // The package decides before the distance does: two nodes of one package at distance 32 are
  // near, two of different packages at distance 12 are not.
  if (a < 0 || b < 0 || a > hi || b > hi) return true;
  const int pa = NodePackage(a), pb = NodePackage(b);
  if (pa >= 0 && pb >= 0) return pa == pb;
  const int d = qlx_plat_numa_distance(a, b);
  return d == -1 || d <= 20;
}

void BuildLists() {
  // Without NUMA support only the list of node 0 is built.
  int hi = qlx_plat_numa_available() == -1 ? 0 : qlx_plat_numa_max_node();
  if (hi >= kMaxNodes) hi = kMaxNodes - 1;
  for (int a = 0; a <= hi; a++) {
    int slot[CCP_MAX_DEVS];
    const int n = ccp_build_ccp_list(a, slot);
    for (int k = 0; k < n; k++) t_lists[a][k] = static_cast<int8_t>(slot[k]);
    t_list_len[a] = static_cast<int8_t>(n);
    if (n == 0) QLX_LOG(QLX_LOG_DEBUG, "No CCP available for NUMA node %d\n", a);
  }
  t_lists_built = 1;
}

// Best device on |node| (-1: any node) in the thread's candidate order.
int PickOnNode(int a, int node) {
  int best = -1;
  uint32_t best_cnt = 0;
  // Without lists the devices are tried in table order.
  const bool lists = t_cpu_model == 6 && a >= 0 && a < kMaxNodes;
  const int n = lists ? t_list_len[a] : CCP_MAX_DEVS;
  for (int k = 0; k < n; k++) {
    const int i = lists ? t_lists[a][k] : k;
    if (i > 47) break;
    ccp_device *d = DevAt(i);
    if (d == nullptr || d->q_count <= 0) continue;
    if (node != -1 && DevNode(d) != node) continue;
    int32_t *cnt = PreferCount(DevIndex(i));
    const uint32_t c = static_cast<uint32_t>(__atomic_load_n(cnt, __ATOMIC_RELAXED));
    // Strictly less, so the earlier candidate wins a tie: counts 3, 1, 1 give the second device.
    if (best == -1 || c < best_cnt) {
      best = i;
      best_cnt = c;
    }
    // No count can be lower than zero, so the first unused device ends the search.
    if (c == 0) break;
  }
  return best;
}

}  // namespace

extern "C" {

// The state belongs to the calling thread; the pointer must not be used after that thread ends.
ccp_thread_queue_state *ccp_thread_state(void) { return &t_state; }

int ccp_owner_id_valid(int32_t id) {
  // 0 marks a free word and 1 one to be re-programmed before use, so neither can name an owner. 4
  // is the smallest valid id; 6 is refused for its low bits.
  const auto u = static_cast<uint32_t>(id);
  return u != 0 && (u & 3u) == 0;
}

int32_t ccp_mode1_owner_id(void) {
  struct timeval tv{};
  gettimeofday(&tv, nullptr);
  // Microseconds stay below 2^20 and so never run into the seconds. The 32-bit cut then leaves 12
  // bits of seconds: second 4097 and microsecond 10 give 0x10000A, and 0x100008 once the low bits
  // are cleared.
  const uint64_t v = ((static_cast<uint64_t>(tv.tv_sec) << 20) & 0xFFFFFFFF00000ull) |
                     static_cast<uint64_t>(tv.tv_usec);
  uint32_t id = static_cast<uint32_t>(v) & ~3u;  // low bits stay clear (1 means free)
  if (id == 0) id = 4;
  return static_cast<int32_t>(id);
}

// A fork child must not share the parent's lock (same open file
// description): it drops its copy and opens its own when it starts again.
static void ProcessLockAtforkChild() {
  // Closing drops only the child's copy, and the parent keeps its lock. An explicit unlock here
  // would release it for the parent too, as both share one description.
  if (process_lock_fd >= 0) close(process_lock_fd);
  process_lock_fd = -1;
}

// Needs g_id and the lock-word places, so it runs after GuestOwnerId. It tries for the write lock
// without waiting, which works only while no other process holds the file; the winner clears
// leftovers. Either way the process ends up with a read lock, which it keeps to show later
// starters that it is running.
void ccp_queue_state_clear(void) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, ProcessLockAtforkChild); });
  if (process_lock_fd < 0) {
    process_lock_fd = qlx_plat_open(QLX_PROCESS_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (process_lock_fd < 0) {
      QLX_LOG(QLX_LOG_ERR, "fail to open %s, errno %d\n", QLX_PROCESS_LOCK_FILE, errno);
      return;
    }
  }
  if (OfdLock(process_lock_fd, F_WRLCK, F_OFD_SETLK) == 0) {
    // Nobody else runs: words still naming this machine's id are stale.
    for (int i = 0; i < CCP_MAX_DEVS; i++) {
      int32_t *w = ccp_queue_lock_ptr[i];
      if (w != nullptr)
        for (int q = 0; q < CCP_MAX_HW_QUEUES; q++) {
          // The exchange touches only words that equal g_id. They become 1 rather than 0, so that
          // the next claim resets the ring before using it.
          int32_t exp = g_id;
          __atomic_compare_exchange_n(&w[q], &exp, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
        }
      // A busy flag left at 1 would make ccp_get_queue pass over the queue in a guest.
      auto *pg = static_cast<uint8_t *>(qlx_shr_pg_cfg[i]);
      if (pg != nullptr)
        for (int q = 0; q < CCP_MAX_HW_QUEUES; q++)
          __atomic_store_n(reinterpret_cast<int32_t *>(pg + QLX_PG_QUEUE_ASYNC_BUSY) + q, 0,
                           __ATOMIC_RELEASE);
    }
  }
  // Converts an own write lock in place (no gap) or waits for the holder.
  if (OfdLock(process_lock_fd, F_RDLCK, F_OFD_SETLKW) != 0)
    QLX_LOG(QLX_LOG_ERR, "fail to lock %s, errno %d\n", QLX_PROCESS_LOCK_FILE, errno);
}

int ccp_pool_init(void) {
  if (ccp_devs == nullptr) return -1;
  int count = 0;
  for (int s = 0; s < CCP_MAX_HW_QUEUES; s++)
    for (int i = 0; i < CCP_MAX_DEVS; i++) {
      // Neighbouring numbers fall on different devices, so a walk spreads over them. With D =
      // CCP_MAX_DEVS, queue 2 of slot 3 is 2D + 3; the remainder by D gives the slot back, which
      // the lock-word lookup relies on.
      const int vq = s * CCP_MAX_DEVS + i;
      ccp_device *d = DevAt(i);
      if (d != nullptr && d->q_count > s) {
        ccp_cmd_queue *q = &d->queues[s];
        // A queue that already has an eventfd keeps it when the pool is set up again. In semaphore
        // mode each read takes one event, not the whole count.
        if (d->pci != nullptr && d->pci->mdev == 1 && q->efd < 0)
          q->efd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
        q->vq_idx = vq;
        // Published last, with release order, so that a thread that sees the queue also sees its
        // number.
        __atomic_store_n(&ccp_vq_table[vq], q, __ATOMIC_RELEASE);
        count++;
      } else {
        __atomic_store_n(&ccp_vq_table[vq], nullptr, __ATOMIC_RELEASE);
      }
    }
  ccp_vq_span = CCP_MAX_VQ;
  if (count == 0) return -1;
  ccp_vq_count = count;
  if (SetupIrqs() != 0) return -1;
  const int mode = get_ccp_vfio_mode_type != nullptr ? get_ccp_vfio_mode_type() : 0;
  if (mode == 2 || mode == 3) {
    if (qlx_init_cfg_vq_share() != 0) {
      QLX_LOG(QLX_LOG_ERR, "Init vq address failed\n");
      return -1;
    }
    SharedPageLocks();
  } else if (mode == 1 && !qlx_plat_is_guest()) {
    // A valid id is kept, since words already taken under it must go on naming this process.
    if (!ccp_owner_id_valid(g_id)) g_id = ccp_mode1_owner_id();
    uint8_t *base = ccp_cfg_at(kCfgQueueLock);
    for (int i = 0; i < CCP_MAX_DEVS; i++)
      ccp_queue_lock_ptr[i] = base == nullptr ? nullptr : reinterpret_cast<int32_t *>(base + 32 * i);
  } else if (mode == 1) {
    // The order matters: the clearing compares words with the g_id, and uses the places, that
    // GuestOwnerId sets.
    if (GuestOwnerId() != 0) return -1;
    ccp_queue_state_clear();
  } else {
    SharedPageLocks();
  }
  QLX_LOG(QLX_LOG_DEBUG, "pool_idx %d:%d\n", ccp_vq_span, ccp_vq_count);
  return 0;
}

// Clears only this process's view. Words in shared memory, g_id and the queues' eventfds stay as
// they are, so queues should be given back before this.
void ccp_pool_reset(void) {
  for (int v = 0; v < CCP_MAX_VQ; v++) __atomic_store_n(&ccp_vq_table[v], nullptr, __ATOMIC_RELEASE);
  for (int i = 0; i < CCP_MAX_DEVS; i++) ccp_queue_lock_ptr[i] = nullptr;
  ccp_vq_span = 0;
  ccp_vq_count = 0;
}

// Moves the calling thread to the least used device near node a and sets its starting queue. With
// first at 0 the thread's earlier choice is taken off the counts before the new one is added.
// Returns -1 when the shared area, the lock or a device is not to be had.
int ccp_get_vq_prefer(int first, int a) {
  if (ccp_devs == nullptr) return -1;
  auto *lock = reinterpret_cast<int32_t *>(ccp_cfg_at(kVqPreferLock));
  if (lock == nullptr) return -1;
  if (t_cpu_model == 0 && get_cpuid_model != nullptr) {
    int32_t m = 0;
    if (get_cpuid_model(&m) == 0) t_cpu_model = m;
  }
  // Done before the lock is taken, as building the lists reads system files and lock holders
  // should make no system calls.
  if (t_cpu_model == 6 && t_lists_built == 0) BuildLists();
  // Bounded, and taken over from a dead holder (ccp_owner_lock.h).
  if (ccp_owner_lock_take(lock, "vq_prefer_lock", CCP_OWNER_LOCK_WAIT_NS) != 0) return -1;
  ccp_thread_queue_state *ts = &t_state;
  if (first == 0 && ts->prefer_dev >= 0 && ts->prefer_dev < CCP_MAX_DEVS) {
    __atomic_fetch_sub(PreferCount(ts->prefer_dev), 1, __ATOMIC_RELAXED);
    ccp_local_users[ts->prefer_dev]--;
  }
  int slot = -1;
  const ccp_numa_dist *row = nullptr;
  // The table is square, one row of num_nodes entries for each node: with 4 nodes, the row of node
  // 2 starts at entry 8.
  if (distance != nullptr && a >= 0 && a < num_nodes) row = distance + a * num_nodes;
  if (row != nullptr) {
    for (int p = 0; p < num_nodes && slot < 0; p++) {
      // Ends as the node where a device was found, which may differ from a; ccp_get_queue looks
      // for queues on this node first.
      ts->thread_node = row[p].node;
      slot = PickOnNode(a, row[p].node);
    }
  } else {
    // No distance table: any node will do.
    ts->thread_node = -1;
    slot = PickOnNode(a, -1);
  }
  if (slot < 0) {
    QLX_LOG(QLX_LOG_ERR, "[multi-numa]no vq available!\n");
    ccp_owner_lock_give(lock, "vq_prefer_lock");
    return -1;
  }
  const int dev = DevIndex(slot);
  ts->prefer_dev = dev;
  // The count before the addition tells this thread apart from earlier users of the device and
  // selects its hardware queue below.
  const int32_t before = __atomic_fetch_add(PreferCount(dev), 1, __ATOMIC_RELAXED);
  ccp_local_users[dev]++;
  // From here on only the thread's own state is written, so the lock need not be held during the
  // search.
  ccp_owner_lock_give(lock, "vq_prefer_lock");
  ccp_device *d = DevAt(slot);
  const int span = ccp_vq_span > 0 ? ccp_vq_span : CCP_MAX_VQ;
  // Picks a hardware queue in turn, then the loop walks on to this device's place in that row.
  // With 4 queues and 5 earlier users, 5 % 4 = 1 starts at CCP_MAX_DEVS and stops at CCP_MAX_DEVS
  // + slot. PickOnNode has passed over devices without queues, so the divisor is not zero.
  int v = static_cast<int>((static_cast<uint32_t>(before) % static_cast<uint32_t>(d->q_count)) *
                           CCP_MAX_DEVS) % span;
  for (int k = 0; k < span; k++) {
    ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q != nullptr && q->ccp == d) break;
    v = (v + 1) % span;
  }
  ts->prefer_vq = v;
  return 0;
}

// Model-6 device order of node a: rank by kind and distance, then the
// exchange sort (its swap order decides where equal entries end up).
int ccp_build_ccp_list(int a, int *out) {
  // The caller provides room for CCP_MAX_DEVS entries; only as many as the returned count are
  // filled.
  int *slot = out;
  int rank[CCP_MAX_DEVS], dist[CCP_MAX_DEVS];
  int n = 0;
  for (int i = 0; i < CCP_MAX_DEVS; i++) {
    ccp_device *d = DevAt(i);
    if (d == nullptr || d->q_count <= 0) continue;
    const int node = DevNode(d);
    const bool numa = qlx_plat_numa_available() != -1;
    int dd = 0;
    bool near = true;
    if (numa && node != a) {
      dd = qlx_plat_numa_distance(a, node);
      near = NodesNear(a, node, qlx_plat_numa_max_node());
    }
    const bool f4 = d->pci != nullptr && d->pci->addr.function == 4;
    const bool early = d->pci != nullptr && d->pci->id.vendor_id == QLX_PCI_VENDOR_ID &&
                       (d->pci->id.device_id == QLX_PCI_DEVICE_ROW1 ||
                        d->pci->id.device_id == QLX_PCI_DEVICE_ROW2 ||
                        d->pci->id.device_id == QLX_PCI_DEVICE_ROW3);
    int r;
    // Lower ranks come first. Function 4 is tested before the device id and so goes last whatever
    // the id. An early device on the own node (2) comes after an ordinary near one (1) but before
    // an ordinary far one (4).
    if (f4) r = !numa ? 7 : (node == a ? 6 : (near ? 6 : 7));
    else if (early) r = !numa ? 5 : (node == a ? 2 : (near ? 3 : 5));
    else r = !numa ? 4 : (node == a ? 0 : (near ? 1 : 4));
    slot[n] = i;
    rank[n] = r;
    dist[n] = dd;
    n++;
  }
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      if (rank[j] < rank[i] || (rank[j] == rank[i] && dist[j] < dist[i])) {
        // Equal entries can change places: slots 1, 2, 3 with ranks 4, 4, 0 and equal distances
        // end as 3, 2, 1. A stable sort would give 3, 1, 2 and so other choices on equal counts.
        int t = slot[i]; slot[i] = slot[j]; slot[j] = t;
        t = rank[i]; rank[i] = rank[j]; rank[j] = t;
        t = dist[i]; dist[i] = dist[j]; dist[j] = t;
      }
  return n;
}

int ccp_get_vq_efd(int vq) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  return q == nullptr ? -1 : q->efd;
}

int ccp_get_vq_count(void) { return ccp_vq_count; }

// Returns the raw word: 0 free, 1 re-program before use, otherwise the owner id. -1 means no queue
// or no word and cannot be mistaken for an owner, as its low bits are set. The word may change
// right after the read.
int ccp_get_state(int vq) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  if (q == nullptr) return -1;
  int32_t *w = ccp_queue_lock_word(q);
  return w == nullptr ? -1 : __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

// The shared counts are not reduced by this.
void ccp_clear_local_ref(void) { memset(ccp_local_users, 0, sizeof(ccp_local_users)); }

// Null for a queue without a table place, for an id out of range, and before the lock words are
// placed; callers have to test for it.
int32_t *ccp_queue_lock_word(const ccp_cmd_queue *q) {
  if (q == nullptr || q->vq_idx < 0 || q->id >= CCP_MAX_HW_QUEUES) return nullptr;
  int32_t *base = ccp_queue_lock_ptr[q->vq_idx % CCP_MAX_DEVS];
  return base == nullptr ? nullptr : base + q->id;
}

// Works only for a queue that ccp_pool_init has numbered, since the slot is taken from vq_idx.
int ccp_queue_dev_index(const ccp_cmd_queue *q) { return DevIndex(q->vq_idx % CCP_MAX_DEVS); }

int ccp_queue_node(const ccp_cmd_queue *q) { return DevNode(q->ccp); }

}  // extern "C"
