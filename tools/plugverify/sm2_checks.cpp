// The SM2 checks: encryption and raw signatures in both directions between
// the provider and OpenSSL's default provider, then DigestSign and
// DigestVerify with SM3 and a distinguishing identifier
// (sm2_digestsign.cpp). In every mode each verifier that accepts a
// signature must also refuse it damaged and under another key.
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "tools/plugverify/plugverify.h"
#include "tools/plugverify/sm2_keys.h"
#include "tools/test_util/accel.h"

namespace {

const size_t sm2_enc_dec_fixed_length_list[] = {3, 8, 17, 32, 63, 259, 1024, 4100, 16385};

constexpr int kRandomEncRounds = 100;
constexpr int kMaxRandomEncLen = 20480;
constexpr int kSignRounds = 1000;
// The signature rounds that also verify under another key (its key pair
// costs a generation and an import): the first and every 100th.
constexpr int kForeignKeyEvery = 100;
constexpr int kDigestSignRounds = 20;
constexpr size_t kRawLen = 32;
constexpr size_t kRawSigLen = 72;

// The lines of one direction: who encrypts, who decrypts.
struct EncLines {
  const char *enc_init, *enc_len, *enc, *dec_init, *dec_len, *dec, *mismatch;
};
const EncLines kOsslToQlx = {
    "OpenSSL sm2 encryption initialize failed!\n", "Can't get OpenSSL sm2 encryption buffer length!\n",
    "OpenSSL sm2 encrypt failed!\n",               "QLX sm2 decryption initialize failed!\n",
    "Can't get QLX sm2 decryption buffer length!\n", "QLX sm2 decrypt failed!\n",
    "ossl enc qlx dec failed!\n",
};
const EncLines kQlxToOssl = {
    "QLX sm2 encryption initialize failed!\n", "Can't get QLX sm2 encryption buffer length!\n",
    "QLX sm2 encrypt failed!\n",               "OpenSSL sm2 decryption initialize failed!\n",
    "Can't get OpenSSL sm2 decryption buffer length!\n", "OpenSSL sm2 decrypt failed!\n",
    "qlx enc ossl dec failed!\n",
};

// |enc| encrypts |plain|, |dec| decrypts; 1 when the plaintext comes back.
// Every result of 0 or less is a failure (a -1 is an error, never a pass).
int EncryptDecrypt(const char *func, EVP_PKEY_CTX *enc, EVP_PKEY_CTX *dec, const EncLines &l,
                   const unsigned char *plain, size_t msglen) {
  size_t clen = 0, plen = 0;
  unsigned char *ct = nullptr, *back = nullptr;
  int ok = 0;
  if (EVP_PKEY_encrypt_init(enc) <= 0) {
    PV_ERR_IN(func, "%s", l.enc_init);
  } else if (EVP_PKEY_encrypt(enc, nullptr, &clen, plain, msglen) <= 0) {
    PV_ERR_IN(func, "%s", l.enc_len);
  } else if ((ct = static_cast<unsigned char *>(malloc(clen))) == nullptr) {
    PV_ERR_IN(func, "No memory!\n");
  } else if (EVP_PKEY_encrypt(enc, ct, &clen, plain, msglen) <= 0) {
    PV_ERR_IN(func, "%s", l.enc);
  } else if (EVP_PKEY_decrypt_init(dec) <= 0) {
    PV_ERR_IN(func, "%s", l.dec_init);
  } else if (EVP_PKEY_decrypt(dec, nullptr, &plen, ct, clen) <= 0) {
    PV_ERR_IN(func, "%s", l.dec_len);
  } else if ((back = static_cast<unsigned char *>(malloc(plen + 1))) == nullptr) {
    PV_ERR_IN(func, "No memory!\n");
  } else if (EVP_PKEY_decrypt(dec, back, &plen, ct, clen) <= 0) {
    PV_ERR_IN(func, "%s", l.dec);
  } else if (plen != msglen || memcmp(back, plain, msglen) != 0) {
    PV_ERR_IN(func, "%s", l.mismatch);
  } else {
    ok = 1;
  }
  free(back);
  free(ct);
  return ok;
}

// A verification that must be refused: 1 when |verifier| answers 0 for
// |sig| over |v|; otherwise 0 after the line ("error" for an answer below
// 0, else what it accepted).
int Refuses(const char *func, EVP_PKEY_CTX *verifier, const char *who_verify, const unsigned char *sig, size_t siglen,
            const unsigned char *v, const char *what) {
  if (EVP_PKEY_verify_init(verifier) <= 0) {
    PV_ERR_IN(func, "%s verify initialize failed!\n", who_verify);
    return 0;
  }
  const int r = EVP_PKEY_verify(verifier, sig, siglen, v, kRawLen);
  if (r < 0) {
    PV_ERR_IN(func, "%s verify error!\n", who_verify);
    return 0;
  }
  if (r != 0) {
    PV_ERR_IN(func, "%s verify accepted %s!\n", who_verify, what);
    return 0;
  }
  return 1;
}

// |signer| signs |v|; |verifier| checks the signature against |v| (expect
// valid) or |w| (expect invalid). Where it must be valid, |verifier| also
// refuses it damaged, and |other| (the verifier's side, another key; none
// when NULL) refuses it as it stands. |who_*| name the sides in the lines.
int SignVerify(const char *func, EVP_PKEY_CTX *signer, EVP_PKEY_CTX *verifier, EVP_PKEY_CTX *other,
               const char *who_sign, const char *who_verify, const unsigned char *v, const unsigned char *w,
               int expect_success) {
  unsigned char sig[kRawSigLen];
  size_t siglen = sizeof sig;
  if (EVP_PKEY_sign_init(signer) <= 0) {
    PV_ERR_IN(func, "%s sign initialize failed!\n", who_sign);
    return 0;
  }
  if (EVP_PKEY_sign(signer, sig, &siglen, v, kRawLen) <= 0) {
    PV_ERR_IN(func, "%s sign failed!\n", who_sign);
    return 0;
  }
  if (EVP_PKEY_verify_init(verifier) <= 0) {
    PV_ERR_IN(func, "%s verify initialize failed!\n", who_verify);
    return 0;
  }
  const int r = EVP_PKEY_verify(verifier, sig, siglen, expect_success ? v : w, kRawLen);
  if (r < 0) {
    PV_ERR_IN(func, "%s verify error!\n", who_verify);
    return 0;
  }
  if ((expect_success && r == 0) || (!expect_success && r != 0)) {
    PV_ERR_IN(func, "%s verify failed!\n", who_verify);
    return 0;
  }
  if (!expect_success) return 1;
  unsigned char bad[kRawSigLen];
  memcpy(bad, sig, siglen);
  bad[siglen - 1] ^= 1;  // still a well-formed signature, of another s
  return Refuses(func, verifier, who_verify, bad, siglen, v, "a damaged signature") &&
         (other == nullptr || Refuses(func, other, who_verify, sig, siglen, v, "a signature under another key"));
}

// One round of the signature check, its lines in |func|'s name: V and W,
// the key set-up, then both directions. Where the signature must verify,
// each verifier also refuses it damaged and, with |foreign_key| (another
// key pair made for the round), refuses it under the other key.
int SignVerifyRound(const char *func, const char *property, int expect_success, bool foreign_key) {
  unsigned char v[kRawLen], w[kRawLen];
  if (!get_random_bytes_without_ossl(v, sizeof v)) {
    PV_ERR_IN(func, "Get random bytes failed!\n");
    return 0;
  }
  do {
    if (!get_random_bytes_without_ossl(w, sizeof w)) {
      PV_ERR_IN(func, "Get random bytes failed!\n");
      return 0;
    }
  } while (memcmp(v, w, sizeof v) == 0);
  Sm2KeyPair k;
  const bool other = expect_success && foreign_key;
  return k.Open(func, property) && (!other || k.OpenOther(func)) &&
         SignVerify(func, k.qlx(), k.ref(), k.other_ref(), "QLX", "OpenSSL", v, w, expect_success) &&
         SignVerify(func, k.ref(), k.qlx(), k.other_qlx(), "OpenSSL", "QLX", v, w, expect_success);
}

// One row of the DigestSign table.
struct DigestSignRow {
  int use_update_final, expect_fail;
  bool qlx_signs;
};
const DigestSignRow kRows[] = {
    {1, 0, true}, {1, 0, false}, {0, 0, true}, {0, 0, false},
    {1, 1, true}, {1, 1, false}, {0, 1, true}, {0, 1, false},
};

// The registered check |func| for |query| in |mode| ("ccp" or "sw"); the
// wrong-message variants run only when |wrong_messages|.
int Sm2Check(const char *func, const char *query, const char *mode, bool wrong_messages) {
  for (size_t len : sm2_enc_dec_fixed_length_list) {
    if (!qlx_prov_sm2_enc_dec_specific_length_test(query, len)) {
      PV_ERR_IN(func, "sm2 %s mode enc test failed!\n", mode);
      return 0;
    }
  }
  for (int i = 0; i < kRandomEncRounds; ++i) {
    const size_t len = static_cast<size_t>(get_random_int(1, kMaxRandomEncLen));
    if (!qlx_prov_sm2_enc_dec_specific_length_test(query, len)) {
      PV_ERR_IN(func, "qlx sm2 %s mode enc test failed!\n", mode);
      return 0;
    }
  }
  for (int i = 0; i < kSignRounds; ++i) {
    if (!SignVerifyRound("qlx_prov_sm2_sign_verify_test", query, 1, i % kForeignKeyEvery == 0)) {
      PV_ERR_IN(func, "qlx sm2 %s mode sign test failed!\n", mode);
      return 0;
    }
    if (wrong_messages && !qlx_prov_sm2_sign_verify_test(query, 0)) {
      PV_ERR_IN(func, "qlx sm2 %s mode verify wrong signature test failed!\n", mode);
      return 0;
    }
  }
  const size_t rows = wrong_messages ? 8 : 4;
  for (size_t i = 0; i < rows; ++i) {
    const DigestSignRow &r = kRows[i];
    const int ok = r.qlx_signs ? qlx_prov_sm2_digestsign_digestverify_test(kDigestSignRounds, r.use_update_final,
                                                                           r.expect_fail, "qlx", query, "default",
                                                                           PV_QUERY_DEFAULT)
                               : qlx_prov_sm2_digestsign_digestverify_test(kDigestSignRounds, r.use_update_final,
                                                                           r.expect_fail, "default", PV_QUERY_DEFAULT,
                                                                           "qlx", query);
    if (!ok) {
      PV_ERR_IN(func, "qlx sm2 %s mode digest sign test failed!\n", mode);
      return 0;
    }
  }
  return 1;
}

}  // namespace

int qlx_prov_sm2_enc_dec_specific_length_test(const char *property, size_t msglen) {
  unsigned char *plain = static_cast<unsigned char *>(malloc(msglen));
  if (plain == nullptr) {
    PV_ERR("No memory!\n");
    return 0;
  }
  (void)get_random_bytes_without_ossl(plain, msglen);
  int ok = 0;
  {
    Sm2KeyPair k;
    ok = k.Open(__func__, property) && EncryptDecrypt(__func__, k.ref(), k.qlx(), kOsslToQlx, plain, msglen) &&
         EncryptDecrypt(__func__, k.qlx(), k.ref(), kQlxToOssl, plain, msglen);
  }
  free(plain);
  return ok;
}

int qlx_prov_sm2_sign_verify_test(const char *property, int expect_success) {
  return SignVerifyRound(__func__, property, expect_success, true);
}

int qlx_provider_sm2_ccp_test(void) { return Sm2Check(__func__, PV_QUERY_CCP, "ccp", false); }

int qlx_provider_sm2_sw_test(void) { return Sm2Check(__func__, PV_QUERY_SW, "sw", true); }
