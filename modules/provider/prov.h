/* prov.h - shared declarations of the qlx OpenSSL provider.
 *
 * Every algorithm comes in three implementations, told apart by the
 * property "qlx.mode": "sw" the library's software engines, "ccp" the
 * co-processor drivers (software when the co-processor side does not start,
 * and for a request that finds no free queue), "auto" the library's
 * balanced front-ends. Fetching touches no device: the co-processor side is
 * started on the first init of a "ccp" or "auto" context (prov_device.cpp).
 *
 * Provider contexts are independent: each load into a library context gets
 * its own ProvCtx; algorithm contexts point to the provider context they
 * were made by. */
#ifndef QLX_MODULES_PROVIDER_PROV_H
#define QLX_MODULES_PROVIDER_PROV_H

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

#include "qlx_version.h"

namespace qlx::prov {

/* Mode: the implementation an algorithm context runs on. */
enum class Mode : int { kSw = 0, kCcp = 1, kAuto = 2 };

/* ProvCtx: one loaded instance of the provider. */
struct ProvCtx {
  const OSSL_CORE_HANDLE *handle;
  char buildinfo[QLX_VERSION_LONG_LEN + 1]; /* qlx_get_version's text */
};

/* DeviceReady: true when the co-processor side of the library runs in this
 * process. The first call of a process starts it (qlx_ccp_init); when that
 * fails, one log line says that "ccp" and "auto" run in software, and
 * later calls answer false without trying again. Never tears down.
 * Thread-safe. */
bool DeviceReady();

/* NoQueueWaits: makes the calling thread's driver requests answer -11 at
 * once when every hardware queue is busy (the thread's load-balancing
 * switch on) instead of waiting for a queue, so that "ccp" reruns them in
 * software. Cheap after the thread's first call. */
void NoQueueWaits();

/* Fault: in the test copy of the module (QLX_MODULE_FAULTS), true when the
 * environment variable QLX_MODULE_FAULT names |name| (alone or in a
 * comma-separated list): "carry" (partial
 * blocks are not carried across updates: the stream modes lose their
 * position, the block modes the values of the buffered bytes), "fourth-param" (a fourth gettable
 * parameter), "buildinfo-dash" (the build information without its trailing
 * dash), "distid-ignored" (SM2's Z always of the empty identity),
 * "distid-init-only" ("distid" set after the init call is ignored),
 * "raw-signature" (SM2 signatures come out as r || s, not DER),
 * "aigis-accept" (Aigis verification accepts anything), "minus-one"
 * (DigestVerify of a bad signature and a refused decryption answer -1,
 * not 0). Always false in the module that ships. */
#ifdef QLX_MODULE_FAULTS
bool Fault(const char *name);
#else
constexpr bool Fault(const char *) { return false; }
#endif

/* Algorithm tables (terminated by an entry with NULL names). */
extern const OSSL_ALGORITHM kDigests[];
extern const OSSL_ALGORITHM kCiphers[];

/* Dispatch tables of the public-key algorithms: SM2 per mode, Aigis in
 * software only. */
const OSSL_DISPATCH *Sm2KeymgmtFunctions(Mode m);
const OSSL_DISPATCH *Sm2SignatureFunctions(Mode m);
const OSSL_DISPATCH *Sm2CipherFunctions(Mode m);
const OSSL_DISPATCH *AigisKeymgmtFunctions();
const OSSL_DISPATCH *AigisSignatureFunctions();

}  // namespace qlx::prov

#endif
