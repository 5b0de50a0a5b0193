// The SM2 DigestSign check: one provider signs SM3 digests of random
// messages with a random distinguishing identifier in its library context,
// the other imports the key pair into its own and verifies (and refuses
// the signature damaged and under another key).
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "tools/plugverify/plugverify.h"
#include "tools/test_util/accel.h"
#include "tools/test_util/runners.h"

namespace {

constexpr int kMaxMessage = 16384;
constexpr int kMaxId = 1024;
constexpr size_t kSigCapacity = 128;

// One side: a library context holding one provider.
struct Side {
  const char *name, *property;
  OSSL_LIB_CTX *lib = nullptr;
  OSSL_PROVIDER *prov = nullptr;
  Side(const char *n, const char *p) : name(n), property(p) {}
  bool Open() {
    lib = OSSL_LIB_CTX_new();
    if (lib != nullptr) prov = OSSL_PROVIDER_load(lib, name);
    return prov != nullptr;
  }
  ~Side() {
    if (prov != nullptr) OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(lib);
  }
};

// What one iteration holds; freed on every exit.
struct Iteration {
  unsigned char *msg = nullptr, *id = nullptr;
  OSSL_PARAM_BLD *bld = nullptr;
  OSSL_PARAM *id_params = nullptr, *key_params = nullptr;
  EVP_PKEY *key = nullptr, *imported = nullptr;
  EVP_MD_CTX *sign_md = nullptr;
  ~Iteration() {
    EVP_MD_CTX_free(sign_md);
    EVP_PKEY_free(imported);
    EVP_PKEY_free(key);
    OSSL_PARAM_free(key_params);
    OSSL_PARAM_free(id_params);
    OSSL_PARAM_BLD_free(bld);
    free(id);
    free(msg);
  }
};

// The DigestSign or DigestVerify init of |md| on |s| with |key|: the
// identifier with the init (the provider "qlx", on a coin flip) or set
// afterwards on the key context the init returned.
bool InitWithId(const char *func, bool sign, EVP_MD_CTX *md, const Side &s, EVP_PKEY *key, const OSSL_PARAM *id) {
  const bool with_init = strcmp(s.name, "qlx") == 0 && get_random_int(0, 1) == 1;
  EVP_PKEY_CTX *pctx = nullptr;
  const OSSL_PARAM *at_init = with_init ? id : nullptr;
  const int r = sign ? EVP_DigestSignInit_ex(md, &pctx, "SM3", s.lib, s.property, key, at_init)
                     : EVP_DigestVerifyInit_ex(md, &pctx, "SM3", s.lib, s.property, key, at_init);
  if (r <= 0) {
    PV_ERR_IN(func, "%s init failed !\n", s.name);
    return false;
  }
  if (!with_init && EVP_PKEY_CTX_set_params(pctx, id) <= 0) {
    PV_ERR_IN(func, "%s set id failed !\n", s.name);
    return false;
  }
  return true;
}

// A fresh key pair made by |s|.
EVP_PKEY *Generate(const char *func, const Side &s) {
  EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(s.lib, "SM2", s.property);
  if (gen == nullptr) {
    PV_ERR_IN(func, "Can get PKEY CTX!\n");
    return nullptr;
  }
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_keygen_init(gen) <= 0 || EVP_PKEY_generate(gen, &key) <= 0)
    PV_ERR_IN(func, "Generate sm2 key failed!\n");
  EVP_PKEY_CTX_free(gen);
  return key;
}

// |params| imported by |s|.
EVP_PKEY *Import(const char *func, const Side &s, OSSL_PARAM *params) {
  EVP_PKEY_CTX *imp = EVP_PKEY_CTX_new_from_name(s.lib, "SM2", s.property);
  if (imp == nullptr) {
    PV_ERR_IN(func, "Can get PKEY CTX!\n");
    return nullptr;
  }
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(imp) <= 0 || EVP_PKEY_fromdata(imp, &key, EVP_PKEY_KEYPAIR, params) <= 0)
    PV_ERR_IN(func, "%s import key failed !\n", s.name);
  EVP_PKEY_CTX_free(imp);
  return key;
}

// What one verification reads: the message, the identifier's parameter
// list and the way the message goes in.
struct Message {
  const unsigned char *bytes;
  size_t len;
  const OSSL_PARAM *id_params;
  int use_update_final;
};

// One DigestVerify of |sig| with |key| on |s|: 1 valid, 0 invalid; -1
// after the line of a failed set-up or an error answer (below 0).
int VerifyOnce(const char *func, const Side &s, EVP_PKEY *key, const Message &msg, const unsigned char *sig,
               size_t siglen) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (md == nullptr) {
    PV_ERR_IN(func, "No memory!\n");
    return -1;
  }
  int r = -1;
  if (InitWithId(func, false, md, s, key, msg.id_params)) {
    if (!msg.use_update_final) {
      r = EVP_DigestVerify(md, sig, siglen, msg.bytes, msg.len);
    } else if (digest_verify_multi_update(md, msg.bytes, msg.len)) {
      r = EVP_DigestVerifyFinal(md, sig, siglen);
    } else {
      PV_ERR_IN(func, "%s update failed !\n", s.name);
      EVP_MD_CTX_free(md);
      return -1;
    }
    if (r < 0) {
      PV_ERR_IN(func, "%s verify error !\n", s.name);
      r = -1;
    }
  }
  EVP_MD_CTX_free(md);
  return r;
}

