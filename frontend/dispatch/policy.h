/* policy.h - which engine parts a front-end's init and cleanup handle for
 * a balance policy (get_qlx_balance_policy): the co-processor part for 0
 * and 1, the software part for 0 and 2. The value is taken as a number. */
#ifndef QLX_FRONTEND_DISPATCH_POLICY_H
#define QLX_FRONTEND_DISPATCH_POLICY_H

#include "azn.h"

namespace qlx::fe {

inline bool PolicyHasCcp(int policy) { return policy == QLX_BALANCE_AUTO || policy == QLX_BALANCE_CCP; }
inline bool PolicyHasSw(int policy) { return policy == QLX_BALANCE_AUTO || policy == QLX_BALANCE_CIS; }

}  // namespace qlx::fe

#endif
