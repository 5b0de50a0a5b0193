// zor_rsa.cpp - RSA batches of firmware keys: signatures (0x110B), the
// private-key operation (0x110D), one command per request, each a 28-byte
// head, a request area and an input and an output area; and public-key
// export (0x1111) in the direct form. The message is hashed and encoded
// here (OpenSSL libcrypto), so only a modulus-sized block reaches the
// firmware; for X9.31 the digest goes with its hash identifier and the
// firmware pads.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_zor_rsa.h"

using namespace qlx::zor;

namespace {

// A location is 12 bytes, an 8-byte address and a 4-byte length. The sign and decrypt entries end
// with two of them, input then output: at 52 and 64 of the 76 bytes, at 48 and 60 of the 72.
// SendOne relies on that placement.
constexpr uint32_t kHead = 28, kAlign = ZOR_BATCH_ALIGN, kSignEntry = 76, kDecEntry = 72, kPubEntry = 1036;
constexpr uint32_t kDecOut = 512, kLegacyParam = 4096;
constexpr HeadPair kSignPair{16, kAlign, "\t&req_location  : 0x%p, req_location  : 0x%lx, req_len   : 0x%x\n", kSignEntry};
constexpr HeadPair kDecPair{16, kAlign, "\t&req_location  : 0x%p, req_location  : 0x%lx, req_len   : 0x%x\n", kDecEntry};

// ModulusLen: the modulus bytes of a signing key's type, 0 for others.
uint32_t ModulusLen(uint32_t key) {
  // Bits divided by 8, so a 2048-bit type gives 256. SignChecks takes 0 as an unsupported key
  // type.
  switch (key >> 24) {
    case ZOR_KT_ISK_RSA_2048_SIGN: case ZOR_KT_ISK_RSA_2048_ENCRYPT: case ZOR_KT_APP_RSA_2048: return 256;
    case ZOR_KT_APP_RSA_1024: return 128;
    case ZOR_KT_APP_RSA_4096: return 512;
    default: return 0;
  }
}

// A null result means an unknown hash, which SignOne turns into -12.
const EVP_MD *DigestOf(uint32_t hash_alg) {
  switch (hash_alg) {
    case ZOR_RSA_HASH_SHA1: return EVP_sha1();
    case ZOR_RSA_HASH_SHA256: return EVP_sha256();
    case ZOR_RSA_HASH_SHA224: return EVP_sha224();
    case ZOR_RSA_HASH_SHA384: return EVP_sha384();
    case ZOR_RSA_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Lets the many early returns of Pss and SignOne release the digest context without a cleanup path
// of their own.
struct MdCtxFree {
  void operator()(EVP_MD_CTX *x) const { EVP_MD_CTX_free(x); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Pkcs1: EMSA-PKCS1-v1_5 of |dg| into |em| (|em_len| bytes); 0, -11, -12.
int Pkcs1(const char *fn, const EVP_MD *md, const uint8_t *dg, uint32_t hlen, uint8_t *em, uint32_t em_len) {
  // The object comes from OpenSSL's built-in table, so it is not freed here.
  ASN1_OBJECT *obj = OBJ_nid2obj(EVP_MD_type(md));
  if (obj == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "unknown algorithm type\n");
    return -12;
  }
  X509_SIG *sig = X509_SIG_new();
  X509_ALGOR *alg = nullptr;
  ASN1_OCTET_STRING *os = nullptr;
  // If the allocation failed, |alg| and |os| stay null; the test of |sig| below keeps them from
  // being used.
  if (sig != nullptr) X509_SIG_getm(sig, &alg, &os);
  // A null |der| makes i2d_X509_SIG allocate the output, which is why it is released with
  // OPENSSL_free. |n| stays -1 when a step before the encoding fails.
  uint8_t *der = nullptr;
  int n = -1;
  if (sig != nullptr && X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr) == 1 &&
      ASN1_OCTET_STRING_set(os, dg, static_cast<int>(hlen)) == 1)
    n = i2d_X509_SIG(sig, &der);
  X509_SIG_free(sig);
  if (n <= 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "i2d_X509_SIG failed\n");
    return -11;
  }
  // The block is 00 01, FF bytes, 00 and the DER. For SHA-256 and a 256-byte modulus the DER is 51
  // bytes, which leaves 202 FF bytes.
  const int ok = RSA_padding_add_PKCS1_type_1(em, static_cast<int>(em_len), der, n);
  OPENSSL_free(der);
  if (ok != 1) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] RSA_padding_add_PKCS1_type_1 failed\n", 0);
    return -11;
  }
  return 0;
}

