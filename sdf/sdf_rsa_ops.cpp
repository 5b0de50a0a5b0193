// sdf_rsa_ops.cpp - raw RSA (no padding): the public-key operation with a
// caller's or a device public key and the private-key operation with a
// caller's key (OpenSSL) or a device key (the firmware).
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_rsa.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_rsa_record.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sm2_ops.h"
#include "sdf/sdf_stats.h"

namespace {

// Runs raw RSA on one block, either through OpenSSL with a key record the caller passes or through
// the firmware with a device key. An operation first refuses bad arguments, then gets its key (an
// RSA object from the thread's cache or one built from the record, or an access code for a device
// key), computes into the caller's buffer and sets the output length only on success. The internal
// public-key call exports the device key and goes on as an external one. The exported functions
// wrap this work in a frame, and results of the operations pass through sdf_asym_exit.
constexpr uint32_t kMaxIndex = 256;
constexpr uint32_t kMinBuild = 1868;
constexpr uint32_t kDeviceModulus = 256;

// 1024 or 2048 bits.
bool BitsOk(uint32_t bits) { return ((bits - 1024u) & ~0x400u) == 0; }

// KeyCache: the OpenSSL object of the thread's last key record. Building
// one per call costs the Montgomery set-up of the modulus (and of the
// primes, and the blinding) every time: a large part of a public-key
// operation. The record's copy is compared in constant time; the object
// and the copy are released (cleared) when another key comes, in a forked
// child, and when the thread ends.
class KeyCache {
 public:
  KeyCache() = default;
  // A copy would hold the same RSA pointer, and both destructors would free it.
  KeyCache(const KeyCache &) = delete;
  KeyCache &operator=(const KeyCache &) = delete;
  ~KeyCache() { Drop(); }
  // A miss empties the cache at once, so the old key does not outlive the arrival of a new one.
  // The pointer returned still belongs to the cache: it is good until this thread looks up another
  // record or keeps one, and callers must not free it.
  RSA *Find(const void *rec, size_t len) {
    // The process and length tests come first, so the byte compare runs only over a copy of
    // exactly len bytes.
    if (rsa_ != nullptr && (pid_ != getpid() || len_ != len || CRYPTO_memcmp(rec_, rec, len) != 0)) Drop();
    return rsa_;
  }
  // Takes ownership of rsa. The record must fit rec_, and Drop has to run before the copy because
  // it wipes the whole buffer.
  void Keep(const void *rec, size_t len, RSA *rsa) {
    Drop();
    std::memcpy(rec_, rec, len);
    len_ = len;
    rsa_ = rsa;
    pid_ = getpid();
  }

 private:
  // Also runs on an empty cache, from the destructor or from Keep after a miss; RSA_free ignores a
  // null pointer.
  void Drop() {
    RSA_free(rsa_);  // clears the private numbers it owns
    rsa_ = nullptr;
    OPENSSL_cleanse(rec_, sizeof rec_);
    len_ = 0;
  }
  // Sized for the private record, the larger of the two kinds; len_ tells how many bytes are in
  // use.
  uint8_t rec_[sizeof(RSArefPrivateKey)];
  size_t len_ = 0;
  RSA *rsa_ = nullptr;
  // The process that built the object; it has meaning only while rsa_ is set.
  pid_t pid_ = 0;
};

// Being per thread, the caches need no lock. Public and private keys have one each, so a thread
// that alternates between the two operations does not evict its own keys.
thread_local KeyCache t_public;
thread_local KeyCache t_private;

// OpenSSL's error queue goes to the library's log, never to a standard
// stream of the application.
void LogOpensslErrors() {
  unsigned long e;
  char text[256];
  // ERR_get_error removes the entry it returns, so the loop empties the thread's queue and a later
  // failure does not log these errors again.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    QLX_LOG(QLX_LOG_ERR, "openssl: %s\n", text);
  }
}

// Reads a big-endian field of fixed size; leading zero bytes do not change the value, so a
// 1024-bit number in a 2048-bit field needs no trimming. An all-zero field gives a valid BIGNUM of
// value 0, not null. The caller owns the result.
BIGNUM *Num(const uint8_t *field, int len, const char *fail) {
  BIGNUM *b = BN_bin2bn(field, len, nullptr);
  if (b == nullptr) QLX_LOG(QLX_LOG_ERR, "%s\n", fail);
  return b;
}

