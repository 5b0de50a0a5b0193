// SM2 through OpenSSL: the Z and message digests, signing and verification
// (engine or software), the sign-and-verify pairings, public-key
// derivation, encryption and decryption.
#include "tools/test_util/sm_ops.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "tools/test_util/accel.h"
#include "tools/test_util/harness_log.h"
#include "tools/test_util/testutil.h"

namespace {

// Mode 1 makes e's key methods OpenSSL's defaults; any other mode removes
// them. The engine handle for the key context: e in mode 1, else none, so
// that the software side is OpenSSL's own.
ENGINE *SelectPkeyMethods(int mode) {
  // Without an engine handle both modes end up with a null engine and nothing is registered or
  // removed, so mode 1 then runs on OpenSSL's default methods too.
  if (e == nullptr) return nullptr;
  if (mode == 1) {
    ENGINE_register_pkey_meths(e);
    return e;
  }
  // Returning null is not enough to keep the engine out: a key context made with no engine asks
  // OpenSSL for the registered default of that key type, so a registration left by an earlier mode
  // 1 call has to be removed first.
  ENGINE_unregister_pkey_meths(e);
  return nullptr;
}

bool HashField(EVP_MD_CTX *ctx, const BIGNUM *v, unsigned char *buf, int len) {
  // BN_bn2binpad pads on the left to the full field width, so a value with leading zero bytes
  // still contributes len bytes; the value 5 with len 32 is hashed as 31 zero bytes and 05.
  // Hashing the minimal form would change Z for such coordinates.
  return BN_bn2binpad(v, buf, len) == len && EVP_DigestUpdate(ctx, buf, static_cast<size_t>(len)) == 1;
}

// A key on the SM2 curve (no key material yet); NULL on failure.
EC_KEY *Sm2Key() {
  EC_KEY *k = EC_KEY_new_by_curve_name(NID_sm2);
  return k;
}

// Wraps |ec| in an EVP_PKEY (a reference of its own).
EVP_PKEY *Wrap(EC_KEY *ec, const char *new_fail, const char *set_fail) {
  EVP_PKEY *p = EVP_PKEY_new();
  if (p == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s", new_fail);
    return nullptr;
  }
  if (EVP_PKEY_set1_EC_KEY(p, ec) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s", set_fail);
    // The caller sees only null after this failure and has no handle to release, so the half-built
    // key is freed here. On success the caller still owns its own reference to ec and frees both.
    EVP_PKEY_free(p);
    return nullptr;
  }
  return p;
}

}  // namespace

