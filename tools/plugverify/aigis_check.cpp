// The Aigis check: the provider signs random 32-byte messages and must
// accept its signatures and reject them for a changed message. OpenSSL has
// no Aigis of its own, so the check stays inside the provider.
#include <string.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "tools/plugverify/plugverify.h"
#include "tools/test_util/accel.h"

namespace {

constexpr int kRounds = 100;
constexpr size_t kMessageLen = 32;
constexpr size_t kSigCapacity = 3078;

// What one iteration holds; freed on every exit.
struct AigisRun {
  OSSL_LIB_CTX *lib = nullptr;
  OSSL_PROVIDER *prov = nullptr;
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  ~AigisRun() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (prov != nullptr) OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(lib);
  }
};

// A key generated in |r|'s library context; logs and answers false.
bool Generate(const char *func, AigisRun &r, const char *property) {
  EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(r.lib, "Aigis", property);
  if (gen == nullptr) {
    PV_ERR_IN(func, "Can't create Aigis qlx ctx!\n");
    return false;
  }
  bool ok = false;
  if (EVP_PKEY_keygen_init(gen) <= 0) PV_ERR_IN(func, "QLX Aigis keygen init failed!\n");
  else if (EVP_PKEY_generate(gen, &r.key) <= 0) PV_ERR_IN(func, "QLX generate Aigis key faield.\n");
  else ok = true;
  EVP_PKEY_CTX_free(gen);
  return ok;
}

}  // namespace

int qlx_provider_aigis_test(const char *property, int expect_success) {
  unsigned char msg[kMessageLen];
  unsigned char sig[kSigCapacity];
  (void)get_random_bytes_without_ossl(msg, sizeof msg);
  memset(sig, 0, sizeof sig);
  AigisRun r;
  if ((r.lib = OSSL_LIB_CTX_new()) == nullptr) {
    PV_ERR("create libctx failed!\n");
    return 0;
  }
  if ((r.prov = OSSL_PROVIDER_load(r.lib, "qlx")) == nullptr) {
    PV_ERR("load qlx provider failed!\n");
    return 0;
  }
  if (!Generate(__func__, r, property)) return 0;
  if ((r.ctx = EVP_PKEY_CTX_new_from_pkey(r.lib, r.key, property)) == nullptr) {
    PV_ERR("Can't create aigis qlx ctx!\n");
    return 0;
  }
  if (EVP_PKEY_sign_init(r.ctx) <= 0) {
    PV_ERR("QLX sign initialize failed!\n");
    return 0;
  }
  size_t siglen = sizeof sig;
  if (EVP_PKEY_sign(r.ctx, sig, &siglen, msg, sizeof msg) <= 0) return 0;
  if (!expect_success) msg[get_random_int(0, static_cast<int>(kMessageLen) - 1)] += 1;
  if (EVP_PKEY_verify_init(r.ctx) <= 0) {
    PV_ERR("QLX verify initialize failed!\n");
    return 0;
  }
  const int v = EVP_PKEY_verify(r.ctx, sig, siglen, msg, sizeof msg);
  return (v == 1 && expect_success) || (v == 0 && !expect_success);
}

int qlx_provider_aigis_sw_test(void) {
  int ok = 1;
  for (int i = 0; i < kRounds; ++i) ok &= qlx_provider_aigis_test(PV_QUERY_SW, 1);
  for (int i = 0; i < kRounds; ++i) ok &= qlx_provider_aigis_test(PV_QUERY_SW, 0);
  return ok;
}