// The order decides which code a call with several bad arguments gets: output pointers come first,
// with SDR_OUTARGERR. The key must be known non-null before its bits are read, and the bits must
// be an allowed value before the record check measures the numbers against them.
int PubChecks(const RSArefPublicKey *key, const uint8_t *in, uint32_t len, const uint8_t *out, const uint32_t *olen) {
  if (olen == nullptr) return sdf_refuse("puiOutputLength is null", SDR_OUTARGERR);
  if (out == nullptr) return sdf_refuse("pucDataOutput is null", SDR_OUTARGERR);
  if (len == 0) return sdf_refuse("uiInputLength is zero", SDR_INARGERR);
  if (key == nullptr || in == nullptr) return sdf_refuse("pucPublicKey or pucDEInput is null", SDR_INARGERR);
  // BitsOk masks bit 10 out of bits - 1024: 1024 gives 0 and 2048 gives 0x400, which the mask
  // removes. 1536 leaves 0x200, and 512 wraps round to a huge value, so both are refused.
  if (!BitsOk(key->bits)) return sdf_refuse("pucPublicKey bits only support 1024 or 2048", SDR_INARGERR);
  return sdf_rsa_public_record_check(key, "pucPublicKey");
}

// The public key's OpenSSL object: the thread's cached one, or a new one
// (kept); 0 or the failure's code.
int PublicKey(const RSArefPublicKey *key, RSA **out) {
  if ((*out = t_public.Find(key, sizeof *key)) != nullptr) return 0;
  BIGNUM *n = Num(key->m, RSAref_MAX_LEN, "rsa_n is error!");
  BIGNUM *e = n == nullptr ? nullptr : Num(key->e, RSAref_MAX_LEN, "rsa_e is error!");
  // e is null when either number failed, so this one test covers both; BN_free accepts the null n
  // of the first case.
  if (e == nullptr) {
    BN_free(n);
    return SDR_KEYERR;
  }
  RSA *rsa = RSA_new();
  if (rsa == nullptr) {
    BN_free(n);
    BN_free(e);
    return sdf_refuse("rsa is null!", SDR_UNKNOWERR);
  }
  // On success the RSA object owns n and e, and they must not be freed separately. On failure it
  // took neither, so all three are released here.
  if (int rc = RSA_set0_key(rsa, n, e, nullptr); rc != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_key failed with ret: %d\n", rc);
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return SDR_KEYERR;
  }
  // From here the cache owns the object; the caller gets a borrowed pointer.
  t_public.Keep(key, sizeof *key, rsa);
  *out = rsa;
  return 0;
}

// Arguments are checked before the session, so a bad argument is reported even when the handle is
// bad too. The session serves only as a permission to run; the computation does not use it.
int PublicOp(void *h, const RSArefPublicKey *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *olen) {
  if (int rc = PubChecks(key, in, len, out, olen); rc != 0) return rc;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  RSA *rsa = nullptr;
  if (int rc = PublicKey(key, &rsa); rc != 0) return rc;
  // Without padding OpenSSL wants the input exactly as long as the modulus and, as a number, below
  // it. With a 2048-bit modulus that is 256 bytes; 20 bytes make the call fail and end in
  // SDR_PKOPERR.
  const int ret = RSA_public_encrypt(static_cast<int>(len), in, out, rsa, RSA_NO_PADDING);
  if (ret < 0) {
    QLX_LOG(QLX_LOG_ERR, "RSA_public_encrypt failed with ret: %d\n", ret);
    LogOpensslErrors();
    return SDR_PKOPERR;
  }
  *olen = static_cast<uint32_t>(ret);  // OpenSSL writes the modulus length, zero-padded
  return 0;
}

// Keeps the order of PubChecks, for the same reasons. There is no session here: the entry points
// that have a handle check it before they come this far.
int PrivChecks(const RSArefPrivateKey *key, const uint8_t *in, uint32_t len, const uint8_t *out,
               const uint32_t *olen) {
  if (olen == nullptr) return sdf_refuse("puiOutputLength is null", SDR_OUTARGERR);
  if (out == nullptr) return sdf_refuse("pucDataOutput is null", SDR_OUTARGERR);
  if (len == 0) return sdf_refuse("uiInputLength is zero", SDR_INARGERR);
  if (key == nullptr || in == nullptr) return sdf_refuse("pucPublicKey or pucDEInput is null", SDR_INARGERR);
  if (!BitsOk(key->bits)) return sdf_refuse("pucPrivateKey bits only support 1024 or 2048", SDR_INARGERR);
  return sdf_rsa_private_record_check(key, "pucPrivateKey");
}

