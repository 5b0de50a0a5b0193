// sm4_cis_modes.cpp - single-stream SM4 modes over the instruction kernels
// (qlx_cis_sm4_*). Stream state (iv, key->rem) is kept exactly as by the
// vector modes, so one stream may alternate between the two.
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "soft/sm4/internal.h"

using namespace qlx::sm4;

namespace {

int whole_only(const char *fn, uint32_t len) {
  if (len % 16 != 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "inl = %u, invalid.\n", len);
    return -22;
  }
  return 0;
}

// Pending keystream bytes of CFB/OFB; |cfb| 1 encrypt, 2 decrypt, 0 OFB.
size_t pending(sm4_key_t *key, uint8_t *&out, const uint8_t *&in, uint8_t *iv, size_t len, int cfb) {
  size_t k = len < key->rem ? len : key->rem;
  size_t base = 16 - key->rem;
  for (size_t i = 0; i < k; ++i) {
    uint8_t c = in[i];
    out[i] = c ^ iv[base + i];
    if (cfb == 1) iv[base + i] = out[i];
    if (cfb == 2) iv[base + i] = c;
  }
  key->rem = static_cast<uint8_t>(key->rem - k);
  out += k, in += k;
  return len - k;
}

int cfb(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len, bool enc, const char *fn) {
  if (len == 0) return 0;
  if (rem_invalid(key, fn, __LINE__)) return -22;
  size_t l = len;
  if (key->rem > 0) {
    l = pending(key, out, in, iv, l, enc ? 1 : 2);
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  if (enc)
    _qlx_sm4_cfb_encrypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  else
    _qlx_sm4_cfb_decrypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  size_t n = l - whole;
  if (n == 0) return 0;
  in += whole, out += whole;
  _qlx_sm4_ecb_crypt_asm(key->rkey_enc, iv, iv, 16);
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    out[i] = c ^ iv[i];
    iv[i] = enc ? out[i] : c;
  }
  key->rem = static_cast<uint8_t>(16 - n);
  return 0;
}

int xts(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len, bool enc, const char *fn) {
  if (key == nullptr || out == nullptr || in == nullptr || iv == nullptr || len < 16) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "parameter is invalid.\n");
    return -22;
  }
  sm4_key_t k2;
  memset(&k2, 0, sizeof(k2));
  if (qlx_cis_sm4_set_key(&k2, key->key2) != 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "qlx_cis_sm4_set_key failed.\n");
    return -22;
  }
  alignas(16) uint8_t t[16], pp[16], cc[16];
  qlx_cis_sm4_encrypt(iv, t, k2.rkey_enc);
  const uint32_t *rk = enc ? key->rkey_enc : key->rkey_dec;
  size_t b = len % 16;
  size_t whole = enc ? (len - b) : (b ? len - b - 16 : len);
  _qlx_sm4_xts_crypt_asm(rk, in, out, t, static_cast<int64_t>(whole));
  in += whole, out += whole;
  if (b > 0) xts_steal([](const uint32_t *k, uint8_t *io) { qlx_cis_sm4_encrypt(io, io, k); }, rk, out, in, t, b, enc, pp, cc);
  OPENSSL_cleanse(&k2, sizeof(k2));
  OPENSSL_cleanse(pp, sizeof(pp));
  OPENSSL_cleanse(cc, sizeof(cc));
  return 0;
}

}  // namespace

extern "C" {

int qlx_cis_sm4_ecb_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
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
  if (key->rem > 0) {
    uint8_t c[16];
    memcpy(c, iv, 16);
    ctr_dec(c);
    _sm4_qlx_round_asm(key->rkey_enc, c, ks);
    size_t pos = key->rem;
    while (pos < 16 && l > 0) {
      *out++ = *in++ ^ ks[pos++];
      --l;
    }
    key->rem = static_cast<uint8_t>(pos % 16);
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  _qlx_sm4_ctr_crypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  in += whole, out += whole, l -= whole;
  key->rem = static_cast<uint8_t>(l);
  if (l > 0) {
    _sm4_qlx_round_asm(key->rkey_enc, iv, ks);
    ctr_add(iv, 1);
    for (size_t i = 0; i < l; ++i) out[i] = in[i] ^ ks[i];
  }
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
    l = pending(key, out, in, iv, l, 0);
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  _qlx_sm4_ofb_crypt_asm(key->rkey_enc, in, out, iv, static_cast<int64_t>(whole));
  size_t n = l - whole;
  if (n == 0) return 0;
  alignas(16) uint8_t blk[16] = {0};
  memcpy(blk, in + whole, n);
  _qlx_sm4_ofb_crypt_asm(key->rkey_enc, blk, blk, iv, 16);
  memcpy(out + whole, blk, n);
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
