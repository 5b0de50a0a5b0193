// sm2_burst_internal.h - what the SM2 batch families share: slot words,
// the status test and the log site under a fixed routine name.
#ifndef QLX_CCP_ALG_SM2_SM2_BURST_INTERNAL_H
#define QLX_CCP_ALG_SM2_SM2_BURST_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "ccp/alg/sm2/sm2_burst.h"
#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/batch/ccp_batch.h"
#include "ccp/ccp_doorbell.h"

#define BURST_LOG(fn, level, ...) qlx_log_site(&g_qlx_log_level, (level), (fn), __LINE__, __VA_ARGS__)

namespace qlx::ccp::sm2::burst {

// A host-side word of the slot layout (never read back).
inline void HostWord(uint8_t *slot, uint32_t off, uint64_t v) { memcpy(slot + off, &v, 8); }
inline void HostPtr(uint8_t *slot, uint32_t off, const void *p) {
  HostWord(slot, off, reinterpret_cast<uintptr_t>(p));
}

// A status word that reads as success: 0, or cleared while
// ccp_check_status waited.
inline bool StatusOk(uint8_t *w) {
  return LoadStatus(w) == 0 || ccp_check_status(reinterpret_cast<volatile uint32_t *>(w)) == 0;
}


// The entry of a batched call whose family T keeps its request array in
// |r| and the family record in |f| (for resubmissions): n = 0 is 0, a NULL
// array -22, otherwise the batch engine's result.
template <typename T, typename Req>
int RunBurst(Req *reqs, uint32_t n, const char *name, uint64_t slot_size,
             qlx::ccp::batch::Shape (*shape)(uint64_t)) {
  if (n == 0) return 0;
  if (reqs == nullptr) return -22;
  T t{reqs};
  const qlx::ccp::batch::Family f = qlx::ccp::batch::MakeFamily(&t, name, slot_size, shape);
  t.f = &f;
  return qlx::ccp::batch::Run(f, n);
}

}  // namespace qlx::ccp::sm2::burst

#endif
