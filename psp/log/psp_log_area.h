/* psp_log_area.h - giving back a log area of the permanent heap. */
#ifndef QLX_PSP_LOG_PSP_LOG_AREA_H
#define QLX_PSP_LOG_PSP_LOG_AREA_H

#include "foundation/log.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"

namespace qlx::psp {
namespace {

// ReleaseArea: frees |area|, except after a command that may still run
// (|r| the time-out): the firmware may still write into it, so it is kept
// and never reused.
inline void ReleaseArea(const char *what, void *area, int r) {
  if (r == PSP_ERR_TIMEOUT) {
    QLX_LOG(QLX_LOG_WARNING, "%s area %p kept: the command may still run\n", what, area);
    return;
  }
  if (psp_mem_free_global(area) != 0) QLX_LOG(QLX_LOG_WARNING, "%s area %p not freed\n", what, area);
}

}  // namespace
}  // namespace qlx::psp

#endif
