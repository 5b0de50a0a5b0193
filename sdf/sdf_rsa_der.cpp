// sdf_rsa_der.cpp - RSA private keys between the GM/T 0018 record and the
// PKCS#8 DER the firmware keeps (through OpenSSL).
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "sdf/sdf_key_transfer.h"

namespace {

// OpenSSL's error queue into the log (never to a standard stream).
void LogOpensslErrors(const char *fn) {
  char buf[256];
  // ERR_get_error removes the oldest entry of this thread's queue, so the loop ends at 0 with the
  // queue empty and a later failure does not log these entries again.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    QLX_LOG(QLX_LOG_ERR, "%s: %s\n", fn, buf);
  }
}

// Reads a fixed-width big-endian field; leading zero bytes do not change the value, and an
// all-zero field gives the number 0, not an error. The caller owns the result.
BIGNUM *Num(const unsigned char *field, size_t len, const char *what) {
  BIGNUM *b = BN_secure_new();
  if (b != nullptr && BN_bin2bn(field, static_cast<int>(len), b) != nullptr) return b;
  // Reached with b null when the allocation failed; BN_clear_free accepts that.
  BN_clear_free(b);
  QLX_LOG(QLX_LOG_ERR, "%s is null!\n", what);
  return nullptr;
}

// The numbers of a record, owned until handed to an RSA key.
struct Numbers {
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *iqmp = nullptr, *dmp1 = nullptr,
         *dmq1 = nullptr;
  // Frees whatever is still held, wiping it first. Assemble nulls each pointer the RSA key has
  // taken, which is what prevents a double free here.
  ~Numbers() {
    for (BIGNUM *b : {n, e, d, p, q, iqmp, dmp1, dmq1}) BN_clear_free(b);
  }
  // Stops at the first field that fails; the numbers read before it stay in the members for the
  // destructor.
  bool Read(const RSArefPrivateKey *k) {
    return (n = Num(k->m, sizeof k->m, "rsa_n")) && (e = Num(k->e, sizeof k->e, "rsa_e")) &&
           (d = Num(k->d, sizeof k->d, "rsa_d")) && (p = Num(k->prime[0], sizeof k->prime[0], "rsa_p")) &&
           (q = Num(k->prime[1], sizeof k->prime[1], "rsa_q")) && (iqmp = Num(k->coef, sizeof k->coef, "rsa_iqmp")) &&
           (dmp1 = Num(k->pexp[0], sizeof k->pexp[0], "rsa_dmp1")) &&
           (dmq1 = Num(k->pexp[1], sizeof k->pexp[1], "rsa_dmq1"));
  }
};

// An RSA key holding the record's numbers, NULL (logged) on failure.
RSA *Assemble(const RSArefPrivateKey *key) {
  Numbers nums;
  if (!nums.Read(key)) return nullptr;
  RSA *rsa = RSA_new();
  if (rsa == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "rsa is null!\n");
    return nullptr;
  }
  // The set0 calls take ownership only when they return 1. On failure nums still owns the numbers
  // passed, while RSA_free releases those an earlier call handed over.
  int ret = RSA_set0_key(rsa, nums.n, nums.e, nums.d);
  if (ret != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_key failed with ret: %d\n", ret);
    RSA_free(rsa);
    return nullptr;
  }
  nums.n = nums.e = nums.d = nullptr;
  if ((ret = RSA_set0_factors(rsa, nums.p, nums.q)) != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_factors failed with ret: %d\n", ret);
    RSA_free(rsa);
    return nullptr;
  }
  nums.p = nums.q = nullptr;
  if ((ret = RSA_set0_crt_params(rsa, nums.dmp1, nums.dmq1, nums.iqmp)) != 1) {
    QLX_LOG(QLX_LOG_ERR, "RSA_set0_crt_params failed with ret: %d\n", ret);
    RSA_free(rsa);
    return nullptr;
  }
  nums.dmp1 = nums.dmq1 = nums.iqmp = nullptr;
  return rsa;
}

// Writes b big-endian, filled with zeros on the left to exactly len bytes: 65537 ends in 01 00 01
// with zeros before it. A number wider than the field, or one the key lacks (null), fails.
bool Pad(const BIGNUM *b, unsigned char *field, size_t len) {
  if (b != nullptr && BN_bn2binpad(b, field, static_cast<int>(len)) == static_cast<int>(len)) return true;
  QLX_LOG(QLX_LOG_ERR, "BN_bn2binpad failed\n");
  return false;
}

}  // namespace

