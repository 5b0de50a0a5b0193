// The SM2 checks' key set-up (sm2_keys.h).
#include "tools/plugverify/sm2_keys.h"

#include <openssl/params.h>

#include "tools/plugverify/plugverify.h"

// Gives one SM2 key pair to both sides of a check: qlx generates it in a library context of its
// own, and the default provider imports the exported parameters in the default context. OpenOther
// goes the opposite way for a second pair, and needs the provider loads, context and property that
// Open leaves behind. Both stop at the first failing step, log it in the caller's name and return
// false; whatever was made by then stays in the members for the destructor.
bool Sm2KeyPair::Open(const char *func, const char *property) {
  property_ = property;
  if ((lib_ = OSSL_LIB_CTX_new()) == nullptr) {
    PV_ERR_IN(func, "create libctx failed!\n");
    return false;
  }
  if ((qlx_prov_ = OSSL_PROVIDER_load(lib_, "qlx")) == nullptr) {
    PV_ERR_IN(func, "load qlx provider failed!\n");
    return false;
  }
  if ((def_prov_ = OSSL_PROVIDER_load(nullptr, "default")) == nullptr) {
    PV_ERR_IN(func, "load default provider failed!\n");
    return false;
  }
  EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(lib_, "SM2", property);
  if (gen == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 qlx ctx!\n");
    return false;
  }
  const bool made = EVP_PKEY_keygen_init(gen) > 0 && EVP_PKEY_generate(gen, &qkey_) > 0;
  EVP_PKEY_CTX_free(gen);
  if (!made) {
    PV_ERR_IN(func, "QLX generate sm2 key failed!\n");
    return false;
  }
  // The key pair selection exports the private part along with the public one, because the
  // reference side also signs and decrypts with this key.
  if (EVP_PKEY_todata(qkey_, EVP_PKEY_KEYPAIR, &params_) <= 0) {
    PV_ERR_IN(func, "QLX export sm2 key failed!\n");
    return false;
  }
  if ((qctx_ = EVP_PKEY_CTX_new_from_pkey(lib_, qkey_, property)) == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 qlx ctx!\n");
    return false;
  }
  // The key is checked before it is shared, so a bad generation shows up here and not later as a
  // failed import or signature. Zero and negative answers both count as failure.
  if (EVP_PKEY_check(qctx_) <= 0) {
    PV_ERR_IN(func, "QLX check sm2 key falied!\n");
    return false;
  }
  EVP_PKEY_CTX *imp = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", PV_QUERY_DEFAULT);
  if (imp == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 OpenSSL ctx!\n");
    return false;
  }
  // The outcome is kept in a flag so that the temporary context is freed once, on success and
  // failure alike.
  const bool imported =
      EVP_PKEY_fromdata_init(imp) > 0 && EVP_PKEY_fromdata(imp, &rkey_, EVP_PKEY_KEYPAIR, params_) > 0;
  EVP_PKEY_CTX_free(imp);
  if (!imported) {
    PV_ERR_IN(func, "Import sm2 key falied!\n");
    return false;
  }
  if ((rctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, rkey_, PV_QUERY_DEFAULT)) == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 OpenSSL ctx!\n");
    return false;
  }
  return true;
}

// Call after a successful Open. Here the default provider generates and qlx imports, so both sides
// end up holding the same foreign key.
bool Sm2KeyPair::OpenOther(const char *func) {
  EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", PV_QUERY_DEFAULT);
  if (gen == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 OpenSSL ctx!\n");
    return false;
  }
  const bool made = EVP_PKEY_keygen_init(gen) > 0 && EVP_PKEY_generate(gen, &orkey_) > 0 &&
                    EVP_PKEY_todata(orkey_, EVP_PKEY_KEYPAIR, &oparams_) > 0;
  EVP_PKEY_CTX_free(gen);
  if (!made) {
    PV_ERR_IN(func, "OpenSSL generate another sm2 key failed!\n");
    return false;
  }
  EVP_PKEY_CTX *imp = EVP_PKEY_CTX_new_from_name(lib_, "SM2", property_);
  if (imp == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 qlx ctx!\n");
    return false;
  }
  const bool imported =
      EVP_PKEY_fromdata_init(imp) > 0 && EVP_PKEY_fromdata(imp, &oqkey_, EVP_PKEY_KEYPAIR, oparams_) > 0;
  EVP_PKEY_CTX_free(imp);
  if (!imported) {
    PV_ERR_IN(func, "QLX import another sm2 key failed!\n");
    return false;
  }
  if ((oqctx_ = EVP_PKEY_CTX_new_from_pkey(lib_, oqkey_, property_)) == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 qlx ctx!\n");
    return false;
  }
  if ((orctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, orkey_, PV_QUERY_DEFAULT)) == nullptr) {
    PV_ERR_IN(func, "Can't create sm2 OpenSSL ctx!\n");
    return false;
  }
  return true;
}

// Contexts and keys go first, then the providers that implement them, then the library context
// that qlx was loaded into. The OpenSSL free functions accept NULL, which covers a set-up that
// stopped halfway.
Sm2KeyPair::~Sm2KeyPair() {
  EVP_PKEY_CTX_free(orctx_);
  EVP_PKEY_CTX_free(oqctx_);
  EVP_PKEY_free(orkey_);
  EVP_PKEY_free(oqkey_);
  OSSL_PARAM_free(oparams_);
  EVP_PKEY_CTX_free(rctx_);
  EVP_PKEY_CTX_free(qctx_);
  EVP_PKEY_free(rkey_);
  EVP_PKEY_free(qkey_);
  OSSL_PARAM_free(params_);
  if (def_prov_ != nullptr) OSSL_PROVIDER_unload(def_prov_);
  if (qlx_prov_ != nullptr) OSSL_PROVIDER_unload(qlx_prov_);
  OSSL_LIB_CTX_free(lib_);
}