// Builds Z in one SM3 pass over the id's bit length, the id, the curve coefficients a and b, the
// generator and the public point. The curve values come from the key's own group, so the key needs
// both a group and a public point before this call.
extern "C" int TEST_sm2_compute_z_digest(uint8_t *out, const EVP_MD *digest, const uint8_t *id, size_t id_len,
                                         const EC_KEY *key) {
  (void)digest;
  // A null id is accepted only with length 0. The upper bound keeps the bit length inside the
  // two-byte prefix below: 8190 * 8 = 65520, which is 0xFFF0.
  if (out == nullptr || key == nullptr || (id == nullptr && id_len != 0) || id_len > SM2_MAX_ID_LENGTH) return 0;
  const EC_GROUP *g = EC_KEY_get0_group(key);
  const EC_POINT *pub = EC_KEY_get0_public_key(key);
  if (g == nullptr || pub == nullptr) return 0;
  BN_CTX *bn = BN_CTX_new();
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char *buf = nullptr;
  int ok = 0;
  if (bn != nullptr && ctx != nullptr) {
    BN_CTX_start(bn);
    BIGNUM *p = BN_CTX_get(bn), *a = BN_CTX_get(bn), *b = BN_CTX_get(bn);
    BIGNUM *gx = BN_CTX_get(bn), *gy = BN_CTX_get(bn), *px = BN_CTX_get(bn), *py = BN_CTX_get(bn);
    // Once one BN_CTX_get fails, the later ones in the frame fail as well, so testing the last,
    // py, covers all seven. The field size in bytes (32 on the SM2 curve) becomes the width of
    // each hashed number, and 0 marks a failure that leaves buf null.
    const int len = py != nullptr && EC_GROUP_get_curve(g, p, a, b, bn) == 1 ? BN_num_bytes(p) : 0;
    buf = len > 0 ? static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(len))) : nullptr;
    // The id length goes in as bits, high byte first: a 16-byte id gives 128, stored as 0x00 0x80.
    const unsigned char bits[2] = {static_cast<unsigned char>((id_len * 8) >> 8),
                                   static_cast<unsigned char>(id_len * 8)};
    // The chain runs left to right and stops at the first failure, so its order is the order of
    // the hashed data. Reordering the HashField calls would still succeed but give a different Z.
    // The one scratch buffer can serve all six because each value is absorbed before the next
    // overwrites it.
    ok = buf != nullptr && EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, bn) == 1 &&
         EC_POINT_get_affine_coordinates(g, pub, px, py, bn) == 1 && EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, bits, 2) == 1 && (id_len == 0 || EVP_DigestUpdate(ctx, id, id_len) == 1) &&
         HashField(ctx, a, buf, len) && HashField(ctx, b, buf, len) && HashField(ctx, gx, buf, len) &&
         HashField(ctx, gy, buf, len) && HashField(ctx, px, buf, len) && HashField(ctx, py, buf, len) &&
         EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    // The seven numbers belong to this frame and are not freed one by one; the frame must be
    // closed before the BN_CTX itself is released.
    BN_CTX_end(bn);
  }
  OPENSSL_free(buf);
  EVP_MD_CTX_free(ctx);
  BN_CTX_free(bn);
  return ok ? 1 : 0;
}

extern "C" int TEST_sm2_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *id, size_t id_len,
                                         const uint8_t *msg, size_t msg_len, uint8_t *out, size_t *out_len) {
  // Z and the result share |out|: only a 32-byte digest fits both.
  if (digest == nullptr || QLX_MD_SIZE(digest) != 32 || out == nullptr || out_len == nullptr ||
      (msg == nullptr && msg_len != 0)) {
    HARNESS_LOG(HARNESS_LOG_ERR, "invalid parameter");
    return 0;
  }
  // Z is parked in out and replaced by the final digest later. As out is written before msg is
  // read, the two buffers must not overlap.
  if (TEST_sm2_compute_z_digest(out, digest, id, id_len, key) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm2 compute z digest fail");
    return 0;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // The 32 bytes of Z are absorbed before the final step writes to the same buffer, so sharing it
  // does no harm. An empty message skips its update and yields the digest of Z alone.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, digest, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, out, 32) == 1 && (msg_len == 0 || EVP_DigestUpdate(ctx, msg, msg_len) == 1) &&
                  EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "sm2 digest init and update fail");
    return 0;
  }
  *out_len = 32;
  return 1;
}