// The private key's numbers, in the order they are read; freed (cleared)
// unless handed to an RSA object.
struct PrivNums {
  // Indices 0 to 7 hold n, e, d, p, q, the coefficient, then the exponents for p and q. Assemble
  // depends on this order.
  BIGNUM *v[8] = {};
  ~PrivNums() {
    // BN_clear_free ignores null, so an entry set to null counts as handed over, and one never
    // read needs no special case.
    for (BIGNUM *b : v) BN_clear_free(b);
  }
  bool Read(const RSArefPrivateKey *k) {
    const struct {
      const uint8_t *f;
      int len;
      const char *fail;
    } fields[8] = {{k->m, RSAref_MAX_LEN, "rsa_n is null!"},       {k->e, RSAref_MAX_LEN, "rsa_e is null!"},
                   {k->d, RSAref_MAX_LEN, "rsa_d is null!"},       {k->prime[0], RSAref_MAX_PLEN, "rsa_p is null!"},
                   {k->prime[1], RSAref_MAX_PLEN, "rsa_q is null!"}, {k->coef, RSAref_MAX_PLEN, "rsa_iqmp is null!"},
                   {k->pexp[0], RSAref_MAX_PLEN, "rsa_dmp1 is null!"},
                   {k->pexp[1], RSAref_MAX_PLEN, "rsa_dmq1 is null!"}};
    // Stops at the first failure; the entries already read stay in v for the destructor to free.
    for (int i = 0; i < 8; ++i)
      if ((v[i] = Num(fields[i].f, fields[i].len, fields[i].fail)) == nullptr) return false;
    return true;
  }
};

// Ownership moves in three steps, and each group is set to null as soon as the RSA object has
// taken it. After a failure in the second step, for example, rsa owns n, e and d while k still
// owns the other five, so freeing both releases each number once.
int Assemble(RSA *rsa, PrivNums &k) {
  int rc = RSA_set0_key(rsa, k.v[0], k.v[1], k.v[2]);
  if (rc != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_key failed with ret: %d\n", rc);
    return SDR_KEYERR;
  }
  k.v[0] = k.v[1] = k.v[2] = nullptr;
  if ((rc = RSA_set0_factors(rsa, k.v[3], k.v[4])) != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_factors failed with ret: %d\n", rc);
    return SDR_KEYERR;
  }
  k.v[3] = k.v[4] = nullptr;
  // OpenSSL takes the two exponents before the coefficient, while v holds the coefficient first,
  // hence 6, 7, 5.
  if ((rc = RSA_set0_crt_params(rsa, k.v[6], k.v[7], k.v[5])) != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_crt_params failed with ret: %d\n", rc);
    return SDR_KEYERR;
  }
  k.v[5] = k.v[6] = k.v[7] = nullptr;
  return 0;
}

// The private key's OpenSSL object: the thread's cached one, or a new one
// (kept); 0 or the failure's code.
int PrivateKey(const RSArefPrivateKey *key, RSA **out) {
  if ((*out = t_private.Find(key, sizeof *key)) != nullptr) return 0;
  PrivNums k;
  if (!k.Read(key)) return SDR_KEYERR;
  RSA *rsa = RSA_new();
  if (rsa == nullptr) return sdf_refuse("rsa is null!", SDR_UNKNOWERR);
  if (int rc = Assemble(rsa, k); rc != 0) {
    // Frees the numbers already handed over; the destructor of k clears the rest on return.
    RSA_free(rsa);
    return rc;
  }
  t_private.Keep(key, sizeof *key, rsa);
  *out = rsa;
  return 0;
}

