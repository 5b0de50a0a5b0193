// sm4_cis_modes.cpp - single-stream SM4 modes over the instruction kernels
// (qlx_cis_sm4_*). Stream state (iv, key->rem) is kept exactly as by the
// vector modes, so one stream may alternate between the two.
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_mode_steps.h"

using namespace qlx::sm4;

namespace {

// Runs SM4 over one data stream per call, handing runs of whole blocks to assembly kernels. ECB
// and CBC have no tail path. CFB, CTR and OFB accept other lengths in three steps that must keep
// their order: use up the block left pending by the last call, run the whole blocks, then process
// the tail and leave its state in iv and key->rem for the next call. XTS hands its sequencing to
// the shared xts_run and supplies the block operations as callbacks.
int cfb(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len, bool enc, const char *fn) {
  if (len == 0) return 0;
  if (rem_invalid(key, fn, __LINE__)) return -22;
  const Feed f = enc ? Feed::kCfbEnc : Feed::kCfbDec;
  size_t l = len;
  if (key->rem > 0) {
    l = feed_pending(key, out, in, iv, l, f);
    if (l == 0) return 0;
  }
  // Rounds down to whole blocks: l = 37 gives whole = 32 and a tail of n = 5.
  size_t whole = l & ~static_cast<size_t>(15);
  // Both directions use the encryption schedule, because CFB encrypts the feedback block and XORs
  // the result with the data.
  if (enc)
    _qlx_sm4_cfb_encrypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  else
    _qlx_sm4_cfb_decrypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  size_t n = l - whole;
  if (n == 0) return 0;
  in += whole, out += whole;
  // The callback encrypts one 16-byte block in place, which is how feed_tail gets keystream for
  // the last n bytes.
  feed_tail(key, out, in, iv, n, f, [key](uint8_t *io) { _qlx_sm4_ecb_crypt_asm(key->rkey_enc, io, io, 16); });
  return 0;
}

// Unlike the other modes, a zero length is an error here: XTS needs at least one full block to
// steal ciphertext from. The caller passes its own name as fn so that the log shows the public
// entry point.
int xts(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len, bool enc, const char *fn) {
  if (key == nullptr || out == nullptr || in == nullptr || iv == nullptr || len < 16) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "parameter is invalid.\n");
    return -22;
  }
  // The pointers are taken by reference, so the caller's o and i move past the blocks just done.
  auto blocks = [](const uint32_t *rk, uint8_t *&o, const uint8_t *&i, uint8_t *t, size_t whole) {
    _qlx_sm4_xts_crypt_asm(rk, i, o, t, static_cast<int64_t>(whole));
    i += whole, o += whole;
  };
  const int rc = xts_run(key, out, in, iv, len, enc, qlx_cis_sm4_set_key, qlx_cis_sm4_encrypt, blocks,
                         [](const uint32_t *k, uint8_t *io) { qlx_cis_sm4_encrypt(io, io, k); });
  // Past the checks above, only the second key's schedule can fail.
  if (rc != 0) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "qlx_cis_sm4_set_key failed.\n");
  return rc;
}

}  // namespace

extern "C" {

int qlx_cis_sm4_ecb_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
  // ECB uses one kernel for both directions; the schedule passed, rkey_enc here and rkey_dec in
  // the decrypt function, decides which one runs.
  _qlx_sm4_ecb_crypt_asm(key->rkey_enc, in, out, len);
  return 0;
}
int qlx_cis_sm4_ecb_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
  _qlx_sm4_ecb_crypt_asm(key->rkey_dec, in, out, len);
  return 0;
}
int qlx_cis_sm4_cbc_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
  _qlx_sm4_cbc_encrypt_asm(key->rkey_enc, in, out, iv, len);
  return 0;
}
int qlx_cis_sm4_cbc_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
  _qlx_sm4_cbc_decrypt_asm(key->rkey_dec, in, out, iv, len);
  return 0;
}
int qlx_cis_sm4_ctr_crypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (rem_invalid(key, __func__, __LINE__)) return -22;
  size_t l = len;
  alignas(16) uint8_t ks[16];
  // CTR encrypts counter blocks in both directions, so rkey_enc serves decryption as well.
  auto block = [key](const uint8_t *i, uint8_t *o) { _sm4_qlx_round_asm(key->rkey_enc, i, o); };
  if (key->rem > 0) {
    l = ctr_pending(key, out, in, iv, l, ks, block);
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  _qlx_sm4_ctr_crypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  in += whole, out += whole, l -= whole;
  // For CTR, rem records the tail length: 37 bytes from a block boundary leave rem = 5, and a
  // multiple of 16 leaves 0. OFB below stores the complement instead, so the two values must not
  // be mixed up.
  key->rem = static_cast<uint8_t>(l);
  if (l > 0) ctr_tail(out, in, iv, l, ks, block);
  return 0;
}
int qlx_cis_sm4_cfb_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  return cfb(key, out, in, iv, len, true, __func__);
}
int qlx_cis_sm4_cfb_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  return cfb(key, out, in, iv, len, false, __func__);
}
int qlx_cis_sm4_ofb_crypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (rem_invalid(key, __func__, __LINE__)) return -22;
  size_t l = len;
  if (key->rem > 0) {
    l = feed_pending(key, out, in, iv, l, Feed::kOfb);
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  _qlx_sm4_ofb_crypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  size_t n = l - whole;
  if (n == 0) return 0;
  // The tail is padded with zeros to a full block for the kernel, and only its n bytes are copied
  // out, so nothing is written past the end of out.
  alignas(16) uint8_t blk[16] = {0};
  memcpy(blk, in + whole, n);
  _qlx_sm4_ofb_crypt_asm(key->rkey_enc, blk, blk, iv, 16);
  memcpy(out + whole, blk, n);
  // Here rem counts the bytes still unused in the block: n = 5 gives 11, which feed_pending takes
  // up first on the next call.
  key->rem = static_cast<uint8_t>(16 - n);
  return 0;
}
int qlx_cis_sm4_xts_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  return xts(key, out, in, iv, len, true, __func__);
}
int qlx_cis_sm4_xts_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  return xts(key, out, in, iv, len, false, __func__);
}

}  // extern "C"