// Rebuilds the whole key pair from the private scalar, hashes the message with Z, then signs the
// digest. Each step breaks out of the single-pass loop on failure, so the cleanup after it serves
// every outcome; the pointers start null because the OpenSSL free calls accept null.
extern "C" int TEST_do_sm2_sign(const char *userid, const char *privkey_hex, const char *msg, uint8_t **sig,
                                size_t *sig_len, uint8_t **dgst, size_t *dgst_len, EC_POINT **pub, int mode) {
  if (userid == nullptr || privkey_hex == nullptr || msg == nullptr || sig == nullptr || sig_len == nullptr ||
      dgst == nullptr || dgst_len == nullptr || pub == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "invalid parameter");
    return 0;
  }
  ENGINE *eng = SelectPkeyMethods(mode);
  EC_GROUP *g = nullptr;
  BIGNUM *d = nullptr;
  EC_KEY *ec = nullptr;
  EC_POINT *point = nullptr;
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  int ret = 0;
  do {
    if ((g = EC_GROUP_new_by_curve_name(NID_sm2)) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec group new by curve name fail");
      break;
    }
    // BN_hex2bn creates the number itself because d starts null, and returns how many hex digits
    // it consumed; "0A" returns 2 and sets d to 10, while 0 means nothing was parsed.
    if (BN_hex2bn(&d, privkey_hex) == 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 hex to bn fail");
      break;
    }
    if ((ec = EC_KEY_new()) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec key new fail");
      break;
    }
    if (EC_KEY_set_group(ec, g) != 1 || EC_KEY_set_private_key(ec, d) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec key set group and set private key fail");
      break;
    }
    if ((point = EC_POINT_new(g)) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec point new fail");
      break;
    }
    // With only the generator scalar given, this computes d times the generator, the public point.
    // It has to be in the key before the message hash is taken, since Z covers its coordinates.
    if (EC_POINT_mul(g, point, d, nullptr, nullptr, nullptr) != 1 || EC_KEY_set_public_key(ec, point) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec point mul and set public key fail");
      break;
    }
    if ((pkey = Wrap(ec, "sm2 ec pkey new fail", "sm2 pkey set ec key fail")) == nullptr) break;
    if ((ctx = PKEY_CTX_new_id_pkey(pkey, NID_sm2, eng)) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 pkey new id pkey fail");
      break;
    }
    if (EVP_PKEY_sign_init(ctx) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 pkey sign init fail");
      break;
    }
    *dgst = static_cast<uint8_t *>(OPENSSL_zalloc(32));
    // The buffer is stored through the caller's pointer before it is filled, so a later failure
    // leaves it for the caller to free. User id and message are measured with strlen, so their
    // terminators are not hashed.
    if (*dgst == nullptr ||
        TEST_sm2_compute_msg_hash(EVP_sm3(), ec, reinterpret_cast<const uint8_t *>(userid), strlen(userid),
                                  reinterpret_cast<const uint8_t *>(msg), strlen(msg), *dgst, dgst_len) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 compute msg hash fail");
      break;
    }
    if (*dgst_len != 32) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 compute msg hash check len fail");
      break;
    }
    size_t n = 0;
    // The first call, with a null buffer, only reports the largest signature size. The second
    // takes n as the capacity and lowers it to the real length, because the DER form varies with
    // the values signed; that is why the length is handed over only afterwards.
    if (EVP_PKEY_sign(ctx, nullptr, &n, *dgst, 32) <= 0 ||
        (*sig = static_cast<uint8_t *>(OPENSSL_zalloc(n))) == nullptr ||
        EVP_PKEY_sign(ctx, *sig, &n, *dgst, 32) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 evp pkey sign fail");
      break;
    }
    *sig_len = n;
    *pub = point;
    // The caller now owns the point, and clearing the local pointer turns the shared cleanup's
    // free into a no-op. The key holds its own copy, so freeing ec does not affect it.
    point = nullptr;
    ret = 1;
  } while (false);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EC_POINT_free(point);
  EC_KEY_free(ec);
  // The private scalar is wiped before its memory is released, unlike the public objects around
  // it.
  BN_clear_free(d);
  EC_GROUP_free(g);
  return ret;
}

