#include "support/psp_attach.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/path.h"
#include "psp/psp_backing.h"
#include "psp/psp_heap.h"
#include "psp/psp_state.h"

namespace qlx::test {

std::string PspAttach::Map(bool create, uint8_t first_byte) {
  const int fd = qlx_plat_open(PSP_CONFIG_PATH, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0660);
  if (fd < 0) return "open " PSP_CONFIG_PATH;
  if (create && (ftruncate(fd, 0) != 0 || ftruncate(fd, PSP_CONFIG_SIZE) != 0)) {
    close(fd);
    return "size the record";
  }
  psp_config_fd = fd;
  if (psp_config_map(fd) != 0) {
    close(fd);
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
  if (heap_init(&g_psp_config->heap, 1, 0) != 0) return "heap_init normal";
  if (permanent_heap && heap_init(&g_psp_config->global_heap, 1, 1) != 0) return "heap_init permanent";
  return "";
}

void PspAttach::Detach() {
  if (!mapped_) return;
  ForgetInherited();
  mapped_ = false;
}

void PspAttach::ForgetInherited() {
  if (g_psp_config == nullptr) return;
  heap_forget();
  for (psp_heap *h : {&g_psp_config->heap, &g_psp_config->global_heap})
    for (uint32_t i = 0; i < h->page_count && i < PSP_HEAP_MAX_PAGES; ++i)
      if (h->pages[i].len != 0) munmap(reinterpret_cast<void *>(h->pages[i].va), h->pages[i].len);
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
