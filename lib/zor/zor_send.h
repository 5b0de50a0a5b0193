/* zor_send.h - sending a built key-management command with the usual
 * failure line (C++ only). */
#ifndef QLX_LIB_ZOR_ZOR_SEND_H
#define QLX_LIB_ZOR_ZOR_SEND_H

#include "lib/zor/frame.h"
#include "qlx_zor.h"

namespace qlx::zor {

/* SendLogged: dispatches |c|; a failure is logged under the command's
 * function with the result, its name and the firmware status word. */
inline int SendLogged(ZorCmd &c) {
  uint32_t pspret = 0;
  const int r = c.Dispatch(&pspret);
  if (r != 0)
    ZOR_LOG(c.fn(), QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %d\n", r, get_zor_rc_str(-r),
            static_cast<int>(pspret));
  return r;
}

}  // namespace qlx::zor

#endif