// Builds a key holding only the public point, which is enough to verify. The digest is taken as
// given: Z and the message are not hashed again here, so it must be the one produced for the same
// id and key.
extern "C" int TEST_do_sm2_verify(const uint8_t *sig, size_t sig_len, const uint8_t *dgst, size_t dgst_len,
                                  const EC_POINT *pub, int mode) {
  ENGINE *eng = SelectPkeyMethods(mode);
  EC_GROUP *g = nullptr;
  EC_KEY *ec = nullptr;
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  int ret = 0;
  do {
    if ((g = EC_GROUP_new_by_curve_name(NID_sm2)) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec group new by curve name fail");
      break;
    }
    if ((ec = EC_KEY_new()) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec key new fail");
      break;
    }
    if (EC_KEY_set_group(ec, g) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec key set group fail");
      break;
    }
    if (pub == nullptr || EC_KEY_set_public_key(ec, pub) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ec key set public key fail");
      break;
    }
    if ((pkey = Wrap(ec, "sm2 evp pkey new fail", "sm2 evp pkey set ec key fail")) == nullptr) break;
    if ((ctx = PKEY_CTX_new_id_pkey(pkey, NID_sm2, eng)) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 pkey ctx new id pkey fail");
      break;
    }
    if (EVP_PKEY_verify_init(ctx) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 evp pkey verify init fail");
      break;
    }
    // OpenSSL answers 0 for a signature that does not match and a negative value for other errors.
    // Both give a return of 0, so callers cannot tell them apart except through the OpenSSL error
    // queue.
    if (EVP_PKEY_verify(ctx, sig, sig_len, dgst, dgst_len) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 evp pkey verify fail");
      break;
    }
    ret = 1;
  } while (false);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EC_KEY_free(ec);
  EC_GROUP_free(g);
  return ret;
}

extern "C" int TEST_sm2_sign_verify(sm2_sign_ver_arg_t *arg, const char *dev1, const char *dev2) {
  // Only the exact string "ccp" selects the engine; any other name means software.
  const int sign_mode = strcmp(dev1, "ccp") == 0 ? 1 : 0;
  const int verify_mode = strcmp(dev2, "ccp") == 0 ? 1 : 0;
  uint8_t *sig = nullptr, *dgst = nullptr;
  size_t sig_len = 0, dgst_len = 0;
  EC_POINT *pub = nullptr;
  int ret = 0;
  do {
    if (TEST_do_sm2_sign(arg->userid, arg->privkey_hex, arg->message, &sig, &sig_len, &dgst, &dgst_len, &pub,
                         sign_mode) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 sw calculate sign fail");
      break;
    }
    if (dgst_len != 32) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 sw sign check dgst len fail");
      break;
    }
    // The implementation not named by dev2 checks first. With dev2 "ccp", verify_mode is 1, so
    // this call runs in mode 0 and the next in mode 1. The last calls use verify_mode, so the
    // process is left with the method registration of that mode.
    if (TEST_do_sm2_verify(sig, sig_len, dgst, dgst_len, pub, verify_mode == 1 ? 0 : 1) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 sw do verify fail");
      break;
    }
    if (TEST_do_sm2_verify(sig, sig_len, dgst, dgst_len, pub, verify_mode) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ccp do verify fail");
      break;
    }
    HARNESS_LOG(HARNESS_LOG_INFO, "start test ccp verify illegal signature, expect meet some error log ");
    // Inverting all eight bits guarantees a changed byte, for example 0x3C becomes 0xC3. It is
    // done in place, so it has to follow the two checks that need the intact signature.
    sig[sig_len / 2] = static_cast<uint8_t>(~sig[sig_len / 2]);
    // Success is the failure case here. Any other result counts as a refusal, and the error line
    // that TEST_do_sm2_verify logs on the way is expected.
    if (TEST_do_sm2_verify(sig, sig_len, dgst, dgst_len, pub, verify_mode) == 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "sm2 ccp verify check illegal signature fail");
      break;
    }
    ret = 1;
  } while (false);
  // Signing may have stored the digest or signature before failing, so all three are released
  // whatever the outcome; their null initial values make this valid even if nothing was stored.
  EC_POINT_free(pub);
  OPENSSL_free(sig);
  OPENSSL_free(dgst);
  return ret;
}

