/* zor_sm2_chain.h - the SM2 descriptor chains the firmware runs on its own
 * co-processor engine for the signature, verification and point
 * multiplication batches (C++ only): one descriptor per request in request
 * order, soc on the last, ioc 0, source memory type 2 (the request's
 * input), destination memory type 3 (its result). */
#ifndef QLX_LIB_ZOR_ZOR_SM2_CHAIN_H
#define QLX_LIB_ZOR_ZOR_SM2_CHAIN_H

#include "lib/zor/zor_desc.h"

namespace qlx::zor {

// Sm2Chain: |n| descriptors of |mode| (with |rand|) at |at|.
inline void Sm2Chain(uint8_t *at, uint32_t n, uint32_t rand, uint32_t mode) {
  for (uint32_t i = 0; i < n; ++i) {
    ccp_desc d;
    (void)desc::Sm2(&d, i + 1 == n ? 1 : 0, 0, rand, mode, 2, 3);
    memcpy(at + sizeof d * i, &d, sizeof d);
  }
}

// IsSm2SignType: the key types that sign (ISK_SM2_SIGN, APP_SM2).
inline bool IsSm2SignType(uint32_t type) { return type == ZOR_KT_ISK_SM2_SIGN || type == ZOR_KT_APP_SM2; }

}  // namespace qlx::zor

#endif
