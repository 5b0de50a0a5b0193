// plugverify's registration hook and its first check: the provider loads
// into several library contexts at once and names its build.
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "tools/plugverify/plugverify.h"
#include "tools/test_util/testutil.h"

namespace {

// The provider's answers; the texts belong to the provider.
const char *qlx_strings[3] = {nullptr, nullptr, nullptr};

OSSL_PARAM qlx_param_buffer[] = {
    {"name", OSSL_PARAM_UTF8_PTR, &qlx_strings[0], 0, OSSL_PARAM_UNMODIFIED},
    {"version", OSSL_PARAM_UTF8_PTR, &qlx_strings[1], 0, OSSL_PARAM_UNMODIFIED},
    {"buildinfo", OSSL_PARAM_UTF8_PTR, &qlx_strings[2], 0, OSSL_PARAM_UNMODIFIED},
    {nullptr, 0, nullptr, 0, 0},
};

int ossl_param_len(const OSSL_PARAM *params) {
  int n = 0;
  while (params[n].key != nullptr) ++n;
  return n;
}

// 0 when every answer is present and right; the first wrong one is logged.
int check_qlx_param(const OSSL_PARAM *params) {
  for (const OSSL_PARAM *p = params; p->key != nullptr; ++p) {
    const char *text = *static_cast<const char *const *>(p->data);
    if (text == nullptr) {
      PV_ERR("The param [%s] dosen't have data\n", p->key);
      return 1;
    }
    if (strcmp(p->key, "name") == 0 && strcmp(text, "qlxware") != 0) {
      PV_ERR("The provider name is wrong: %s\n", text);
      return 1;
    }
    if (strcmp(p->key, "version") == 0 && strcmp(text, "3.0.9") != 0) {
      PV_ERR("The provider version is wrong: %s\n", text);
      return 1;
    }
    if (strcmp(p->key, "buildinfo") == 0 && strcmp(text, "qlx-3.0.9-2512d11-") != 0) {
      PV_ERR("The provider buildinfo is wrong: %s\n", text);
      return 1;
    }
  }
  return 0;
}

// 0 when the provider's parameters are as expected, 1 otherwise.
int check_provider(OSSL_PROVIDER *provider) {
  const OSSL_PARAM *gettable = OSSL_PROVIDER_gettable_params(provider);
  if (gettable == nullptr) {
    PV_ERR("OSSL_PROVIDER_gettable_params failed !\n");
    return 1;
  }
  if (ossl_param_len(gettable) != 3) {
    PV_ERR("The quantity of qlx gettable_param is wrong\n");
    return 1;
  }
  if (!OSSL_PROVIDER_get_params(provider, qlx_param_buffer)) {
    PV_ERR("OSSL_PROVIDER_get_params failed !\n");
    return 1;
  }
  if (check_qlx_param(qlx_param_buffer) != 0) {
    PV_ERR("Some param data is NULL !\n");
    return 1;
  }
  return 0;
}

// Makes a library context (with want_new; else the default one, NULL) and
// loads "qlx" into it; logs in |func|'s name and answers false on failure.
bool LoadQlx(const char *func, bool want_new, OSSL_LIB_CTX **lib, OSSL_PROVIDER **prov) {
  *lib = nullptr;
  *prov = nullptr;
  if (want_new) {
    *lib = OSSL_LIB_CTX_new();
    if (*lib == nullptr) {
      PV_ERR_IN(func, "OSSL_LIB_CTX_new failed !\n");
      return false;
    }
  }
  *prov = OSSL_PROVIDER_load(*lib, "qlx");
  if (*prov == nullptr) {
    PV_ERR_IN(func, "OSSL_PROVIDER_load failed !\n");
    return false;
  }
  return true;
}

void Unload(OSSL_LIB_CTX *lib, OSSL_PROVIDER *prov) {
  if (prov != nullptr) OSSL_PROVIDER_unload(prov);
  OSSL_LIB_CTX_free(lib);
}

}  // namespace

int qlx_provider_load_unload_test(void) {
  OSSL_LIB_CTX *a = nullptr;
  OSSL_PROVIDER *pa = nullptr;
  if (!LoadQlx(__func__, true, &a, &pa)) {
    Unload(a, pa);
    return 0;
  }
  const int first = check_provider(pa);
  Unload(a, pa);
  if (first != 0) {
    PV_ERR("Checking provider failed !\n");
    return 0;
  }

  OSSL_LIB_CTX *b = nullptr, *c = nullptr, *unused = nullptr;
  OSSL_PROVIDER *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  int ok = LoadQlx(__func__, true, &b, &p1) && LoadQlx(__func__, true, &c, &p2) &&
           LoadQlx(__func__, false, &unused, &p3);
  if (ok && check_provider(p1) != 0) {
    PV_ERR("Checking provider in libctx failed !\n");
    ok = 0;
  }
  if (ok && check_provider(p2) != 0) {
    PV_ERR("Checking provider2 in libctx2 failed !\n");
    ok = 0;
  }
  if (ok && check_provider(p3) != 0) {
    PV_ERR("Checking provider3 failed !\n");
    ok = 0;
  }
  Unload(b, p1);
  Unload(c, p2);
  Unload(nullptr, p3);
  return ok;
}

// Each check is registered under its own function name.
#define PV_ADD(fn) add_test(#fn, fn)

int setup_tests(void) {
  PV_ADD(qlx_provider_load_unload_test);
  PV_ADD(qlx_provider_sm3_ccp_test);
  PV_ADD(qlx_provider_sm3_sw_test);
  PV_ADD(qlx_provider_sm4_ccp_test);
  PV_ADD(qlx_provider_sm4_sw_test);
  PV_ADD(qlx_provider_sm2_ccp_test);
  PV_ADD(qlx_provider_sm2_sw_test);
  PV_ADD(qlx_provider_aigis_sw_test);
  return 1;
}
