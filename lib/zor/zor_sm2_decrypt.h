/* zor_sm2_decrypt.h - the two ways of the SM2 decryption batch (C++ only).
 *
 * DecryptFast: the firmware multiplies each C1 by its key (0x1119), the
 * library finishes (zor_sm2_lp.cpp). Results as zor_ecc_decrypt_batch. */
#ifndef QLX_LIB_ZOR_ZOR_SM2_DECRYPT_H
#define QLX_LIB_ZOR_ZOR_SM2_DECRYPT_H

#include "qlx_zor_sm2.h"

namespace qlx::zor {

[[nodiscard]] int DecryptFast(zor_ecc_decrypt_req *reqs, uint32_t num);

}  // namespace qlx::zor

#endif