// One iteration; 1 when the verdict is the expected one and, where the
// signature must verify, its damaged copy and the signature under another
// key are refused. A verification that answers an error (below 0) fails,
// whatever was expected.
int OneRound(const char *func, const Side &signer, const Side &verifier, int use_update_final, int expect_fail) {
  Iteration it;
  const int m = get_random_int(1, kMaxMessage);
  const int k = get_random_int(0, kMaxId);
  if ((it.msg = static_cast<unsigned char *>(malloc(static_cast<size_t>(m)))) == nullptr ||
      (it.id = static_cast<unsigned char *>(malloc(static_cast<size_t>(k) + 1))) == nullptr) {
    PV_ERR_IN(func, "no memory!\n");
    return 0;
  }
  (void)get_random_bytes_without_ossl(it.msg, static_cast<size_t>(m));
  if (k > 0) (void)get_random_bytes_without_ossl(it.id, static_cast<size_t>(k));
  if ((it.bld = OSSL_PARAM_BLD_new()) == nullptr) {
    PV_ERR_IN(func, "no memory!\n");
    return 0;
  }
  if (!OSSL_PARAM_BLD_push_octet_string(it.bld, OSSL_PKEY_PARAM_DIST_ID, it.id, static_cast<size_t>(k))) {
    PV_ERR_IN(func, "Can't build parameters!\n");
    return 0;
  }
  if ((it.id_params = OSSL_PARAM_BLD_to_param(it.bld)) == nullptr) {
    PV_ERR_IN(func, "Can't get OSSL_PARAM!\n");
    return 0;
  }
  if ((it.key = Generate(func, signer)) == nullptr) return 0;
  if ((it.sign_md = EVP_MD_CTX_new()) == nullptr) {
    PV_ERR_IN(func, "No memory!\n");
    return 0;
  }
  if (!InitWithId(func, true, it.sign_md, signer, it.key, it.id_params)) return 0;
  unsigned char sig[kSigCapacity];
  size_t siglen = sizeof sig;
  if (use_update_final) {
    if (!digest_sign_multi_update(it.sign_md, it.msg, static_cast<size_t>(m)) ||
        EVP_DigestSignFinal(it.sign_md, sig, &siglen) <= 0) {
      PV_ERR_IN(func, "%s update/final failed !\n", signer.name);
      return 0;
    }
  } else if (EVP_DigestSign(it.sign_md, sig, &siglen, it.msg, static_cast<size_t>(m)) <= 0) {
    PV_ERR_IN(func, "%s sign failed !\n", signer.name);
    return 0;
  }
  if (EVP_PKEY_todata(it.key, EVP_PKEY_KEYPAIR, &it.key_params) <= 0) {
    PV_ERR_IN(func, "%s export key failed !\n", signer.name);
    return 0;
  }
  if (expect_fail) it.msg[get_random_int(0, m - 1)] += 1;
  if ((it.imported = Import(func, verifier, it.key_params)) == nullptr) return 0;
  const Message msg = {it.msg, static_cast<size_t>(m), it.id_params, use_update_final};
  const int r = VerifyOnce(func, verifier, it.imported, msg, sig, siglen);
  if (r < 0) return 0;
  if (r != (expect_fail ? 0 : 1)) return 0;
  if (expect_fail) return 1;
  // The verifier also refuses the signature damaged, and the signature
  // under another key of its own.
  unsigned char bad[kSigCapacity];
  memcpy(bad, sig, siglen);
  bad[siglen - 1] ^= 1;
  const int damaged = VerifyOnce(func, verifier, it.imported, msg, bad, siglen);
  if (damaged < 0) return 0;
  if (damaged != 0) {
    PV_ERR_IN(func, "%s verify accepted a damaged signature !\n", verifier.name);
    return 0;
  }
  EVP_PKEY *other = Generate(func, verifier);
  if (other == nullptr) return 0;
  const int foreign = VerifyOnce(func, verifier, other, msg, sig, siglen);
  EVP_PKEY_free(other);
  if (foreign < 0) return 0;
  if (foreign != 0) {
    PV_ERR_IN(func, "%s verify accepted a signature under another key !\n", verifier.name);
    return 0;
  }
  return 1;
}

}  // namespace

int qlx_prov_sm2_digestsign_digestverify_test(int rounds, int use_update_final, int expect_fail, const char *name1,
                                              const char *property1, const char *name2, const char *property2) {
  Side signer(name1, property1), verifier(name2, property2);
  if (!signer.Open() || !verifier.Open()) {
    PV_ERR("ERROR at line %d\n", __LINE__);
    return 0;
  }
  for (int i = 0; i < rounds; ++i) {
    if (!OneRound(__func__, signer, verifier, use_update_final, expect_fail)) return 0;
  }
  return 1;
}
