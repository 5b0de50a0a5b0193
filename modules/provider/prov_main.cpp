// prov_main.cpp - the provider's entry point, its parameters and its
// algorithm query.
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "modules/provider/prov.h"
#include "qlx_version.h"

namespace qlx::prov {
namespace {

// SetText may hand out the address of these strings, so they need static storage.
constexpr char kName[] = "qlxware";
constexpr char kVersion[] = "3.0.9";

// Exactly three gettable parameters; the test copy's "fourth-param" fault
// shows the table with one more.
const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_END};
// Has to repeat the three entries of kGettable, as it replaces that table instead of extending it.
const OSSL_PARAM kGettableFour[] = {
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0),
    OSSL_PARAM_END};

// Without QLX_MODULE_FAULTS, Fault is a constant false and this always gives kGettable.
const OSSL_PARAM *GettableParams(void *) { return Fault("fourth-param") ? kGettableFour : kGettable; }

// A text answer, as a pointer or copied, whichever the caller asked for.
bool SetText(OSSL_PARAM *p, const char *text) {
  // Null means the caller did not request this parameter, which is no error.
  if (p == nullptr) return true;
  // For a pointer request the caller receives text itself, not a copy, so text must stay valid:
  // the constants do, and buildinfo does until Teardown. The copying branch below fails when the
  // caller's buffer is too small.
  if (p->data_type == OSSL_PARAM_UTF8_PTR) return OSSL_PARAM_set_utf8_ptr(p, text) != 0;
  return OSSL_PARAM_set_utf8_string(p, text) != 0;
}

// Stops at the first parameter that cannot be set; those before it are already filled in.
int GetParams(void *provctx, OSSL_PARAM params[]) {
  auto *pc = static_cast<ProvCtx *>(provctx);
  if (!SetText(OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME), kName)) return 0;
  if (!SetText(OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION), kVersion)) return 0;
  if (!SetText(OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO), pc->buildinfo)) return 0;
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
  // Without the fault a status request is left unanswered and the call still succeeds.
  if (p != nullptr && Fault("fourth-param") && !OSSL_PARAM_set_int(p, 1)) return 0;
  return 1;
}

// The colon separates aliases, so a fetch by "SM2" or by the object identifier reaches the same
// rows.
constexpr char kSm2Names[] = "SM2:1.2.156.10197.1.301";
constexpr char kAigisNames[] = "Aigis";
// OpenSSL matches a fetch's property query against these definitions: "qlx.mode=ccp" selects the
// kCcp rows alone.
constexpr char kSw[] = "provider=qlx,qlx.mode=sw";
constexpr char kCcp[] = "provider=qlx,qlx.mode=ccp";
constexpr char kAuto[] = "provider=qlx,qlx.mode=auto";

// The software implementation comes first: a fetch without "qlx.mode"
// gets it. Aigis has the software engine only.
const OSSL_ALGORITHM kKeymgmt[] = {
    {kSm2Names, kSw, Sm2KeymgmtFunctions(Mode::kSw), "SM2 keys, software engine"},
    {kSm2Names, kCcp, Sm2KeymgmtFunctions(Mode::kCcp), "SM2 keys, co-processor generation"},
    {kSm2Names, kAuto, Sm2KeymgmtFunctions(Mode::kAuto), "SM2 keys, balanced front-end"},
    {kAigisNames, kSw, AigisKeymgmtFunctions(), "Aigis level-2 keys, software engine"},
    {nullptr, nullptr, nullptr, nullptr}};

// Aigis has a single row, so asking for it with "qlx.mode=ccp" or "qlx.mode=auto" matches nothing
// in this table.
const OSSL_ALGORITHM kSignatures[] = {
    {kSm2Names, kSw, Sm2SignatureFunctions(Mode::kSw), "SM2 signatures, software engine"},
    {kSm2Names, kCcp, Sm2SignatureFunctions(Mode::kCcp), "SM2 signatures, co-processor driver"},
    {kSm2Names, kAuto, Sm2SignatureFunctions(Mode::kAuto), "SM2 signatures, balanced front-end"},
    {kAigisNames, kSw, AigisSignatureFunctions(), "Aigis level-2 signatures, software engine"},
    {nullptr, nullptr, nullptr, nullptr}};

// The calls run during static initialisation. Sm2CipherFunctions only returns a table's address,
// so the order in which the source files are initialised does not matter to it.
const OSSL_ALGORITHM kAsymCiphers[] = {
    {kSm2Names, kSw, Sm2CipherFunctions(Mode::kSw), "SM2 encryption, software engine"},
    {kSm2Names, kCcp, Sm2CipherFunctions(Mode::kCcp), "SM2 encryption, co-processor driver"},
    {kSm2Names, kAuto, Sm2CipherFunctions(Mode::kAuto), "SM2 encryption, balanced front-end"},
    {nullptr, nullptr, nullptr, nullptr}};

// Clearing no_cache lets OpenSSL keep the answer. That holds because the tables are static and the
// same for every provider context. Null tells OpenSSL that the operation is not offered.
const OSSL_ALGORITHM *QueryOperation(void *, int operation_id, int *no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_DIGEST:
      return kDigests;
    case OSSL_OP_CIPHER:
      return kCiphers;
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_SIGNATURE:
      return kSignatures;
    case OSSL_OP_ASYM_CIPHER:
      return kAsymCiphers;
    default:
      return nullptr;
  }
}

// Frees what OSSL_provider_init allocated. Pointers to buildinfo handed out by GetParams end here;
// the core handle belongs to OpenSSL and is left alone.
void Teardown(void *provctx) { delete static_cast<ProvCtx *>(provctx); }

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(Teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(GettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(GetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(QueryOperation)},
    {0, nullptr}};

}  // namespace
}  // namespace qlx::prov

// OSSL_provider_init: OpenSSL's entry point of the module. Makes a fresh
// provider context per load (no device is touched here). 1, or 0 when the
// context cannot be allocated.
extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE *handle,
                                                                        const OSSL_DISPATCH *,
                                                                        const OSSL_DISPATCH **out,
                                                                        void **provctx) {
  // The braces zero every field; nothrow turns a failed allocation into a 0 return instead of an
  // exception crossing the C interface.
  auto *pc = new (std::nothrow) qlx::prov::ProvCtx{};
  if (pc == nullptr) return 0;
  pc->handle = handle;
  char text[QLX_VERSION_LONG_LEN] = {};
  qlx_get_version(text);
  // buildinfo is one byte longer than text, so the terminator set next always fits, even when the
  // version text fills its buffer completely.
  std::memcpy(pc->buildinfo, text, sizeof text);
  pc->buildinfo[QLX_VERSION_LONG_LEN] = '\0';
  if (qlx::prov::Fault("buildinfo-dash")) {
    const size_t n = std::strlen(pc->buildinfo);
    // The n > 0 test guards the index n - 1 when the text is empty. Only one trailing dash goes:
    // "a--" would become "a-".
    if (n > 0 && pc->buildinfo[n - 1] == '-') pc->buildinfo[n - 1] = '\0';
  }
  *out = qlx::prov::kProviderFunctions;
  *provctx = pc;
  return 1;
}