// These three wrappers have the int (void *) shape that the thread runner and the async job driver
// take. The record is only read and keeps its strings inline, so threads can share it and a byte
// copy of it is complete.
extern "C" int TEST_sm2_ccp_sign_ccp_verify(void *arg) {
  return TEST_sm2_sign_verify(static_cast<sm2_sign_ver_arg_t *>(arg), "ccp", "ccp");
}
extern "C" int TEST_sm2_ccp_sign_sw_verify(void *arg) {
  return TEST_sm2_sign_verify(static_cast<sm2_sign_ver_arg_t *>(arg), "ccp", "sw");
}
extern "C" int TEST_sm2_sw_sign_ccp_verify(void *arg) {
  return TEST_sm2_sign_verify(static_cast<sm2_sign_ver_arg_t *>(arg), "sw", "ccp");
}

// Multiplies the generator by the big-endian scalar and serialises the point. The length is not
// reported, so callers rely on the uncompressed SM2 size: 1 + 32 + 32 = 65 bytes.
extern "C" uint8_t *TEST_do_sm2_get_pubkey(const uint8_t *priv, int len) {
  BIGNUM *d = priv != nullptr && len > 0 ? BN_bin2bn(priv, len, nullptr) : nullptr;
  if (d == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "BN_bin2bn failed ");
    return nullptr;
  }
  EC_KEY *ec = Sm2Key();
  const EC_GROUP *g = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  EC_POINT *p = g != nullptr ? EC_POINT_new(g) : nullptr;
  uint8_t *out = nullptr;
  if (p != nullptr && EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr) == 1) {
    // A null buffer makes this call return the size needed; the second call must then write
    // exactly that many bytes, or the result is dropped.
    const size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    if (n == 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "get pub_key_len failed");
    } else if ((out = static_cast<uint8_t *>(OPENSSL_malloc(n))) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "alloc memory for ret failed");
    } else if (EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out, n, nullptr) != n) {
      HARNESS_LOG(HARNESS_LOG_ERR, "get pub_key failed");
      OPENSSL_free(out);
      // Cleared after the free so that the common return reports failure instead of a dangling
      // pointer.
      out = nullptr;
    }
  } else {
    HARNESS_LOG(HARNESS_LOG_ERR, "get pub_key failed");
  }
  EC_POINT_free(p);
  EC_KEY_free(ec);
  BN_clear_free(d);
  return out;
}

// The buffer came from OPENSSL_malloc, so it must go back through OpenSSL's allocator rather than
// plain free.
extern "C" void TEST_do_sm2_free_pubkey(uint8_t *pub) { OPENSSL_free(pub); }

namespace {

// The EVP_PKEY context of an SM2 key for |eng|; in the 1.1 build the key
// is marked as SM2 first (its answer not examined, as a 1.1 caller does).
EVP_PKEY_CTX *Sm2Ctx(EC_KEY *ec, ENGINE *eng, EVP_PKEY **pkey) {
  *pkey = Wrap(ec, "EVP_PKEY_new error !", "EVP_PKEY_set1_EC_KEY error !");
  if (*pkey == nullptr) return nullptr;
#ifdef QLX_OSSL11
  (void)qlx_pkey_set_alias_type(*pkey, NID_sm2);
#endif
  // The key type decides which method the context picks up, so the SM2 marking above has to come
  // first. On failure here *pkey stays set, and the caller's cleanup frees it.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(*pkey, eng);
  if (ctx == nullptr) HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_CTX_new error !");
  return ctx;
}

}  // namespace

