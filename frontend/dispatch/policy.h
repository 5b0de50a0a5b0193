/* policy.h - the engine parts a front-end's init, cleanup and copy handle.
 *
 * SM2 and SM4 handle the parts the balance policy (get_qlx_balance_policy)
 * allows: the co-processor part for 0 and 1, the software part for 0 and
 * 2 (the value is taken as a number). SM3 handles the parts its context
 * already has. The first failure ends the call: it is logged and returned,
 * later parts are not touched. */
#ifndef QLX_FRONTEND_DISPATCH_POLICY_H
#define QLX_FRONTEND_DISPATCH_POLICY_H

#include "azn.h"
#include "foundation/log.h"
#include "ccp/ccp_started.h"
#include "qlx_config.h"

namespace qlx::fe {

inline bool PolicyHasCcp(int policy) { return policy == QLX_BALANCE_AUTO || policy == QLX_BALANCE_CCP; }
inline bool PolicyHasSw(int policy) { return policy == QLX_BALANCE_AUTO || policy == QLX_BALANCE_CIS; }

namespace {  // each file logs through its own log site

/* RunParts: |first| when |with_first|, then |second| when |with_second|
 * (each a callable returning 0 or a failure; init and cleanup pass the
 * co-processor part first, the SM3 copy the software part). A failure is
 * logged under |api| with its message (which may show the value with %d)
 * and returned: at |quiet| level (a cleanup's part that was never made,
 * after a failed init: expected, a debug line) when the part's flag in
 * |quiet_parts| (bit 0 first, bit 1 second) is set, else as an error. */
template <typename First, typename Second>
int RunParts(const char *api, bool with_first, First first, const char *first_fail, bool with_second,
             Second second, const char *second_fail, unsigned quiet_parts = 0, int line = __builtin_LINE()) {
  if (with_first) {
    const int r = first();
    if (r != 0) {
      qlx_log_site(&g_qlx_log_level, (quiet_parts & 1u) ? QLX_LOG_DEBUG : QLX_LOG_ERR, api, line, first_fail, r);
      return r;
    }
  }
  if (with_second) {
    const int r = second();
    if (r != 0) {
      qlx_log_site(&g_qlx_log_level, (quiet_parts & 2u) ? QLX_LOG_DEBUG : QLX_LOG_ERR, api, line, second_fail, r);
      return r;
    }
  }
  return 0;
}

/* UnstartedPart: the |quiet_parts| of a cleanup of |ctx|: the co-processor
 * part (bit 0) when the context has none because the co-processor is not
 * started (its init failed for that reason, which it said then). */
template <typename Ctx>
unsigned UnstartedPart(const Ctx *ctx) {
  return ctx->ccp_ctx == nullptr && !qlx_ccp_started() ? 1u : 0u;
}

/* CcpPart: the co-processor part of an init, |part|() (0 or a failure);
 * when it fails because the co-processor side of the library is not
 * started in this process, says so beside the front-end's own line, and
 * how a host without a co-processor uses the front-ends. */
template <typename Part>
int CcpPart(const char *api, Part part, int line = __builtin_LINE()) {
  const int r = part();
  if (r != 0 && !qlx_ccp_started())
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, api, line,
                 "the co-processor is not started in this process (qlx_ccp_init not called, or it failed); "
                 "without a co-processor set \"balance_policy\": \"cis\" in %s\n", QLX_CONFIG_PATH);
  return r;
}

}  // namespace
}  // namespace qlx::fe

#endif