// Pss: EMSA-PSS of |dg| with MGF1 over |md| into |em| (whole bytes, so
// only the top bit of the first byte is cleared); 0 or -11.
int Pss(const char *fn, const EVP_MD *md, const uint8_t *dg, uint32_t hlen, int32_t salt_len, uint8_t *em,
        uint32_t em_len) {
  // The arithmetic is in 64 bits so that a huge salt_len cannot wrap past the bound below. The
  // maximum for SHA-256 in 256 bytes is 256 - 32 - 2 = 222. A negative length that is neither of
  // the two constants fails the s >= 0 test.
  int64_t s = salt_len == ZOR_RSA_SALT_DIGEST ? hlen : salt_len == ZOR_RSA_SALT_MAX ? int64_t{em_len} - hlen - 2 : salt_len;
  // Room enough for the longest salt that passes the check: a 512-byte block with SHA-1 leaves 512
  // - 20 - 2 = 490.
  uint8_t salt[512];
  bool ok = salt_len >= ZOR_RSA_SALT_MAX && s >= 0 && int64_t{hlen} + s + 2 <= em_len;
  const uint32_t sl = ok ? static_cast<uint32_t>(s) : 0;
  ok = ok && (sl == 0 || RAND_bytes(salt, static_cast<int>(sl)) == 1);
  if (ok) {
    static const uint8_t zeros[8] = {};
    MdCtx x(EVP_MD_CTX_new());
    // The hash is written straight to its final place, just before the trailer byte. With 256
    // bytes, SHA-256 and a 32-byte salt it takes 223 to 254, and the mask fills 0 to 222.
    uint8_t *h = em + em_len - hlen - 1;
    unsigned hn = 0;
    // The hash covers eight zero bytes, the digest and the salt, in that order. PKCS1_MGF1 returns
    // 0 on success, unlike the EVP calls, which return 1.
    ok = x && EVP_DigestInit_ex(x.get(), md, nullptr) == 1 && EVP_DigestUpdate(x.get(), zeros, 8) == 1 &&
         EVP_DigestUpdate(x.get(), dg, hlen) == 1 && (sl == 0 || EVP_DigestUpdate(x.get(), salt, sl) == 1) &&
         EVP_DigestFinal_ex(x.get(), h, &hn) == 1 &&
         PKCS1_MGF1(em, em_len - hlen - 1, h, static_cast<long>(hlen), md) == 0;
    if (ok) {
      const uint32_t one = em_len - sl - hlen - 2;
      // |em| already holds the mask, so the data block is XORed into it, and its leading zero
      // bytes need no work. In the example above the 0x01 falls at 190 and the salt at 191 to 222.
      em[one] ^= 0x01;
      for (uint32_t i = 0; i < sl; ++i) em[one + 1 + i] ^= salt[i];
      // Clearing the top bit keeps the block, read as a number, below a modulus whose top bit is
      // set.
      em[0] &= 0x7F;
      em[em_len - 1] = 0xBC;
    }
  }
  // Runs on success and failure alike, so the salt does not stay on the stack.
  OPENSSL_cleanse(salt, sizeof salt);
  if (ok) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] RSA_padding_add_PKCS1_PSS_mgf1 failed\n", 0);
  return -11;
}

// SignChecks: the request's pointers, lengths and key type; 0 and the
// modulus length in |mod|, or the refusal (logged).
int SignChecks(const char *fn, const zor_rsa_sign_req &q, uint32_t *mod) {
  // The chain stops at the first refusal, so |mod| is written only once the pointers and lengths
  // have passed, and the size test after it can rely on it.
  const char *msg = q.src == nullptr ? "src is null pointer"
                    : q.src_len == 0 ? "src len is zero"
                    : q.sign_data == nullptr ? "sign data is null pointer"
                    : q.sign_data_len == 0 ? "sign data len is zero"
                    : (*mod = ModulusLen(q.key)) == 0 ? "rsa key type is unsupported"
                    : q.sign_data_len < *mod ? "sign data len is too small"
                                             : nullptr;
  if (msg == nullptr) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] %s\n", 0, msg);
  // The return code is picked by words in the message, so rewording a message can change the code:
  // null gives -2, zero -13, unsupported -14, and the remaining one, too small, -5.
  if (strstr(msg, "null") != nullptr) return -2;
  if (strstr(msg, "zero") != nullptr) return -13;
  return strstr(msg, "unsupported") != nullptr ? -14 : -5;
}

