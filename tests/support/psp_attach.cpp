/*
 * Builds or joins the shared PSP record and its heaps for one process, then sets up the transport
 * globals on top. Create and Attach both go through Map, and the later steps reach the record
 * through g_psp_config, so one of them must succeed before Transport. A step that fails returns
 * its name and leaves the earlier steps in place for Detach to undo.
 */
#include "support/psp_attach.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/path.h"
#include "psp/psp_backing.h"
#include "psp/psp_guest.h"
#include "psp/psp_guard.h"
#include "psp/psp_heap.h"
#include "psp/psp_mmio.h"
#include "psp/psp_ring.h"
#include "psp/psp_state.h"

namespace qlx::test {

std::string PspAttach::Map(bool create, uint8_t first_byte) {
  const int fd = qlx_plat_open(PSP_CONFIG_PATH, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0660);
  if (fd < 0) return "open " PSP_CONFIG_PATH;
  // Cutting the file to zero first drops old contents, so the regrown record reads as zeros.
  if (create && (ftruncate(fd, 0) != 0 || ftruncate(fd, PSP_CONFIG_SIZE) != 0)) {
    close(fd);
    return "size the record";
  }
  psp_config_fd = fd;
  if (psp_config_map(fd) != 0) {
    close(fd);
    // ForgetInherited closes psp_config_fd when it is not negative, so a descriptor closed here
    // must not stay in it.
    psp_config_fd = -1;
    return "map the record";
  }
  mapped_ = true;
  if (create) g_psp_config->ver_inited = first_byte;
  psp_read_timeout_env();
  return "";
}

std::string PspAttach::Create(bool permanent_heap, uint8_t first_byte, bool mem2) {
  std::string r = Map(true, first_byte);
  if (!r.empty()) return r;
  if (psp_guards_init() != 0) return "psp_guards_init";
  g_psp_config->mem2_mode = mem2 ? 1 : 0;
  if (psp_memory_init(&g_psp_config->heap, 0) != 0) return "psp_memory_init normal";
  if (heap_init(&g_psp_config->heap, 0, 0) != 0) return "heap_init normal";
  if (permanent_heap) {
    if (psp_memory_init(&g_psp_config->global_heap, 1) != 0) return "psp_memory_init permanent";
    if (heap_init(&g_psp_config->global_heap, 0, 1) != 0) return "heap_init permanent";
  }
  return "";
}

std::string PspAttach::Attach(bool permanent_heap) {
  std::string r = Map(false, 0);
  if (!r.empty()) return r;
  // The second argument is 1 to attach where Create passes 0; the third is 1 for the permanent
  // heap.
  if (heap_init(&g_psp_config->heap, 1, 0) != 0) return "heap_init normal";
  if (permanent_heap && heap_init(&g_psp_config->global_heap, 1, 1) != 0) return "heap_init permanent";
  return "";
}

std::string PspAttach::Transport(uint32_t fw_build, bool driver_mutex, bool discover, bool ring) {
  if (g_psp_config == nullptr) return "no record";
  if (discover && get_master_psp_mmio_resource(reinterpret_cast<psp_mmio_res *>(g_psp_config->mmio_path)) != 0)
    return "get_master_psp_mmio_resource";
  if (psp_mmap_mmio() != 0) return "psp_mmap_mmio";
  g_psp_cmd_mutex = &g_psp_config->mailbox_mutex;
  if (driver_mutex) {
    mutex_fd_ = qlx_plat_dev_open(PSP_DRIVER_CONFIG_NODE, O_RDWR | O_CLOEXEC);
    if (mutex_fd_ < 0 || qlx_plat_dev_ioctl(mutex_fd_, 0xC0084801ul, 0) != 0) return "enable the driver mutex";
    void *p = qlx_plat_dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mutex_fd_, 0);
    if (p == MAP_FAILED) return "map the mutex page";
    // Stored only after the MAP_FAILED test, so Detach can take any non-null pointer as a mapped
    // page.
    mutex_page_ = static_cast<uint64_t *>(p);
    g_psp_cmd_mutex = mutex_page_;
  }
  g_psp_queue_mutex = &g_psp_config->queue_mutex;
  g_psp_config->fw_version = fw_build;
  // Both limits are exclusive: build 2166 leaves overcommit at 0 and 2167 sets it to 1, while 1912
  // gets no ring and 1913 does.
  g_psp_config->overcommit = fw_build > 2166 ? 1 : 0;
  if (ring && fw_build > 1912) {
    if (psp_ring_buffer_queue_init() != 0) return "psp_ring_buffer_queue_init";
    g_psp_config->queue_mutex = 0;
  }
  psp_dev_ready = 1;
  return "";
}

void PspAttach::Detach() {
  psp_munmap_mmio();
  psp_vid_forget();
  psp_dev_ready = 0;
  if (mutex_page_ != nullptr) qlx_plat_dev_munmap(mutex_page_, 4096);
  if (mutex_fd_ >= 0) qlx_plat_dev_close(mutex_fd_);
  mutex_page_ = nullptr;
  mutex_fd_ = -1;
  // The destructor calls Detach again after an explicit call; mapped_ then keeps it from touching
  // a record that another attachment may have mapped since.
  if (!mapped_) return;
  ForgetInherited();
  mapped_ = false;
}

void PspAttach::ForgetInherited() {
  if (g_psp_config == nullptr) return;
  heap_forget();
  // The page list lives in the record itself, so the pages must be unmapped before
  // psp_config_unmap. The PSP_HEAP_MAX_PAGES bound holds the loop to that limit even if page_count
  // is larger.
  for (psp_heap *h : {&g_psp_config->heap, &g_psp_config->global_heap})
    for (uint32_t i = 0; i < h->page_count && i < PSP_HEAP_MAX_PAGES; ++i)
      if (h->pages[i].len != 0) munmap(reinterpret_cast<void *>(h->pages[i].va), h->pages[i].len);
  // Zero marks an empty slot here, so descriptor 0 is not closed.
  for (int &fd : local_hugepage_fds) {
    if (fd > 0) close(fd);
    fd = 0;
  }
  psp_config_unmap();
  if (psp_config_fd >= 0) close(psp_config_fd);
  psp_config_fd = -1;
  use_legacy_mapping = 0;
}

}  // namespace qlx::test
