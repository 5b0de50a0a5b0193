// eng_main.cpp - the "qlx" engine: binding, life cycle and control commands.
//
// OpenSSL loads qlx.so as a dynamic engine (ENGINE_by_id("qlx") with
// OPENSSL_ENGINES naming its directory) and calls Bind. The method tables
// live from the first Bind to the last destroy in the process. init and
// finish are cheap: the co-processor side starts on the first operation
// that needs it and is never stopped here (the library's exit handler
// does that).
#include <stdio.h>
#include <string.h>

#include <mutex>

#include <openssl/async.h>
#include <openssl/engine.h>

#include "modules/engine/eng_async.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/eng_version.h"
#include "modules/engine/internal.h"

namespace qlx::eng {
namespace {

constexpr char kId[] = "qlx";
constexpr char kName[] = "qlx engine: SM2, SM3, SM4, AES, SHA-2, P-256 and random bytes over libqlx";

// Numbering starts at ENGINE_CMD_BASE because OpenSSL keeps the lower numbers for its own generic
// controls.
enum Cmd {
  kUseCcpAll = ENGINE_CMD_BASE,
  kUseSwSel,
  kUseAutoSel,
  kUseNotifiedMode,
  kUseEventMode,
  kUseRandNormal,
  kUseRandPerf,
  kSetCpuAffinity,
  kSetProactivePoll,
  kFindAlgo,
  kGetVersionInfo,
  kDoProactivePollFunc,
  kGetReadyAsyncJobFunc,
};

// OpenSSL searches this table by number and expects ascending order, so entries follow the order
// of Cmd; the zero entry ends the list.
const ENGINE_CMD_DEFN kCmds[] = {
    {kUseCcpAll, "use_ccp_all", "Run later operations on the co-processor", ENGINE_CMD_FLAG_NO_INPUT},
    {kUseSwSel, "use_qlx_sw_sel", "Run later operations in software", ENGINE_CMD_FLAG_NO_INPUT},
    {kUseAutoSel, "use_qlx_auto_sel", "Choose the engine per request (default)", ENGINE_CMD_FLAG_NO_INPUT},
    {kUseNotifiedMode, "use_notified_mode", "Asynchronous jobs: notified completion", ENGINE_CMD_FLAG_NO_INPUT},
    {kUseEventMode, "use_event_mode", "Asynchronous jobs: event completion", ENGINE_CMD_FLAG_NO_INPUT},
    {kUseRandNormal, "use_rand_normal_mode", "Random bytes with the online quality check",
     ENGINE_CMD_FLAG_NO_INPUT},
    {kUseRandPerf, "use_rand_perf_mode", "Random bytes without the online quality check",
     ENGINE_CMD_FLAG_NO_INPUT},
    {kSetCpuAffinity, "set_cpu_affinity", "Accepted; no effect", ENGINE_CMD_FLAG_NO_INPUT},
    {kSetProactivePoll, "set_proactive_poll_ccp_mode", "Accepted; no effect (fetching the poll functions turns it on)", ENGINE_CMD_FLAG_NO_INPUT},
    {kFindAlgo, "find_algo_in_qlx", "Non-zero when the co-processor has the algorithm id",
     ENGINE_CMD_FLAG_NUMERIC},
    {kGetVersionInfo, "get_qlx_version_info", "Fill two version records (engine, library)",
     ENGINE_CMD_FLAG_INTERNAL},
    {kDoProactivePollFunc, "do_proactive_poll_ccp_func", "Get the completion-driving routine",
     ENGINE_CMD_FLAG_INTERNAL},
    {kGetReadyAsyncJobFunc, "get_ready_async_job_func", "Get the ready-job routine", ENGINE_CMD_FLAG_INTERNAL},
    {0, nullptr, nullptr, 0},
};

// Returns 1 or 0 except for find_algo_in_qlx, which passes on FindAlgo's answer. A case that needs
// |p| and gets NULL breaks out of the switch to the shared error at the end.
int Ctrl(ENGINE *, int cmd, long i, void *p, void (*)(void)) {
  switch (cmd) {
    case kUseCcpAll:
      return SetMode(Mode::kCcpAll) ? 1 : 0;
    case kUseSwSel:
      return SetMode(Mode::kSwSel) ? 1 : 0;
    case kUseAutoSel:
      return SetMode(Mode::kAutoSel) ? 1 : 0;
    case kUseNotifiedMode:
    case kUseEventMode:
      // Event completion is mode 2, notified completion mode 1.
      SetCompletionMode(cmd == kUseEventMode ? 2 : 1);
      return 1;
    case kUseRandNormal:
    case kUseRandPerf:
      SetRandNormalMode(cmd == kUseRandNormal);
      return 1;
    case kSetCpuAffinity:
    case kSetProactivePoll:
      return 1;
    case kFindAlgo:
      return FindAlgo(i);
    case kGetVersionInfo:
      if (p == nullptr) break;
      FillVersions(static_cast<qlx_version_info *>(p));
      return 1;
    case kDoProactivePollFunc:
      if (p == nullptr) break;
      SetThreadProactive();
      *static_cast<void (**)(void)>(p) = ProactivePoll;
      return 1;
    case kGetReadyAsyncJobFunc:
      if (p == nullptr) break;
      SetThreadProactive();
      *static_cast<ASYNC_JOB *(**)(void)>(p) = NextReadyJob;
      return 1;
    default:
      ENG_LOG(ENG_LOG_ERR, "unknown control command %d\n", cmd);
      return 0;
  }
  ENG_LOG(ENG_LOG_ERR, "control command %d needs a pointer\n", cmd);
  return 0;
}

std::mutex g_bind_mu;
int g_binds = 0;  // method tables live while this is above 0 (under g_bind_mu)

// Public-key methods of each bound ENGINE (under g_bind_mu); OpenSSL has
// freed them by the time it calls Destroy. A plain table: OpenSSL's exit
// handler frees engines after the module's static destructors ran.
struct PkeyTables {
  // NULL marks a free slot.
  ENGINE *e;
  EVP_PKEY_METHOD *sm2;
  EVP_PKEY_METHOD *ec;
};
constexpr size_t kMaxBound = 64;
PkeyTables g_pkey[kMaxBound] = {};

// Claims the first free slot for |e|; the caller holds g_bind_mu. Each ENGINE needs a pair of its
// own because OpenSSL frees an engine's public-key methods together with that engine, and a shared
// pair would be freed twice.
bool AddPkeyTables(ENGINE *e) {
  for (PkeyTables &t : g_pkey) {
    if (t.e != nullptr) continue;
    PkeyTables n = {e, NewSm2Method(), NewEcMethod()};
    // The slot is filled only when both methods exist. EVP_PKEY_meth_free ignores NULL, so either
    // one may be the one that failed.
    if (n.sm2 == nullptr || n.ec == nullptr) {
      EVP_PKEY_meth_free(n.sm2);
      EVP_PKEY_meth_free(n.ec);
      return false;
    }
    t = n;
    return true;
  }
  ENG_LOG(ENG_LOG_ERR, "more than %zu engines bound at once\n", kMaxBound);
  return false;
}

// Only clears the slot for reuse. The methods must have been freed already, by OpenSSL or by the
// failure path of BindQlx.
void DropPkeyTables(ENGINE *e) {
  for (PkeyTables &t : g_pkey)
    if (t.e == e) t = PkeyTables{};
}

// Takes g_bind_mu itself, so a caller must not hold it. With two engines bound, the first call
// brings g_binds from 2 to 1 and leaves the shared digest and cipher tables alone; the second
// reaches 0 and frees them.
int Destroy(ENGINE *e) {
  std::lock_guard<std::mutex> lock(g_bind_mu);
  DropPkeyTables(e);
  if (--g_binds == 0) {
    FreeDigests();
    FreeSm4Ciphers();
    FreeAesCiphers();
  }
  return 1;
}

int Init(ENGINE *) { return 1; }
// The last functional reference went: the poll thread stops (the next
// request starts it again).
int Finish(ENGINE *) {
  PollerStop();
#ifdef QLX_MODULE_FAULTS
  // Read once the poll thread has ended, and printed straight to standard error, so the log
  // threshold does not filter this line.
  const AsyncCounts c = Counts();
  fprintf(stderr, "qlx engine: %llu requests, %llu pauses, %llu deliveries, %llu timeouts\n",
          static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.pauses),
          static_cast<unsigned long long>(c.deliveries), static_cast<unsigned long long>(c.timeouts));
#endif
  return 1;
}

// Builds the shared tables on the first bind and |e|'s own methods on every bind, then registers
// everything on |e|. On failure it takes its own work back and returns 0.
int BindQlx(ENGINE *e) {
  {
    std::lock_guard<std::mutex> lock(g_bind_mu);
    // The chain stops at the first failure, so all three Free calls run even when a later family
    // was not created.
    if (g_binds == 0 && !(CreateDigests() && CreateSm4Ciphers() && CreateAesCiphers())) {
      FreeDigests();
      FreeSm4Ciphers();
      FreeAesCiphers();
      return 0;
    }
    if (!AddPkeyTables(e)) {
      // At 0 the shared tables were created by this very call and go again; above 0 they serve
      // engines bound earlier and have to stay.
      if (g_binds == 0) {
        FreeDigests();
        FreeSm4Ciphers();
        FreeAesCiphers();
      }
      return 0;
    }
    // Counted before the setters run, because their failure path undoes the bind through Destroy,
    // which takes one off again.
    ++g_binds;
  }
  // Runs without g_bind_mu. The public-key methods are registered last, so a failure of an earlier
  // setter leaves them still owned by this module.
  if (ENGINE_set_id(e, kId) != 1 || ENGINE_set_name(e, kName) != 1 || ENGINE_set_init_function(e, Init) != 1 ||
      ENGINE_set_finish_function(e, Finish) != 1 || ENGINE_set_destroy_function(e, Destroy) != 1 ||
      ENGINE_set_ctrl_function(e, Ctrl) != 1 || ENGINE_set_cmd_defns(e, kCmds) != 1 ||
      ENGINE_set_digests(e, Digests) != 1 || ENGINE_set_ciphers(e, Ciphers) != 1 ||
      ENGINE_set_RAND(e, RandMethod()) != 1 || ENGINE_set_pkey_meths(e, PkeyMeths) != 1) {
    // The ENGINE does not hand the public-key methods out yet: free them here.
    {
      // The inner block releases the lock before Destroy takes it again; std::mutex is not
      // recursive.
      std::lock_guard<std::mutex> lock(g_bind_mu);
      for (const PkeyTables &t : g_pkey) {
        if (t.e == e) {
          EVP_PKEY_meth_free(t.sm2);
          EVP_PKEY_meth_free(t.ec);
        }
      }
    }
    (void)ENGINE_set_pkey_meths(e, nullptr);
    (void)Destroy(e);
    return 0;
  }
  return 1;
}

}  // namespace