// Encode: the input block by |padding|: the encoded message (firmware
// padding 3, *in_len the modulus length) or the X9.31 digest and hash
// identifier (padding 5, *in_len hLen + 1).
int Encode(const char *fn, const zor_rsa_sign_req &q, const EVP_MD *md, const uint8_t *dg, uint32_t hlen,
           uint8_t *in, uint32_t mod, uint32_t *fw_padding, uint32_t *in_len) {
  *fw_padding = ZOR_RSA_NO_PADDING;
  *in_len = mod;
  switch (q.padding) {
    case ZOR_RSA_PKCS1: return Pkcs1(fn, md, dg, hlen, in, mod);
    case ZOR_RSA_PSS: return Pss(fn, md, dg, hlen, q.salt_len, in, mod);
    case ZOR_RSA_X931: {
      // X9.31 has no identifier for SHA-224, so that hash is refused here although DigestOf
      // accepts it.
      const int id = RSA_X931_hash_id(EVP_MD_type(md));
      if (id <= 0) {
        ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] invalid hash algorithm in rsa x931 padding mode\n", 0);
        return -12;
      }
      // For SHA-256 this is 32 digest bytes and one identifier byte, so *in_len becomes 33. The
      // longest case, 65 bytes, still fits the smallest modulus of 128.
      memcpy(in, dg, hlen);
      in[hlen] = static_cast<uint8_t>(id);
      *fw_padding = ZOR_RSA_X931;
      *in_len = hlen + 1;
      return 0;
    }
    // Refused as a caller's choice, although the same constant goes to the firmware for blocks
    // already encoded above.
    case ZOR_RSA_NO_PADDING:
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] no padding is invalid\n", 0);
      return -12;
    default:
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] unsupported rsa padding\n", 0);
      return -12;
  }
}

// Hash: the digest of the message; 0 or -12 (logged).
int Hash(const char *fn, EVP_MD_CTX *x, const EVP_MD *md, const zor_rsa_sign_req &q, uint8_t *dg, uint32_t *hlen) {
  unsigned n = 0;
  // Each step runs only if the one before it succeeded, and the name of the failed one goes to the
  // log.
  const char *step = EVP_DigestInit_ex(x, md, nullptr) != 1          ? "EVP_DigestInit_ex"
                     : EVP_DigestUpdate(x, q.src, q.src_len) != 1    ? "EVP_DigestUpdate"
                     : EVP_DigestFinal_ex(x, dg, &n) != 1            ? "EVP_DigestFinal_ex"
                                                                     : nullptr;
  if (step != nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] %s failed\n", 0, step);
    return -12;
  }
  *hlen = n;
  return 0;
}

// SendOne: the guest map entries of the request area's two locations
// (the last two fields of the entry) and the dispatch, which the caller
// reports.
int SendOne(ZorCmd &c, const HeadPair &pair, uint32_t entry, uint32_t in_len, uint32_t out_len) {
  const uint64_t apa = Get64(c.buf() + 16);
  // The two locations take the last 24 bytes of the entry: 76 - 24 = 52 when signing, 72 - 24 = 48
  // when decrypting. The output location follows 12 bytes later.
  const uint32_t in_at = entry - 24;
  // The 2 is the number of MapFill calls in the callback, so the two must change together.
  return Send(c, &pair, 1, true, 2, [&](ZorCmd &m) {
    const int e = m.MapFill(apa, entry, in_at, in_len, kAlign);
    return e != 0 ? e : m.MapFill(apa, entry, in_at + 12, out_len, kAlign);
  });
}

