// zor_sym_helpers.cpp - the exported symmetric helpers of the batches that
// stage a caller's data in a data area of its own: output length, staging
// with PKCS#7 padding, the request's descriptors and the data return.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/sym_stage.h"
#include "qlx_zor_sym.h"

using namespace qlx::zor;
using namespace qlx::zor::sym;

namespace {

constexpr uint32_t kReturnBlock = 16;  // the largest pad the data return takes

// Logs under the name passed in |fn|, so the message shows the exported helper that was called and
// not this one. True means refuse; each caller turns it into -25.
bool BadPadding(const char *fn, uint32_t padding) {
  if (padding == kPkcs7 || padding == kNoPad) return false;
  ZOR_LOG(fn, QLX_LOG_ERR, "padding: 0x%x is invalid\n", padding);
  return true;
}

}  // namespace

extern "C" {

int zor_sym_crypt_length_check(uint32_t *dst_len, uint32_t src_len, uint32_t padding, uint32_t crypt_mode,
                               uint32_t block_size, bool encrypt) {
  // *dst_len carries two values: the caller's room on entry and the needed length on return. It is
  // written only at the end, after every check has passed, so it must be set before the call.
  const char *fn = __func__;
  if (dst_len == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "dst_len is null pointer\n");
    return -2;
  }
  if (BadPadding(fn, padding)) return -25;
  if (block_size == 0) {  // no block: nothing can be sized
    ZOR_LOG(fn, QLX_LOG_ERR, "block_size is zero\n");
    return -13;
  }
  const bool pkcs7 = padding == kPkcs7;
  uint64_t need = 0;
  // Both faults end in -13, so a caller cannot tell too little room from a source length that is
  // refused; only the log does.
  switch (OutLen(*dst_len, src_len, pkcs7, crypt_mode, block_size, encrypt, &need)) {
    case LenFault::kRoom:
      if (pkcs7 && encrypt)
        ZOR_LOG(fn, QLX_LOG_ERR, "dest_len %d is invalid, padding: 0x%x, crypt_mode: 0x%x\n", *dst_len, padding,
                crypt_mode);
      else
        ZOR_LOG(fn, QLX_LOG_ERR, "dest_len is invalid, padding: 0x%x, crypt_mode: 0x%x\n", padding, crypt_mode);
      return -13;
    case LenFault::kPartial:
      ZOR_LOG(fn, QLX_LOG_ERR, "src_len is invalid\n");
      return -13;
    case LenFault::kNone: break;
  }
  *dst_len = static_cast<uint32_t>(need);
  return 0;
}

int zor_sym_crypt_pad_for_c2p_data(uint8_t *c2p_data, uint32_t *c2p_len, const uint8_t *src, uint32_t src_len,
                                   uint32_t padding, uint32_t crypt_mode, uint32_t block_size, bool encrypt) {
  // *c2p_len is the size of the data area on entry and the staged length on return. The staged
  // length can exceed src_len because of padding, so callers must send the returned value.
  const char *fn = __func__;
  if (c2p_len == nullptr || src == nullptr || c2p_data == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "input parm has null pointer\n");
    return -2;
  }
  // An empty source is refused here even for a PKCS#7 encryption, where padding alone could fill a
  // block.
  if (src_len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "src_len is zero\n");
    return -5;
  }
  if (BadPadding(fn, padding)) return -25;
  if (block_size == 0 || block_size > 255) {  // no block or no pad byte holds it
    ZOR_LOG(fn, QLX_LOG_ERR, "block_size: %u is invalid\n", block_size);
    return -13;
  }
  // The plan fixes the staged length before a byte is written, so an area that is too small is
  // refused before Put touches it.
  const Stage s = Plan(Rule::kHelper, padding, crypt_mode, block_size, src_len, encrypt);
  if (*c2p_len < s.len) {
    ZOR_LOG(fn, QLX_LOG_ERR, "*c2p_len is small\n");
    return -5;
  }
  Put(c2p_data, s, src, src_len);
  *c2p_len = static_cast<uint32_t>(s.len);
  return 0;
}

int zor_sym_crypt_pad_for_cmd_desc(uint32_t *cmd_desc_index, uint32_t *crypt_desc_index, ccp_desc *cmd_desc,
                                   uint32_t cmd_desc_nums, uint32_t crypt_mode, uint32_t data_len, uint32_t key_size,
                                   bool encrypt) {
  // The caller sets *cmd_desc_index to 0 once per chain and hands the same variable in for each
  // request. The keyed batches then take it as the number of descriptors used and mark entry index
  // - 1 as the last; *crypt_desc_index is per request and goes into that request's entry.
  const char *fn = __func__;
  if (cmd_desc_index == nullptr || crypt_desc_index == nullptr || cmd_desc == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "input parm has null pointer\n");
    return -2;
  }
  const int r = Chain(cmd_desc, cmd_desc_nums, cmd_desc_index, crypt_desc_index, crypt_mode, data_len, key_size,
                      encrypt);
  if (r != 0) ZOR_LOG(fn, QLX_LOG_ERR, "cmd_desc: %d is beyond whte the max value\n", *cmd_desc_index);
  return r;
}

int zor_sym_crypt_get_data_from_c2p_data(uint8_t *dst, uint32_t *dst_len, const uint8_t *c2p_data, uint32_t c2p_len,
                                         uint32_t padding, uint32_t crypt_mode, bool encrypt) {
  const char *fn = __func__;
  if (dst_len == nullptr || c2p_data == nullptr || dst == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "input parm has null pointer\n");
    return -2;
  }
  if (c2p_len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "c2p_len is zero\n");
    return -5;
  }
  if (BadPadding(fn, padding)) return -25;
  // Padding is taken off only for a PKCS#7 decryption in a block mode. An encryption returns its
  // padding as part of the result, and the remaining cases copy exactly *dst_len bytes.
  if (!(padding == kPkcs7 && !encrypt && BlockMode(crypt_mode))) {
    // The length check fixed *dst_len; more than was staged would read
    // past the data area.
    if (*dst_len > c2p_len) {
      ZOR_LOG(fn, QLX_LOG_ERR, "*dst_len: %u is beyond c2p_len: %u\n", *dst_len, c2p_len);
      return -5;
    }
    qlx_dma_memcpy(dst, c2p_data, *dst_len);
    return 0;
  }
  uint64_t plain = 0;
  // The last byte of the data tells the pad length: 32 bytes ending in five bytes of value 5 leave
  // plain = 27.
  if (Unpad(c2p_data, c2p_len, kReturnBlock, &plain) != 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "invalid decryption padding for pkcs#7 \n");
    return -12;
  }
  // The true length is known only after the padding is read, so the room is tested here again,
  // before anything is copied.
  if (*dst_len < plain) {
    ZOR_LOG(fn, QLX_LOG_ERR, "*dst_len is small\n");
    return -5;
  }
  qlx_dma_memcpy(dst, c2p_data, plain);
  *dst_len = static_cast<uint32_t>(plain);
  return 0;
}

}  // extern "C"