int PrivateOp(const RSArefPrivateKey *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *olen) {
  if (int rc = PrivChecks(key, in, len, out, olen); rc != 0) return rc;
  RSA *rsa = nullptr;
  if (int rc = PrivateKey(key, &rsa); rc != 0) return rc;
  // Input longer than the modulus, or a number not below it, makes OpenSSL fail. On success the
  // result is the modulus length, leading zeros included.
  const int ret = RSA_private_decrypt(static_cast<int>(len), in, out, rsa, RSA_NO_PADDING);
  if (ret < 0) {
    QLX_LOG(QLX_LOG_ERR, "RSA_private_decrypt failed with ret: %d\n", ret);
    LogOpensslErrors();
    return SDR_SKOPERR;
  }
  *olen = static_cast<uint32_t>(ret);
  return 0;
}

// The algorithm is judged before the pointers, so an unsupported one gives SDR_ALGNOTSUPPORT
// whatever else is wrong.
int DeviceChecks(uint32_t alg, uint32_t index, const uint8_t *in, uint32_t len, const uint8_t *out,
                 const uint32_t *olen) {
  if (alg != SGD_RSA_SIGN && alg != SGD_RSA_ENC) {
    QLX_LOG(QLX_LOG_ERR, "only support SGD_RSA_SIGN (0x%x) or SGD_RSA_ENC (0x%x)\n", SGD_RSA_SIGN, SGD_RSA_ENC);
    return SDR_ALGNOTSUPPORT;
  }
  if (olen == nullptr) return sdf_refuse("puiOutputLength is null", SDR_OUTARGERR);
  if (out == nullptr) return sdf_refuse("pucDataOutput is null", SDR_OUTARGERR);
  if (len == 0) return sdf_refuse("uiInputLength is zero", SDR_INARGERR);
  if (in == nullptr) return sdf_refuse("pucDataInput is null", SDR_INARGERR);
  // The limit itself is accepted: 256 passes, 257 is refused.
  if (index > kMaxIndex) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d invalid, RSA MAX INDEX %d\n", static_cast<int>(index),
            static_cast<int>(kMaxIndex));
    return SDR_INARGERR;
  }
  return 0;
}

// The steps go from cheap to costly: arguments, session, firmware version, the key's access code,
// and only then the request to the firmware.
int DeviceOp(void *h, uint32_t index, uint32_t alg, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *olen) {
  if (int rc = DeviceChecks(alg, index, in, len, out, olen); rc != 0) return rc;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  if (sdf_fw_version() < kMinBuild) {
    QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
    return SDR_NOTSUPPORT;
  }
  // The algorithm picks between two key types at the same index, so both the access code and the
  // key id below must use this one type.
  const uint32_t type = alg == SGD_RSA_SIGN ? ZOR_KT_ISK_RSA_2048_SIGN : ZOR_KT_ISK_RSA_2048_ENCRYPT;
  const uint8_t *code = get_key_authcode(s, index, type);
  if (code == nullptr) return sdf_refuse("uiKeyIndex Permission denied", SDR_PARDENY);
  zor_rsa_decrypt_req req;
  // Fields not set below reach the firmware as zero.
  std::memset(&req, 0, sizeof req);
  req.key = ZOR_KEY_ID(type, index);
  req.padding = RSA_NO_PADDING;
  (void)fill_auth_info(&req.auth, code);
  req.src = in;
  req.src_len = len;
  req.dest = out;
  // Holds the room in the output buffer on the way in and is read back as the result's length, so
  // the caller's buffer must take 256 bytes.
  req.dest_len = kDeviceModulus;
  const int rc = zor_rsa_decrypt_batch(&req, 1);
  // Wiped before the result is looked at, so the access code leaves the stack on both paths.
  OPENSSL_cleanse(&req.auth, sizeof req.auth);
  // rc is the outcome of the batch and status that of its single request; either one can report
  // the failure.
  if (rc != 0 || req.status != 0) {
    sdf_log_batch_failure("zor_rsa_decrypt_batch", rc, req.status);
    return sdf_batch_result(rc, req.status);
  }
  *olen = req.dest_len;
  return 0;
}

}  // namespace

