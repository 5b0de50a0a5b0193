/*
 * Sets up and tears down the PSP globals that the library's command path works on. PspCreate maps
 * the record behind g_psp_config, PspTransport fills that record in and so must follow it, and
 * PspRelease undoes both.
 */
#include "bench/support/psp_attach.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/path.h"
#include "psp/psp_backing.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_ring.h"
#include "psp/psp_state.h"

namespace qlx::bench {

bool PspCreate() {
  const int fd = qlx_plat_open(PSP_CONFIG_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0 || ftruncate(fd, PSP_CONFIG_SIZE) != 0) return false;
  // Stored before mapping, so that PspRelease can close the descriptor even when a later step
  // fails.
  psp_config_fd = fd;
  if (psp_config_map(fd) != 0) return false;
  g_psp_config->ver_inited = 8;
  return psp_memory_init(&g_psp_config->heap, 0) == 0 && heap_init(&g_psp_config->heap, 0, 0) == 0;
}

bool PspTransport(uint32_t fw_build) {
  if (get_master_psp_mmio_resource(reinterpret_cast<psp_mmio_res *>(g_psp_config->mmio_path)) != 0) return false;
  if (psp_mmap_mmio() != 0) return false;
  g_psp_cmd_mutex = &g_psp_config->mailbox_mutex;
  g_psp_queue_mutex = &g_psp_config->queue_mutex;
  g_psp_config->fw_version = fw_build;
  g_psp_config->overcommit = fw_build > 2166 ? 1 : 0;
  // Build 1912 still goes without the ring, 1913 sets it up.
  if (fw_build > 1912 && psp_ring_buffer_queue_init() != 0) return false;
  psp_dev_ready = 1;
  return true;
}

void PspRelease() {
  psp_dev_ready = 0;
  psp_munmap_mmio();
  // The heap lies inside the record, so it is dropped before the record is unmapped.
  heap_forget();
  psp_config_unmap();
  if (psp_config_fd >= 0) close(psp_config_fd);
  psp_config_fd = -1;
}

}  // namespace qlx::bench
