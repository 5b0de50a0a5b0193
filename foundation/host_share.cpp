// host_share.cpp - the "qlx_host_share" object and the user-space share.
#include "foundation/host_share.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/global_share.h"
#include "foundation/iova.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "foundation/shm_object.h"
#include "platform/cpu.h"
#include "platform/path.h"

extern "C" {

qlx_user_share_mgr g_user_share_mgr = {-1, -1, nullptr, {}, 0, 0, 0};
void *qlx_shr_pg_cfg[48];

int qlx_user_share_active(void) { return __atomic_load_n(&g_user_share_mgr.state, __ATOMIC_ACQUIRE) == 2; }

int qlx_create_user_shared_memory(const char *name, uint64_t len, int *fd, void **addr) {
  *fd = -1;
  *addr = nullptr;
  // Owner and shm_group only (0660); the process umask is never changed.
  bool created = false;
  int f = qlx_shm_create_or_open(name, &created);
  if (f < 0) {
    int err = errno;
    QLX_LOG(QLX_LOG_ERR, "Failed to create/open shared memory %s, errno %d (%s)\n", name, err,
            std::strerror(err));
    return -1;
  }
  if (!created) QLX_LOG(QLX_LOG_DEBUG, "Shared memory %s already exists, trying to open existing one\n", name);
  // Sized and backed now: a full /dev/shm fails here, never as a SIGBUS at
  // the first touch of a page later.
  int r = qlx_shm_allocate(f, len, name);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to set shared memory size %zu, errno %d (%s)\n", static_cast<size_t>(len), -r,
            std::strerror(-r));
    close(f);
    return -1;
  }
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    QLX_LOG(QLX_LOG_ERR, "Failed to mmap shared memory %s, errno %d (%s)\n", name, err, std::strerror(err));
    close(f);
    return -1;
  }
  // A new object reads as zeros already. Zeroing it here again could wipe
  // what a process that opened it right after its creation has since
  // written; the clearing of a live object is the lock elections' business.
  *fd = f;
  *addr = p;
  return 0;
}

static void give_back_gid(void) {
  if (qlx_plat_is_guest() == 0 && g_qlx_gid_bitmap != nullptr && g_id != -1) {
    qlx_g_ids_free(g_qlx_gid_bitmap, g_id);
    g_id = -1;
  }
}

int qlx_user_shared_cfg_init(void) {
  qlx_user_share_mgr &m = g_user_share_mgr;
  if (m.state == 2) {
    QLX_LOG(QLX_LOG_INFO, "User-space shared memory already initialized\n");
    return 0;
  }
  int r = qlx_create_user_shared_memory(QLX_HOST_SHARE_NAME, QLX_SHARED_CFG_SIZE, &m.host_fd, &m.host_map);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create host share memory, ret=%d\n", r);
    QLX_LOG(QLX_LOG_ERR, "Failed to init host share, ret=%d\n", r);
    give_back_gid();
    return r;
  }
  m.host_size = QLX_SHARED_CFG_SIZE;
  qlx_shared_cfg = static_cast<qlx_shared_cfg_t *>(m.host_map);
  if (qlx_plat_is_guest() == 0) {
    r = qlx_init_global_share();
    if (r != 0) {
      munmap(m.host_map, m.host_size);
      m.host_map = nullptr;
      qlx_shared_cfg = nullptr;
      close(m.host_fd);
      m.host_fd = -1;
      give_back_gid();
      return r;
    }
  }
  __atomic_store_n(&m.state, 2, __ATOMIC_RELEASE);
  return 0;
}

void qlx_user_shared_cfg_cleanup(void) {
  qlx_user_share_mgr &m = g_user_share_mgr;
  if (m.state != 2) {
    QLX_LOG(QLX_LOG_DEBUG, "Not in user-space mode, skipping cleanup\n");
    return;
  }
  qlx_release_global_share();
  if (m.host_map != nullptr) {
    QLX_LOG(QLX_LOG_DEBUG, "Unmapping host shared memory at %p, size=%zu\n", m.host_map,
            static_cast<size_t>(m.host_size));
    munmap(m.host_map, m.host_size);
    m.host_map = nullptr;
  }
  if (m.host_fd >= 0) {
    QLX_LOG(QLX_LOG_DEBUG, "Closing host shared memory fd=%d\n", m.host_fd);
    close(m.host_fd);
    m.host_fd = -1;
  }
  qlx_user_iova_slot_free();
  if (qlx_plat_is_guest() == 0 && g_qlx_gid_bitmap != nullptr && g_id != -1) {
    QLX_LOG(QLX_LOG_DEBUG, "Freeing allocated g_id=0x%x\n", static_cast<unsigned>(g_id));
    qlx_g_ids_free(g_qlx_gid_bitmap, g_id);
    g_id = -1;
  }
  qlx_share_fd = -1;
  __atomic_store_n(&m.state, 0, __ATOMIC_RELEASE);
  qlx_shared_cfg = nullptr;
  for (void *&p : qlx_shr_pg_cfg) p = nullptr;
}

}  // extern "C"