// Has no session parameter, so callers check the handle themselves. The result is passed on under
// the name of the standard entry point, also when the _OLD variant made the call.
int sdf_external_prikey_op_rsa(const RSArefPrivateKey *pucPrivateKey, const uint8_t *pucDataInput,
                               uint32_t uiInputLength, uint8_t *pucDataOutput, uint32_t *puiOutputLength) {
  return sdf::Run("SDF_ExternalPrivateKeyOperation_RSA", [&](sdf::Frame &) {
    const int rc = PrivateOp(pucPrivateKey, pucDataInput, uiInputLength, pucDataOutput, puiOutputLength);
    return sdf_asym_exit("SDF_ExternalPrivateKeyOperation_RSA", SDF_QLM_CLASS_RSA, 5, rc);
  });
}

extern "C" {

int SDF_ExternalPublicKeyOperation_RSA(void *hSessionHandle, RSArefPublicKey *pucPublicKey, uint8_t *pucDataInput,
                                       uint32_t uiInputLength, uint8_t *pucDataOutput, uint32_t *puiOutputLength) {
  return SDF_FRAME_RUN({
    const int rc =
        PublicOp(hSessionHandle, pucPublicKey, pucDataInput, uiInputLength, pucDataOutput, puiOutputLength);
    return sdf_asym_exit(__func__, SDF_QLM_CLASS_RSA, 4, rc);
  });
}

int SDF_InternalPublicKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucDataInput,
                                       uint32_t uiInputLength, uint8_t *pucDataOutput, uint32_t *puiOutputLength) {
  // The nested call does its own checks and reports its own result, so only an export failure ends
  // here, without sdf_asym_exit.
  return SDF_FRAME_RUN({
    RSArefPublicKey key;
    if (int rc = SDF_ExportSignPublicKey_RSA(hSessionHandle, uiKeyIndex, &key); rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "key export failed with ret: %d\n", rc);
      return rc;
    }
    return SDF_ExternalPublicKeyOperation_RSA(hSessionHandle, &key, pucDataInput, uiInputLength, pucDataOutput,
                                              puiOutputLength);
  });
}

int SDF_ExternalPrivateKeyOperation_RSA(void *hSessionHandle, RSArefPrivateKey *pucPrivateKey, uint8_t *pucDataInput,
                                        uint32_t uiInputLength, uint8_t *pucDataOutput, uint32_t *puiOutputLength) {
  // The helper calls sdf_asym_exit for its own result; the session failure needs its own call
  // because it returns before the helper runs.
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0)
      return sdf_asym_exit(__func__, SDF_QLM_CLASS_RSA, 5, rc);
    return sdf_external_prikey_op_rsa(pucPrivateKey, pucDataInput, uiInputLength, pucDataOutput, puiOutputLength);
  });
}

int SDF_ExternalPrivateKeyOperation_RSA_OLD(void *hSessionHandle, RSArefPrivateKey *pucPrivateKey,
                                            uint8_t *pucDataInput, uint32_t uiInputLength, uint8_t *pucDataOutput,
                                            uint32_t *puiOutputLength) {
  return sdf::Run(__func__, [&](sdf::Frame &) {
    sdf_session_handle *s = nullptr;
    // Returns the bare session code, without the sdf_asym_exit that the function above applies.
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return sdf_external_prikey_op_rsa(pucPrivateKey, pucDataInput, uiInputLength, pucDataOutput, puiOutputLength);
  });
}

int VQSDF_InternalPrivateKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID,
                                          uint8_t *pucDataInput, uint32_t uiInputLength, uint8_t *pucDataOutput,
                                          uint32_t *puiOutputLength) {
  return SDF_FRAME_RUN({
    const int rc =
        DeviceOp(hSessionHandle, uiKeyIndex, uiAlgID, pucDataInput, uiInputLength, pucDataOutput, puiOutputLength);
    return sdf_asym_exit(__func__, SDF_QLM_CLASS_RSA, 5, rc);
  });
}

int SDF_InternalPrivateKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucDataInput,
                                        uint32_t uiInputLength, uint8_t *pucDataOutput, uint32_t *puiOutputLength) {
  // Fixes the algorithm to SGD_RSA_SIGN, so this call reaches signing keys only; the encryption
  // key at an index needs the function above with SGD_RSA_ENC.
  return sdf::Run(__func__, [&](sdf::Frame &) {
    return VQSDF_InternalPrivateKeyOperation_RSA(hSessionHandle, uiKeyIndex, SGD_RSA_SIGN, pucDataInput,
                                                 uiInputLength, pucDataOutput, puiOutputLength);
  });
}

}  // extern "C"