// OpenSSL calls this in two ways: with |m| NULL for the list of ids and their count, otherwise for
// the one method of |nid|. It also asks here for the methods it is about to free with an engine,
// so the slot has to stay filled until Destroy.
int PkeyMeths(ENGINE *e, EVP_PKEY_METHOD **m, const int **nids, int nid) {
  static const int kNids[] = {NID_sm2, EVP_PKEY_EC};
  if (m == nullptr) {
    *nids = kNids;
    return 2;
  }
  *m = nullptr;
  // Another thread may be binding or destroying an engine, which rewrites slots.
  std::lock_guard<std::mutex> lock(g_bind_mu);
  for (const PkeyTables &t : g_pkey)
    if (t.e == e) *m = nid == NID_sm2 ? t.sm2 : nid == EVP_PKEY_EC ? t.ec : nullptr;
  // 0 with *m NULL when |e| has no slot or |nid| is neither of the two ids.
  return *m != nullptr ? 1 : 0;
}

int Ciphers(ENGINE *, const EVP_CIPHER **c, const int **nids, int nid) {
  // Static, since the caller keeps a pointer to it. The ids are copied one by one, 5 for SM4 and 9
  // for AES, so an id added to either family needs an entry here to be listed.
  static const int kAll[] = {kSm4Nids[0], kSm4Nids[1], kSm4Nids[2], kSm4Nids[3], kSm4Nids[4],
                             kAesNids[0], kAesNids[1], kAesNids[2], kAesNids[3], kAesNids[4],
                             kAesNids[5], kAesNids[6], kAesNids[7], kAesNids[8]};
  if (c == nullptr) {
    *nids = kAll;
    return static_cast<int>(sizeof(kAll) / sizeof(kAll[0]));
  }
  *c = Sm4Cipher(nid);
  // SM4 is asked first, and AES only when that finds nothing; an id unknown to both gives NULL and
  // 0.
  if (*c == nullptr) *c = AesCipher(nid);
  return *c != nullptr ? 1 : 0;
}

}  // namespace qlx::eng

extern "C" {

// A loader that names no id is accepted; any id other than "qlx" is refused before anything is
// built.
static int qlx_engine_bind(ENGINE *e, const char *id) {
  if (id != nullptr && strcmp(id, "qlx") != 0) return 0;
  return qlx::eng::BindQlx(e);
}

// These macros define v_check and bind_engine, the symbols OpenSSL's dynamic loader looks up by
// default: the first settles the interface version, the second ends in the function above.
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(qlx_engine_bind)

}  // extern "C"
