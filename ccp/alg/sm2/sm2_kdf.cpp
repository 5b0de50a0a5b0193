// sm2_kdf.cpp - the software half of SM2 encryption and decryption: the
// key derivation XOR (C2 / M) and the C3 digest, on the portable SM3 with
// its state on the stack.
//
// Key derivation: block i is SM3(x2 || y2 || BE32(i)). The first 64 bytes
// are the same for every block, so their compression is done once and the
// state reused: one compression per 32 output bytes, eight blocks at a time
// on the vector row's lanes. The counter is still
// written into z[64..67] (the place the command area reserves for it).
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "qlx_sm3.h"
#include "soft/sm3/sm3_internal.h"

using qlx::ccp::sm2::Wipe;

namespace {

constexpr uint32_t kLanes = 8;

void StoreBe(uint8_t out[4], uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

extern "C" void ccp_sm2_msg_xor_t(uint8_t *dst, const uint8_t *src, const uint8_t *t, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    memcpy(&a, src + i, 8);
    memcpy(&b, t + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ t[i]);
}

extern "C" int ccp_sm2_kdf_and_xor_c2(uint8_t *c2, const uint8_t *m, uint32_t len, uint8_t *z,
                                      uint8_t *t) {
  if (len == 0) return 0;
  const qlx::sm3::PlainOps &row = qlx::sm3::PlainSelection();
  // The row's own compression kernel, so a block costs one compression and
  // no buffering.
  void (*compress)(sm3_ctx_t *, const uint8_t *, int64_t) =
      row.update == &qlx_cis_sm3_update ? _sm3_compress_qlx : sm3_transform_avx;
  sm3_ctx_t mid, blk;
  row.init(&mid);
  row.update(&mid, z, 64);  // x2 || y2: one whole block, compressed now
  // The last block of every 68-byte input: counter, 0x80, zeros, the bit
  // length 544.
  uint8_t pad[64] = {};
  pad[4] = 0x80;
  pad[62] = 0x02;
  pad[63] = 0x20;
  uint32_t done = 0;
  uint32_t ct = 1;
  // Eight blocks at a time on the vector row's lanes while they fill.
  if (row.update == &qlx_avx_sm3_update) {
    sm3_ctx_t lane[kLanes];
    sm3_ctx_t *lp[kLanes];
    const uint8_t *dp[kLanes];
    uint8_t ctr[kLanes][4], md[kLanes][32];
    uint8_t *mp[kLanes];
    for (; len - done >= 32 * kLanes; ct += kLanes) {
      for (uint32_t j = 0; j < kLanes; ++j) {
        lane[j] = mid;
        StoreBe(ctr[j], ct + j);
        lp[j] = &lane[j];
        dp[j] = ctr[j];
        mp[j] = md[j];
      }
      (void)qlx_avx_sm3_update_ops(lp, dp, 4, kLanes);
      (void)qlx_avx_sm3_final_ops(lp, mp, kLanes);
      for (uint32_t j = 0; j < kLanes; ++j, done += 32) ccp_sm2_msg_xor_t(c2 + done, m + done, md[j], 32);
      memcpy(t, md[kLanes - 1], 32);
      memcpy(z + 64, ctr[kLanes - 1], 4);
    }
    Wipe(lane, sizeof lane);
    Wipe(md, sizeof md);
  }
  for (; done < len; ++ct) {
    uint8_t be[4];
    StoreBe(be, ct);
    memcpy(z + 64, be, 4);
    memcpy(pad, be, 4);
    memcpy(blk.digest, mid.digest, sizeof blk.digest);
    compress(&blk, pad, 1);
    for (int i = 0; i < 8; ++i) {
      t[4 * i] = static_cast<uint8_t>(blk.digest[i] >> 24);
      t[4 * i + 1] = static_cast<uint8_t>(blk.digest[i] >> 16);
      t[4 * i + 2] = static_cast<uint8_t>(blk.digest[i] >> 8);
      t[4 * i + 3] = static_cast<uint8_t>(blk.digest[i]);
    }
    const uint32_t n = len - done < 32 ? len - done : 32;
    ccp_sm2_msg_xor_t(c2 + done, m + done, t, n);
    done += n;
  }
  Wipe(&mid, sizeof mid);
  Wipe(blk.digest, sizeof blk.digest);
  Wipe(pad, 4);
  return 0;
}

extern "C" int ccp_sm2_compute_c3(uint8_t *c3, const uint8_t *m, uint32_t len, const uint8_t *x2,
                                  const uint8_t *y2, uint8_t *buf) {
  (void)buf;  // the three parts are hashed in place: no copy of M is left behind
  const qlx::sm3::PlainOps &row = qlx::sm3::PlainSelection();
  sm3_ctx_t s;
  row.init(&s);
  row.update(&s, x2, 32);
  row.update(&s, m, len);
  row.update(&s, y2, 32);
  row.final(&s, c3);
  Wipe(&s, sizeof s);
  return 0;
}