int SignOne(zor_rsa_sign_req *q) {
  const char *fn = "zor_rsa_sign_batch";
  ZorCmd c(fn);
  // Each area is counted with 32 bytes of alignment room: 108 is 32 + 76 for the entry, and each
  // 544 is 32 + 512 for a block of the largest modulus. The total is 1224.
  const uint64_t param = cmd_is_offset_mode() != 0 ? kHead + 108 + 544 + 544 : kLegacyParam;
  int rc = c.Alloc(param, ZOR_SUB_RSA_SIGN_BATCH, kHead, 0x120, ZOR_CMD_ALIGN);
  if (rc != 0) return rc;
  Put32(c.buf() + 12, 1);
  uint8_t *e = c.Sub(kSignEntry, kAlign, "x2p_re malloc failed");
  if (e == nullptr) return -10;
  MdCtx x(EVP_MD_CTX_new());
  if (!x) {
    ZOR_LOG(fn, QLX_LOG_ERR, "EVP_MD_CTX_new failed\n");
    return -2;
  }
  uint32_t mod = 0;
  // The checks must come before the sub-buffers below, which are sized by |mod|.
  if ((rc = SignChecks(fn, *q, &mod)) != 0) return rc;
  Put32(e, 0);
  Put32(e + 4, q->key);
  // The area is a full modulus long even for X9.31, where fewer bytes are used; the location
  // written later carries the real |in_len|.
  uint8_t *in = c.Sub(mod, kAlign, "reqs[0] digest data malloc failed");
  if (in == nullptr) return -10;
  const EVP_MD *md = DigestOf(q->hash_alg);
  if (md == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] hash algorithm is unsupported\n", 0);
    return -12;
  }
  uint8_t dg[EVP_MAX_MD_SIZE];
  uint32_t hlen = 0, fw_padding = 0, in_len = 0;
  if ((rc = Hash(fn, x.get(), md, *q, dg, &hlen)) != 0) return rc;
  if ((rc = Encode(fn, *q, md, dg, hlen, in, mod, &fw_padding, &in_len)) != 0) return rc;
  Put32(e + 12, fw_padding);
  memcpy(e + 16, &q->auth, sizeof q->auth);
  uint8_t *out = c.Sub(mod, kAlign, "reqs[0] sign data malloc failed");
  if (out == nullptr) return -10;
  PutLoc(e + 52, c.Loc(in), in_len);
  PutLoc(e + 64, c.Loc(out), mod);
  PutLoc(c.buf() + 16, c.Loc(e), kSignEntry);
  rc = SendOne(c, kSignPair, kSignEntry, in_len, mod);
  // Read back even when the dispatch returned an error, but only if the command was sent, since
  // otherwise the entry still holds the 0 written above.
  if (c.sent()) q->status = static_cast<int32_t>(Get32(e));
  // A firmware refusal with a successful dispatch returns 0, so callers have to look at the status
  // as well.
  if (rc != 0 || q->status != 0) return rc;
  // Offset 72 is the length field of the output location at 64, read again after the dispatch as
  // the signature length.
  const uint32_t n = Get32(e + 72);
  if (n > mod) {  // more than the output area holds
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] signature length %u is beyond the modulus length\n", 0, n);
    q->status = ZOR_ERR_BEYOND_BOUNDARY;
    return 0;
  }
  // The copy fits the caller's buffer because n <= mod here and SignChecks required sign_data_len
  // to be at least |mod|.
  q->sign_data_len = n;
  qlx_dma_memcpy(q->sign_data, out, n);
  return 0;
}