extern "C" int TEST_do_sm2_encrypt(const uint8_t *pub, uint8_t *out, size_t *out_len, const uint8_t *in,
                                   size_t in_len, ENGINE *eng) {
  EC_KEY *ec = EC_KEY_new();
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bn = nullptr;
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  int ret = 0;
  do {
    if (g == nullptr || ec == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_GROUP_new_by_curve_name");
      break;
    }
    if (EC_KEY_set_group(ec, g) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_KEY_set_group");
      break;
    }
    if ((bn = BN_CTX_new()) == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "BN_CTX_new");
      break;
    }
    BN_CTX_start(bn);
    BIGNUM *x = BN_CTX_get(bn), *y = BN_CTX_get(bn);
    // The input is the bare x and y, 32 bytes each, with no leading format byte. A key from
    // TEST_do_sm2_get_pubkey starts with 0x04 and must be passed from its second byte. Setting the
    // coordinates also rejects a pair that is not on the curve.
    const bool set = y != nullptr && BN_bin2bn(pub, 32, x) != nullptr && BN_bin2bn(pub + 32, 32, y) != nullptr &&
                     EC_KEY_set_public_key_affine_coordinates(ec, x, y) == 1;
    // The key has copied the coordinates by now, so the frame can close before the result is
    // examined, on both outcomes.
    BN_CTX_end(bn);
    if (!set) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_KEY_set_public_key_affine_coordinates");
      break;
    }
    if ((ctx = Sm2Ctx(ec, eng, &pkey)) == nullptr) break;
    size_t n = 0;
    if (EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_encrypt(ctx, nullptr, &n, in, in_len) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 EVP_PKEY_encrypt error !");
      break;
    }
    *out_len = n;
    // out_len goes in as the capacity just queried and comes back as the length written. Whatever
    // the caller had stored there is replaced, so out must already be large enough.
    if (EVP_PKEY_encrypt(ctx, out, out_len, in, in_len) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 EVP_PKEY_encrypt error !");
      break;
    }
    ret = 1;
  } while (false);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  BN_CTX_free(bn);
  EC_GROUP_free(g);
  EC_KEY_free(ec);
  return ret;
}

extern "C" int TEST_do_sm2_decrypt(const uint8_t *priv, const uint8_t *in, size_t in_len, uint8_t *out,
                                   size_t *out_len, ENGINE *eng) {
  EC_KEY *ec = EC_KEY_new();
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *d = nullptr;
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  int ret = 0;
  do {
    if (g == nullptr || ec == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_POINT_new failed to allocate memory properly");
      break;
    }
    if (EC_KEY_set_group(ec, g) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EC_KEY_set_group failed to allocate memory properly");
      break;
    }
    // The public point goes with the private key: the engine's SM2
    // decryption needs the whole key pair.
    EC_POINT *point = EC_POINT_new(g);
    // The scalar is read, stored and multiplied out to the public point in one chain; d is
    // assigned inside it and stays null if the point allocation failed, which the cleanup accepts.
    const bool set = point != nullptr && (d = BN_bin2bn(priv, 32, nullptr)) != nullptr &&
                     EC_KEY_set_private_key(ec, d) == 1 && EC_POINT_mul(g, point, d, nullptr, nullptr, nullptr) == 1 &&
                     EC_KEY_set_public_key(ec, point) == 1;
    // EC_KEY_set_public_key copies the point, so it can be freed at once whether or not the chain
    // succeeded.
    EC_POINT_free(point);
    if (!set) {
      HARNESS_LOG(HARNESS_LOG_ERR, "private_key_set_ECKEY error !");
      break;
    }
    if ((ctx = Sm2Ctx(ec, eng, &pkey)) == nullptr) break;
    if (EVP_PKEY_decrypt_init(ctx) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_decrypt_init error !");
      break;
    }
    size_t n = 0;
    // This size query may report more than the real plaintext length; the second call corrects
    // *out_len to the bytes actually produced.
    if (EVP_PKEY_decrypt(ctx, nullptr, &n, in, in_len) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "EVP_PKEY_decrypt get plain text length error !");
      break;
    }
    *out_len = n;
    if (EVP_PKEY_decrypt(ctx, out, out_len, in, in_len) <= 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "SM2 EVP_PKEY_decrypt error !");
      break;
    }
    ret = 1;
  } while (false);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  BN_clear_free(d);
  EC_GROUP_free(g);
  EC_KEY_free(ec);
  return ret;
}
