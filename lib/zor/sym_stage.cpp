// sym_stage.cpp - the symmetric staging rules: output lengths, staged
// length and fill, PKCS#7 check and the descriptors of one request.
#include "lib/zor/sym_stage.h"

#include <string.h>

#include "foundation/dma_copy.h"
#include "ccp/ccp_desc.h"
#include "lib/zor/zor_desc.h"
#include "qlx_zor_desc.h"

namespace qlx::zor::sym {

Caps AskCaps() {
  return {zor_ccp_aes_is_supported() != 0, zor_ccp_aes_cfb_is_supported() != 0, zor_ccp_aes_ofb_is_supported() != 0,
          zor_ccp_aes_ctr_is_supported() != 0};
}

LenFault OutLen(uint32_t room, uint32_t src_len, bool pkcs7, uint32_t mode, uint32_t block, bool encrypt,
                uint64_t *need) {
  // 64-bit: a length near 4 GiB never wraps into a small need.
  if (pkcs7 && encrypt && BlockMode(mode)) {
    *need = uint64_t{block} * (src_len / block + 1);
    return room < *need ? LenFault::kRoom : LenFault::kNone;
  }
  *need = src_len;
  if (room < src_len) return LenFault::kRoom;
  if (!(pkcs7 && encrypt) && BlockMode(mode) && src_len % block != 0) return LenFault::kPartial;
  return LenFault::kNone;
}

Stage Plan(Rule rule, uint32_t padding, uint32_t mode, uint32_t block, uint32_t src_len, bool encrypt) {
  const bool pkcs7 = padding == kPkcs7;
  const uint64_t src = src_len;
  if (rule == Rule::kChained) {
    if (mode == kSm4Ctr) return {src, 0};
    if (!BlockMode(mode)) return {RoundUp(src, 16), 0};
    if (!pkcs7) return {src, 0};
  } else if (!pkcs7 || (rule == Rule::kPlain ? (mode & 0x20u) != 0 : mode == kSm4Ctr)) {
    return {src, 0};
  }
  // PKCS#7: a whole block of pad bytes after whole blocks of plain text
  // being encrypted in ECB/CBC; else up to the next block boundary.
  if (encrypt && BlockMode(mode) && src % block == 0) return {src + block, static_cast<uint8_t>(block)};
  const uint64_t n = RoundUp(src, block);
  return {n, static_cast<uint8_t>(n - src)};
}

void Put(uint8_t *dst, const Stage &s, const uint8_t *src, uint32_t src_len) {
  if (src_len != 0) qlx_dma_memcpy(dst, src, src_len);
  if (s.len > src_len) memset(dst + src_len, s.fill, s.len - src_len);
}

namespace {

// Masks from comparisons of small values (below 2^31), without branches.
inline uint32_t Lt(uint32_t a, uint32_t b) { return (a - b) >> 31; }     // 1 when a < b
inline uint32_t Ne8(uint32_t a, uint32_t b) { return ((a ^ b) + 0xFFu) >> 8; }  // 1 when bytes differ

}  // namespace

int Unpad(const uint8_t *data, uint64_t len, uint32_t block, uint64_t *plain) {
  if (len == 0 || block == 0 || block > 255) return -12;
  const uint32_t n = len < block ? static_cast<uint32_t>(len) : block;  // public: lengths only
  const volatile uint8_t *tail = data + len - n;
  const uint32_t p = tail[n - 1];
  uint32_t bad = Ne8(p, 0) ^ 1u;              // p = 0
  bad |= Lt(n, p);                             // p beyond the block or the data
  for (uint32_t i = 0; i < n; ++i) bad |= Lt(i, p) & Ne8(tail[n - 1 - i], p);
  if (bad != 0) return -12;
  *plain = len - p;
  return 0;
}

int Chain(ccp_desc *d, uint32_t nums, uint32_t *idx, uint32_t *cipher_at, uint32_t mode, uint32_t data_len,
          uint32_t key_size, bool encrypt, ChainFlags f) {
  using namespace qlx::zor::desc;
  const uint32_t e = encrypt ? 1 : 0;
  if (!Ecb(mode)) {
    if (*idx >= nums) return -6;
    Pt(&d[(*idx)++], 0, 0, 1, 1, 0, 0, 16, 0, 3, 0, 1);
  }
  if (*idx >= nums) return -6;
  *cipher_at = *idx;
  ccp_desc *c = &d[(*idx)++];
  const uint32_t m = static_cast<uint32_t>(crypt_mode_convert_ccp_mode(mode));
  if (mode == kSm4Ctr)
    (void)zor_ccp_fill_sm4_ctr_cmd(c, 0, 0, f.init, f.eom, 63, e, 1, data_len, 0, 0, 3, 6, 0, 0, 3, 2);
  else if (Aes(mode))
    (void)zor_ccp_fill_aes_cmd(c, 0, 0, f.init, f.eom, e, m, key_size, 0, data_len, 0, 0, 3, 6, 0, 0, 3, 2);
  else
    (void)zor_ccp_fill_sm4_cmd(c, 0, 0, f.init, f.eom, e, m, 0, data_len, 0, 0, 3, 6, 0, 0, 3, 2);
  if (Ecb(mode)) return 0;
  if (*idx >= nums) return -6;
  Pt(&d[(*idx)++], 0, 0, 0, f.store_eom, 0, 0, 16, 0, 1, 0, 3);
  return 0;
}

}  // namespace qlx::zor::sym
