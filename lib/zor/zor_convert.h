/* zor_convert.h - inside the library: the conversion batch's planning step
 * alone (the benchmark measures it). */
#ifndef QLX_LIB_ZOR_ZOR_CONVERT_H
#define QLX_LIB_ZOR_ZOR_CONVERT_H

#include "lib/zor/frame.h"
#include "qlx_zor_keys.h"

namespace qlx::zor {

/* ConvertPlan: the largest k <= num whose conversion command fits one
 * block (the splitter's question for one slice start). */
uint32_t ConvertPlan(zor_batch_param *p, const zor_key_convert_req *reqs, uint32_t num);

}  // namespace qlx::zor

#endif
