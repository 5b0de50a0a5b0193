/* zor_desc.h - the bodies of the PSP-engine descriptor builders (C++ only),
 * inline so the batch families write their chains without a call per
 * descriptor; the exported builders of qlx_zor_desc.h are these same
 * bodies. Version-5 words from the field macros of ccp/ccp_desc.h. */
#ifndef QLX_LIB_ZOR_ZOR_DESC_H
#define QLX_LIB_ZOR_ZOR_DESC_H

#include <string.h>

#include "ccp/ccp_desc.h"
#include "qlx_zor_desc.h"

namespace qlx::zor::desc {

// Word0: flag bits from bit 0 of each argument, function and engine.
inline uint32_t Word0(uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom, uint32_t function, uint32_t engine) {
  return (soc & 1u) * CCP_DW0_FLAG0 | (ioc & 1u) * CCP_DW0_NOTIFY | (init & 1u) * CCP_DW0_INIT |
         (eom & 1u) * CCP_DW0_EOM | CCP_DW0_FUNCTION(function) | CCP_DW0_ENGINE(engine);
}

inline void Pt(ccp_desc *d, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom, uint32_t byteswap,
               uint32_t bitwise, uint32_t length, uint32_t src_slot, uint32_t src_mem, uint64_t dst_addr,
               uint32_t dst_mem) {
  const uint32_t fn = (byteswap & 3u) | (bitwise & 7u) << 2;
  *d = ccp_desc{{Word0(soc, ioc, init, eom, fn, CCP_ENGINE_PASSTHRU), length, src_slot * 32u, CCP_V5_MEM(src_mem),
                 static_cast<uint32_t>(dst_addr), (static_cast<uint32_t>(dst_addr >> 32) & 0xFFFFu) | CCP_V5_MEM(dst_mem),
                 0, 0}};
}

// Hash: SHA or SM3; the context in the hash slot, the bit length with eom.
inline void Hash(ccp_desc *d, uint32_t engine, uint32_t fn, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                 uint32_t length, uint64_t src_addr, uint32_t src_mem, uint64_t total_len) {
  const uint64_t bits = (eom & 1u) ? total_len * 8 : 0;
  *d = ccp_desc{{Word0(soc, ioc, init, eom, fn, engine), length, static_cast<uint32_t>(src_addr),
                 (static_cast<uint32_t>(src_addr >> 32) & 0xFFFFu) | CCP_V5_MEM(src_mem) |
                     CCP_V5_DW3_LSB_CTX(ZOR_CCP_HASH_SLOT),
                 static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), 0, 0}};
}
inline void Sha(ccp_desc *d, uint32_t sha_type, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                uint32_t length, uint64_t src_addr, uint32_t src_mem, uint64_t total_len) {
  Hash(d, CCP_ENGINE_SHA, (sha_type & 0xFu) << 10, soc, ioc, init, eom, length, src_addr, src_mem, total_len);
}
inline void Sm3(ccp_desc *d, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom, uint32_t length,
                uint64_t src_addr, uint32_t src_mem, uint64_t total_len) {
  Hash(d, CCP_ENGINE_SM3, 0x800u, soc, ioc, init, eom, length, src_addr, src_mem, total_len);
}

// Sym: the words of the AES and SM4 builders after word 0.
inline void Sym(ccp_desc *d, uint32_t w0, uint32_t length, uint32_t src_lo, uint32_t src_hi, uint32_t src_mem,
                uint32_t lsb_ctx_id, uint32_t dst_lo, uint32_t dst_hi, uint32_t dst_mem, uint32_t key_mem) {
  *d = ccp_desc{{w0, length, src_lo, (src_hi & 0xFFFFu) | CCP_V5_MEM(src_mem) | CCP_V5_DW3_LSB_CTX(lsb_ctx_id),
                 dst_lo, (dst_hi & 0xFFFFu) | CCP_V5_MEM(dst_mem), 0, CCP_V5_MEM(key_mem)}};
}

// Sm2: mode 0 verify (160 bytes), 1 lP and 3 sign (96); false for others.
inline bool Sm2(ccp_desc *d, uint32_t soc, uint32_t ioc, uint32_t rand, uint32_t mode, uint32_t src_mem,
                uint32_t dst_mem) {
  if (mode != ZOR_CCP_SM2_VERIFY && mode != ZOR_CCP_SM2_LP && mode != ZOR_CCP_SM2_SIGN) return false;
  const uint32_t fn = (rand & 1u) | mode << 12;
  *d = ccp_desc{{Word0(soc, ioc, 1, 1, fn, CCP_ENGINE_SM2), mode == ZOR_CCP_SM2_VERIFY ? 160u : 96u, 0,
                 CCP_V5_MEM(src_mem), 0, CCP_V5_MEM(dst_mem), 0, 0}};
  return true;
}

// HmacChain: the six descriptors of one HMAC (|sm3|: SM3, else SHA-256).
inline void HmacChain(ccp_desc *d, bool sm3, uint32_t data_len, bool last) {
  auto hash = [sm3](ccp_desc *x, uint32_t init, uint32_t eom, uint32_t len, uint64_t total) {
    if (sm3) Sm3(x, 0, 0, init, eom, len, 0, ZOR_CCP_MEM_REQ_IN, total);
    else Sha(x, 2, 0, 0, init, eom, len, 0, ZOR_CCP_MEM_REQ_IN, total);
  };
  hash(&d[0], 1, 0, 64, 64);
  hash(&d[1], 0, 1, data_len, uint64_t{data_len} + 64);
  Pt(&d[2], 0, 0, 1, 1, 0, 0, 32, ZOR_CCP_HASH_SLOT, ZOR_CCP_MEM_LSB, 0, ZOR_CCP_MEM_REQ_IN);
  hash(&d[3], 1, 0, 64, 64);
  hash(&d[4], 0, 1, 32, 96);
  Pt(&d[5], last ? 1 : 0, 0, 1, 1, 0, 0, 32, ZOR_CCP_HASH_SLOT, ZOR_CCP_MEM_LSB, 0, ZOR_CCP_MEM_REQ_IN);
}

}  // namespace qlx::zor::desc

#endif