// On success *der is a malloc'd buffer holding the unencrypted key, which the caller must free.
// Failures before the copy step leave *der and *der_len untouched. key->bits is not read.
int i2d_RSArefPrivateKey(const RSArefPrivateKey *key, uint8_t **der, uint32_t *der_len) {
  const char *fn = __func__;
  RSA *rsa = Assemble(key);
  if (rsa == nullptr) {
    LogOpensslErrors(fn);
    return SDR_KEYERR;
  }
  EVP_PKEY *pk = EVP_PKEY_new();
  if (pk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "EVP_PKEY_new is null!\n");
    RSA_free(rsa);
    return SDR_KEYERR;
  }
  // Once this succeeds pk owns rsa, and EVP_PKEY_free alone releases both; until then each is
  // freed separately.
  if (int ret = EVP_PKEY_assign_RSA(pk, rsa); ret != 1) {
    QLX_LOG(QLX_LOG_ERR, "EVP_PKEY_assign_RSA failed with ret: %d\n", ret);
    RSA_free(rsa);
    EVP_PKEY_free(pk);
    LogOpensslErrors(fn);
    return SDR_KEYERR;
  }
  // The encoding is the private key in clear, so it is built in a secure-memory BIO.
  BIO *bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "BIO_new failed\n");
    EVP_PKEY_free(pk);
    return SDR_UNKNOWERR;
  }
  int rc = SDR_OK;
  if (int ret = i2d_PKCS8PrivateKeyInfo_bio(bio, pk); ret != 1) {
    QLX_LOG(QLX_LOG_ERR, "i2d_PKCS8PrivateKeyInfo_bio failed with ret: %d\n", ret);
    LogOpensslErrors(fn);
    rc = SDR_KEYERR;
  } else {
    char *data = nullptr;
    // data points into the BIO's own buffer, so the copy must be made before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    *der = n > 0 ? static_cast<uint8_t *>(std::malloc(static_cast<size_t>(n))) : nullptr;
    if (*der == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
      rc = SDR_NOBUFFER;
    } else {
      std::memcpy(*der, data, static_cast<size_t>(n));
      *der_len = static_cast<uint32_t>(n);
    }
  }
  BIO_free(bio);
  EVP_PKEY_free(pk);
  return rc;
}

int d2i_RSArefPrivateKey(const uint8_t *der, uint32_t der_len, RSArefPrivateKey *key) {
  const char *fn = __func__;
  // The decoder advances the pointer it is given, so it gets a copy.
  const unsigned char *p = der;
  EVP_PKEY *pk = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der_len));
  // Null also for a key that parses but is not RSA. The result is borrowed from pk and must not be
  // freed.
  const RSA *rsa = pk != nullptr ? EVP_PKEY_get0_RSA(pk) : nullptr;
  if (rsa == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "d2i_PrivateKey_bio failed!\n");
    LogOpensslErrors(fn);
    EVP_PKEY_free(pk);
    return SDR_KEYERR;
  }
  // The record is built here and copied out only when every number fits, so key stays unchanged on
  // failure.
  auto *tmp = static_cast<RSArefPrivateKey *>(OPENSSL_secure_zalloc(sizeof(RSArefPrivateKey)));
  if (tmp == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    EVP_PKEY_free(pk);
    return SDR_KEYERR;
  }
  // Borrowed from the RSA key, valid until pk is freed; Pad turns down those that are absent.
  const BIGNUM *n, *e, *d, *pp, *q, *dmp1, *dmq1, *iqmp;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &pp, &q);
  RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
  const bool ok = Pad(e, tmp->e, sizeof tmp->e) && Pad(d, tmp->d, sizeof tmp->d) && Pad(n, tmp->m, sizeof tmp->m) &&
                  Pad(pp, tmp->prime[0], sizeof tmp->prime[0]) && Pad(q, tmp->prime[1], sizeof tmp->prime[1]) &&
                  Pad(dmp1, tmp->pexp[0], sizeof tmp->pexp[0]) && Pad(dmq1, tmp->pexp[1], sizeof tmp->pexp[1]) &&
                  Pad(iqmp, tmp->coef, sizeof tmp->coef);
  if (ok) {
    tmp->bits = static_cast<unsigned>(EVP_PKEY_bits(pk));
    std::memcpy(key, tmp, sizeof *key);
  } else {
    LogOpensslErrors(fn);
  }
  // Runs on success and failure alike, wiping the private numbers before the memory is released.
  OPENSSL_secure_clear_free(tmp, sizeof *tmp);
  EVP_PKEY_free(pk);
  return ok ? SDR_OK : SDR_KEYERR;
}
