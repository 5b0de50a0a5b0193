// front_call.h - the one pattern of the single-engine front ends: check the
// caller's pointers, call one engine function with the arguments unchanged,
// log a failure, return the engine's code. A member is a row of data (its
// name for the log, its two messages); the functions below are the whole
// behaviour, so every member refuses, passes and logs the same way.
#ifndef QLX_FRONTEND_SINGLE_FRONT_CALL_H
#define QLX_FRONTEND_SINGLE_FRONT_CALL_H

#include <cerrno>

#include "foundation/log.h"

namespace qlx::front {

struct Member {
  const char *name;     // the public function, as the log line names it
  const char *refusal;  // logged when a pointer check fails
  const char *failure;  // logged when the engine fails
  bool with_code;       // the failure line carries the engine's result
  int answer = 0;       // verify: the result of a signature that does not
                        // verify, an answer rather than a fault (debug line)
};

// Refuses the call: the member's refusal line, -22. No engine is reached.
inline int Refuse(const Member &m) {
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, m.name, __LINE__, "%s\n", m.refusal);
  return -EINVAL;
}

// The engine's result |rc|, logged when it counts as a failure: anything
// but 0, or only a negative value where the engine reports success as a
// count (|count_ok|).
inline int Pass(const Member &m, int rc, bool count_ok = false) {
  if (rc == 0 || (count_ok && rc > 0)) return rc;
  const int level = m.answer != 0 && rc == m.answer ? QLX_LOG_DEBUG : QLX_LOG_ERR;
  if (m.with_code)
    qlx_log_site(&g_qlx_log_level, level, m.name, __LINE__, "%s %d\n", m.failure, rc);
  else
    qlx_log_site(&g_qlx_log_level, level, m.name, __LINE__, "%s\n", m.failure);
  return rc;
}

// Checks |ok| (the member's pointer checks), then runs |engine|.
template <typename Engine>
int Call(const Member &m, bool ok, Engine &&engine, bool count_ok = false) {
  return ok ? Pass(m, engine(), count_ok) : Refuse(m);
}

}  // namespace qlx::front

#endif