int DecryptOne(zor_rsa_decrypt_req *q) {
  const char *fn = "zor_rsa_decrypt_batch";
  ZorCmd c(fn);
  // Summed in 64 bits: a src_len near 4 GiB must not wrap below the buffer
  // the input area needs (the command then exceeds one DMA block: -10).
  const uint64_t param = cmd_is_offset_mode() != 0 ? uint64_t{q->src_len} + 708 : kLegacyParam;
  // The 708 is the 28-byte head, 32 + 72 for the entry, 32 of alignment for the input and 32 + 512
  // for the output. A 256-byte input thus asks for 964 bytes.
  int rc = c.Alloc(param, ZOR_SUB_RSA_DECRYPT_BATCH, kHead, 0x120, ZOR_CMD_ALIGN);
  if (rc != 0) return rc;
  Put32(c.buf() + 12, 1);
  uint8_t *e = c.Sub(kDecEntry, kAlign, "x2p_re malloc failed");
  if (e == nullptr) return -10;
  const char *msg = q->src == nullptr ? "src is null pointer"
                    : q->src_len == 0 ? "src len is zero"
                    : q->dest == nullptr ? "dest is null pointer"
                                         : nullptr;
  if (msg != nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] %s\n", 0, msg);
    // A null src gives -2 even if its length is also zero; -13 is left for a present src with no
    // bytes.
    return q->src_len == 0 && q->src != nullptr ? -13 : -2;
  }
  Put32(e, 0);
  Put32(e + 4, q->key);
  // Unlike signing, the caller's padding goes to the firmware as it is, and no padding is removed
  // on this side.
  Put32(e + 8, q->padding);
  memcpy(e + 12, &q->auth, sizeof q->auth);
  uint8_t *in = c.Sub(q->src_len, kAlign, "re src data malloc failed");
  if (in == nullptr) return -10;
  qlx_dma_memcpy(in, q->src, q->src_len);
  // 512 bytes is the modulus of a 4096-bit key, used whatever the key type, so the type is not
  // checked here.
  uint8_t *out = c.Sub(kDecOut, kAlign, "re dest malloc failed");
  if (out == nullptr) return -10;
  PutLoc(e + 48, c.Loc(in), q->src_len);
  PutLoc(e + 60, c.Loc(out), kDecOut);
  PutLoc(c.buf() + 16, c.Loc(e), kDecEntry);
  rc = SendOne(c, kDecPair, kDecEntry, q->src_len, kDecOut);
  if (c.sent()) q->status = static_cast<int32_t>(Get32(e));
  if (rc != 0 || q->status != 0) return rc;
  // Offset 68 is the length field of the output location at 60. It is checked against the area
  // first and against the caller's buffer second, before anything is copied.
  const uint32_t n = Get32(e + 68);
  if (n > kDecOut) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] result length %u is beyond its buffer\n", 0, n);
    q->status = ZOR_ERR_BEYOND_BOUNDARY;
    return 0;
  }
  // The result length is known only after the operation, so a short buffer is found this late. The
  // call then returns -5 with status 0 and dest_len unchanged.
  if (q->dest_len < n) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d] dest data len is too small\n", 0);
    return -5;
  }
  q->dest_len = n;
  qlx_dma_memcpy(q->dest, out, n);
  return 0;
}

}  // namespace

extern "C" int zor_rsa_sign_batch(zor_rsa_sign_req *reqs, uint32_t num) {
  const int r = zor_batch_check(__func__, reqs, num);
  return r != 0 ? r : OnePerCommand(reqs, num, SignOne);
}

extern "C" int zor_rsa_decrypt_batch(zor_rsa_decrypt_req *reqs, uint32_t num) {
  const int r = zor_batch_check(__func__, reqs, num);
  return r != 0 ? r : OnePerCommand(reqs, num, DecryptOne);
}

extern "C" int zor_rsa_pubkey_export_batch(zor_rsa_pubkey_export_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  // All pointers are checked before the command is allocated, so one null rsa_pub refuses the
  // whole batch with nothing sent.
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if (reqs[i].rsa_pub == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].rsa_pub is null\n", i);
      return -2;
    }
  }
  ZorCmd c(fn);
  if ((r = DirectAlloc(c, ZOR_SUB_RSA_PUBKEY_EXPORT_BATCH, num, kPubEntry)) != 0) return r;
  for (uint32_t i = 0; i < num; ++i) Put32(DirectEntry(c, i, kPubEntry) + 4, reqs[i].key);
  r = DirectSend(c);
  // Only a negative result stops here; a positive one still has its entries copied back and is
  // returned at the end.
  if (r < 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = DirectEntry(c, i, kPubEntry);
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status != 0) continue;
    memcpy(reqs[i].rsa_pub, e + 8, sizeof(zor_rsa_pubkey));
    // The type comes from the key word in the command entry, not from the request. For types other
    // than the three below, |bits| stays as copied from the entry.
    const uint32_t t = Get32(e + 4) >> 24;
    if (t == ZOR_KT_APP_RSA_1024) reqs[i].rsa_pub->bits = 1024;
    else if (t == ZOR_KT_APP_RSA_2048) reqs[i].rsa_pub->bits = 2048;
    else if (t == ZOR_KT_APP_RSA_4096) reqs[i].rsa_pub->bits = 4096;
  }
  return r;
}
