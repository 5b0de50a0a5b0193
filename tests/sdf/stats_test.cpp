// labels: unit;mp
// The SDF statistics in "sdf_status": the writers' counter map, the mode
// index of an identifier, the failure ring read back through
// VQSDF_GetDeviceFailureInfo, the readers' argument order and results, and
// exact totals from 4 processes x 8 threads. Cases run in child processes:
// the area lives at one fixed address per process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stats_area.h"
#include "qlx_sdf.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_stats.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using qlx::test::RunChildren;
using qlx::test::RunInChild;
using qlx::test::TempRoot;

// Reads counter i out of a byte copy of the area: 64-bit values lie back to back from
// QLM_COUNTERS_OFFSET. memcpy is used because a string's buffer promises no alignment at that
// offset. Nothing is range-checked, so the caller must pass the whole area.
uint64_t Counter(const std::string &area, int i) {
  uint64_t v;
  std::memcpy(&v, area.data() + QLM_COUNTERS_OFFSET + 8 * i, sizeof v);
  return v;
}

// An open device and session of this process (the registries' records).
void *OpenSession() {
  // Builds the records by hand instead of through the public open calls. A null return means that
  // an allocation or a link failed. The records are not taken down again; they end with the child
  // process.
  sdf_device_handle *d = sdf_device_alloc();
  if (d == nullptr || sdf_device_link(d) != 0) return nullptr;
  sdf_device_set_valid(d);
  sdf_session_handle *s = sdf_session_alloc();
  if (s == nullptr) return nullptr;
  // The device is set before the session is marked valid and linked, so the registry does not hold
  // a session without its device.
  s->device = d;
  sdf_session_set_valid(s);
  return sdf_session_link(s) == 0 ? s : nullptr;
}

// Collects mismatches as text, because a gtest expectation that fails in a child process is not
// counted in the parent. The child returns the text and the parent compares it with the empty
// string.
struct Checks {
  std::string errors;
  void Eq(const std::string &what, long long got, long long want) {
    if (got != want) errors += what + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "\n";
  }
};

// What |fn| logged on standard error.
std::string Logged(const std::function<void()> &fn) {
  // gtest allows one stderr capture at a time, so fn must not start another, and calls of this
  // helper cannot be nested.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Index 5 stands for an identifier without a counted mode and comes with a log line; 0 to 4 are
// silent. The bits above the SM4 identifier do not matter: 0x10000402 gives 1, as SGD_SM4_CBC
// does.
TEST(SdfStats, ModeIndexOfIdentifiers) {
  struct Case {
    uint32_t id;
    uint32_t mode;
    bool logs;
  } cases[] = {{SGD_SM4_ECB, 0, false}, {SGD_SM4_CBC, 1, false}, {SGD_SM4_OFB, 2, false}, {SGD_SM4_CFB, 3, false},
               {SGD_SM4_CTR, 4, false}, {0x410, 5, true},        {SGD_SM4, 5, true},      {0x10000402, 1, false}};
  for (const Case &c : cases) {
    // 99 is no expected index, so a result that was not assigned shows up.
    uint32_t got = 99;
    const std::string log = Logged([&] { got = crypt_mode_convert_qlm_mode(c.id); });
    EXPECT_EQ(got, c.mode) << std::hex << c.id;
    EXPECT_EQ(log.find("invalid sym_mode: 0x") != std::string::npos, c.logs) << std::hex << c.id << log;
  }
}

TEST(SdfStats, WritersCountIntoTheDocumentedCounters) {
  TempRoot root;
  ASSERT_EQ(RunInChild([] {
              Checks c;
              g_qlm_monitor = 1;
              if (qlx_sdf_qlm_attach() == nullptr) return std::string("attach");
              // op: 0 sign, 1 verify, 2, 3, 4 enc, 5 dec, 6 key agreement; 0x14 is 4.
              for (uint32_t op : {0u, 1u, 1u, 2u, 3u, 4u, 4u, 4u, 5u, 6u, 0x14u})
                c.Eq("asym", qlx_add_asym_status_info(SDF_QLM_CLASS_SM2, op, 1), 0);
              // Accepted with 0 but added to no counter: the eleven SM2 calls above, of amount 1
              // each, already make up the whole sum 4+1+1+2+1+1+1 expected below.
              c.Eq("rsa", qlx_add_asym_status_info(SDF_QLM_CLASS_RSA, 0, 100), 0);
              const std::string bad_asym = Logged([] {
                qlx_add_asym_status_info(2, 0, 100);
                qlx_add_asym_status_info(SDF_QLM_CLASS_SM2, 7, 100);
              });
              if (bad_asym.find("only support sm2 and rsa algorithm now") == std::string::npos ||
                  bad_asym.find("invalid asym_op: 7") == std::string::npos)
                c.errors += "asym logs: " + bad_asym;
              // Each amount is unique to its class, mode and direction, so two swapped counters
              // cannot go unnoticed. Class 3, mode 1, direction 1 adds 3000 + 10 + 1 = 3011.
              for (uint32_t cls = 2; cls <= 4; ++cls)
                for (uint32_t m = 0; m < 5; ++m)
                  for (int d = 0; d < 2; ++d)
                    qlx_add_sym_status_info(cls, d, m, 1000 * cls + 10 * m + d);
              // Mode 5 is what crypt_mode_convert_qlm_mode returns for an uncounted mode; the
              // writer refuses it, just as it refuses the unknown class 5.
              const std::string bad_sym = Logged([] {
                qlx_add_sym_status_info(5, 0, 0, 1);
                qlx_add_sym_status_info(2, 0, 5, 1);
              });
              if (bad_sym.find("only support sm4, aes128 and aes256 algorithm now") == std::string::npos ||
                  bad_sym.find("invalid sym_mode: 5") == std::string::npos)
                c.errors += "sym logs: " + bad_sym;
              c.Eq("hash", qlx_add_hash_status_info(SDF_QLM_CLASS_SM3, 64), 0);
              if (Logged([] { qlx_add_hash_status_info(2, 1); }).find("only support sm3 algorithm now") ==
                  std::string::npos)
                c.errors += "hash log\n";
              return c.errors;
            }),
            "");
  // Read once the child has ended, so the numbers come from the shared file and not from the
  // writer's memory.
  const std::string a = root.ReadFile("/dev/shm/sdf_status");
  // Ten counters per class, two per mode, with the direction last: class 3, mode 1, direction 1 is
  // 10 * 1 + 2 * 1 + 1 = 13. The three classes fill 0 to 29.
  for (int cls = 2; cls <= 4; ++cls)
    for (int m = 0; m < 5; ++m)
      for (int d = 0; d < 2; ++d)
        EXPECT_EQ(Counter(a, 10 * (cls - 2) + 2 * m + d), 1000u * cls + 10 * m + d) << cls << m << d;
  EXPECT_EQ(Counter(a, 13), 3011u);  // AES-128 CBC decrypted
  // Counters 30 to 37: operation 4 (three calls plus 0x14), 5, sign, verify, one each for 2 and 3,
  // key agreement, and the SM3 bytes.
  const uint64_t want[8] = {4, 1, 1, 2, 1, 1, 1, 64};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Counter(a, 30 + i), want[i]) << 30 + i;
  // The rest must stay zero, which also shows that the refused calls wrote nothing here.
  for (int i = 38; i < 128; ++i) EXPECT_EQ(Counter(a, i), 0u) << i;
}

TEST(SdfStats, MonitorOffCountsNothingAndReadersStillRead) {
  TempRoot root;
  ASSERT_EQ(RunInChild([] {
              Checks c;
              g_qlm_monitor = 1;
              if (qlx_sdf_qlm_attach() == nullptr) return std::string("attach");
              void *s = OpenSession();
              qlx_add_hash_status_info(SDF_QLM_CLASS_SM3, 5);
              // From here the writers drop their amounts, while the area stays attached. The
              // readers do not depend on the flag, so the 5 bytes counted before remain readable.
              g_qlm_monitor = 0;
              qlx_add_hash_status_info(SDF_QLM_CLASS_SM3, 100);
              qlx_add_sym_status_info(2, 0, 0, 100);
              qlx_add_asym_status_info(0, 0, 100);
              qlx_add_failure_status_info("f", -1);
              // The nines make a reader that returns SDR_OK without filling sym fail the check:
              // the sum would be 18, not 0.
              uint64_t h = 0, sym[2] = {9, 9}, ecc[8];
              c.Eq("hash rc", VQSDF_GetHashProcessedBytes(s, SGD_SM3, &h), SDR_OK);
              c.Eq("hash", h, 5);
              c.Eq("sym rc", VQSDF_GetSymProcessedBytes(s, SGD_SM4_ECB, sym), SDR_OK);
              c.Eq("sym", sym[0] + sym[1], 0);
              c.Eq("ecc rc", VQSDF_GetECCProcessedTransactions(s, SGD_SM2_1, ecc), SDR_OK);
              c.Eq("ecc sign", ecc[2], 0);
              unsigned n = 7;
              // A null buffer asks for the size only. The answer is SDR_EXT_SIZE even when there
              // are no failures, with the count in n.
              c.Eq("failures", VQSDF_GetDeviceFailureInfo(s, nullptr, &n), SDR_EXT_SIZE);
              c.Eq("failure count", n, 0);
              return c.errors;
            }),
            "");
}

TEST(SdfStats, FailureRingKeepsTheLatest564OldestFirst) {
  TempRoot root;
  ASSERT_EQ(RunInChild([] {
              Checks c;
              g_qlm_monitor = 1;
              if (qlx_sdf_qlm_attach() == nullptr) return std::string("attach");
              void *s = OpenSession();
              if (s == nullptr) return std::string("session");
              unsigned n = 99;
              c.Eq("empty rc", VQSDF_GetDeviceFailureInfo(s, nullptr, &n), SDR_EXT_SIZE);
              c.Eq("empty count", n, 0);
              // Code 0 is no failure: the call succeeds and records nothing.
              c.Eq("zero code rc", qlx_add_failure_status_info("never", 0), 0);
              // The comma operator runs the reader first for its effect on n, then passes n on.
              c.Eq("still empty", (VQSDF_GetDeviceFailureInfo(s, nullptr, &n), n), 0);
              const std::string long_name(60, 'f');
              qlx_add_failure_status_info(long_name.c_str(), 1);
              // With the long-named failure 1 this makes 565 records for 564 places, so failure
              // 565 displaces failure 1 and failure 2 becomes the oldest.
              for (int i = 2; i <= 565; ++i) qlx_add_failure_status_info(("fn_" + std::to_string(i)).c_str(), -i);
              c.Eq("size rc", VQSDF_GetDeviceFailureInfo(s, nullptr, &n), SDR_EXT_SIZE);
              c.Eq("count", n, 564);
              std::vector<qlm_failure_record> r(564);
              // On input n is the room in records. One too few is refused, and n is set to the
              // number needed.
              n = 563;
              c.Eq("small rc", VQSDF_GetDeviceFailureInfo(s, r.data(), &n), SDR_EXT_SIZE);
              c.Eq("needed", n, 564);
              // More room is announced than r has. That holds here because the reader returns at
              // most the 564 records of the ring.
              n = 600;
              c.Eq("read rc", VQSDF_GetDeviceFailureInfo(s, r.data(), &n), SDR_OK);
              // On success n is left as given, so it does not tell how many records were written.
              c.Eq("count as given", n, 600);
              c.Eq("first is failure 2", r[0].error, -2);
              c.Eq("last is failure 565", r[563].error, -565);
              // Record i is failure i + 2: r[0] has error -2 and r[563] has -565.
              for (int i = 0; i < 564; ++i)
                if (r[i].error != -(i + 2) || std::string(r[i].function) != "fn_" + std::to_string(i + 2) ||
                    std::string(r[i].tag) != "SDF" || r[i].pid != getpid())
                  c.errors += "record " + std::to_string(i) + "\n";
              if (std::string(r[0].cmdline) != program_invocation_short_name) c.errors += "program name\n";
              return c.errors;
            }),
            "");
  const std::string a = root.ReadFile("/dev/shm/sdf_status");
  qlm_failure_record first;
  // In the file the records keep their slots, 232 bytes each after an 8-byte header. Failure k
  // goes to slot (k - 1) % 564, so the last slot still holds failure 564 and failure 565 sits in
  // slot 0.
  std::memcpy(&first, a.data() + QLM_FAILURES_OFFSET + 8 + 232 * 564 - 232, sizeof first);  // slot 563
  EXPECT_EQ(first.error, -564);
}

TEST(SdfStats, ReadersCheckArgumentsInOrder) {
  TempRoot root;
  ASSERT_EQ(RunInChild([] {
              Checks c;
              // The area is deliberately not attached yet, so that the cases below can reach the
              // "g_sdf_qlm_head is null" refusal.
              g_qlm_monitor = 1;
              void *s = OpenSession();
              if (s == nullptr) return std::string("session");
              uint64_t v[8];
              unsigned n = 0;
              // Several cases are wrong in more than one way, and the message tells which check
              // came first. Passing v as the session while no area is attached must complain about
              // the session.
              struct Case {
                const char *what;
                std::function<int()> call;
                int rc;
                const char *log;
              } cases[] = {
                  {"failure: NULL count first", [&] { return VQSDF_GetDeviceFailureInfo(nullptr, nullptr, nullptr); },
                   SDR_INARGERR, "puiNums is null"},
                  {"failure: NULL session", [&] { return VQSDF_GetDeviceFailureInfo(nullptr, nullptr, &n); },
                   SDR_INARGERR, "hSessionHandle is null"},
                  {"failure: no area", [&] { return VQSDF_GetDeviceFailureInfo(s, nullptr, &n); }, SDR_INARGERR,
                   "g_sdf_qlm_head is null"},
                  {"ecc: NULL out first", [&] { return VQSDF_GetECCProcessedTransactions(nullptr, 1, nullptr); },
                   SDR_INARGERR, "pECCTransactions is null"},
                  {"ecc: SGD_SM3", [&] { return VQSDF_GetECCProcessedTransactions(s, SGD_SM3, v); },
                   SDR_ALGNOTSUPPORT, "only support SGD_SM2 (0x20100)"},
                  {"ecc: session before area", [&] { return VQSDF_GetECCProcessedTransactions(v, SGD_SM2_3, v); },
                   SDR_INARGERR, "session handle is invalid"},
                  {"sym: NULL out", [&] { return VQSDF_GetSymProcessedBytes(s, 0x10000401, nullptr); },
                   SDR_INARGERR, "pSymBytes is null"},
                  {"sym: AES id", [&] { return VQSDF_GetSymProcessedBytes(s, 0x10000401, v); }, SDR_ALGNOTSUPPORT,
                   "only support SGD_SM4 (0x400)"},
                  {"sym: SM4 without a counted mode", [&] { return VQSDF_GetSymProcessedBytes(s, SGD_SM4, v); },
                   SDR_ALGNOTSUPPORT, "invalid sym_mode: 0x0"},
                  {"sym: SM4 MAC", [&] { return VQSDF_GetSymProcessedBytes(s, SGD_SM4_MAC, v); }, SDR_ALGNOTSUPPORT,
                   "only support SGD_SM4 (0x400)"},
                  {"hash: NULL out before a wrong id", [&] { return VQSDF_GetHashProcessedBytes(s, 7, nullptr); },
                   SDR_INARGERR, "pHashBytes is null"},
                  {"hash: wrong id", [&] { return VQSDF_GetHashProcessedBytes(s, 7, v); }, SDR_ALGNOTSUPPORT,
                   "only support SGD_SM3(1)"},
                  {"hash: no area", [&] { return VQSDF_GetHashProcessedBytes(s, SGD_SM3, v); }, SDR_INARGERR,
                   "g_sdf_qlm_head is null"},
              };
              for (const Case &k : cases) {
                int rc = 0;
                const std::string log = Logged([&] { rc = k.call(); });
                c.Eq(k.what, rc, k.rc);
                // The code alone is not enough, since many of the refusals share SDR_INARGERR.
                if (log.find(k.log) == std::string::npos) c.errors += std::string(k.what) + " log: " + log;
              }
              // With the area attached, the same session and both SM2 identifiers are accepted.
              if (qlx_sdf_qlm_attach() == nullptr) return std::string("attach");
              c.Eq("ecc SGD_SM2_3", VQSDF_GetECCProcessedTransactions(s, SGD_SM2_3, v), SDR_OK);
              c.Eq("ecc SGD_SM2", VQSDF_GetECCProcessedTransactions(s, SGD_SM2, v), SDR_OK);
              return c.errors;
            }),
            "");
}

TEST(SdfStats, FourProcessesOfEightThreadsGiveExactTotals) {
  TempRoot root;
  // Being constexpr, these can be used inside the lambdas without being captured.
  constexpr int kProcs = 4, kThreads = 8, kOps = 10000;
  const std::vector<int> codes = RunChildren(kProcs, [](int) {
    g_qlm_monitor = 1;
    // Each child attaches for itself; a failure becomes exit code 1, which the parent checks.
    if (qlx_sdf_qlm_attach() == nullptr) return 1;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([] {
        for (int i = 0; i < kOps; ++i) {
          qlx_add_sym_status_info(SDF_QLM_CLASS_AES256, 1, 4, 3);
          qlx_add_hash_status_info(SDF_QLM_CLASS_SM3, 7);
          qlx_add_asym_status_info(SDF_QLM_CLASS_SM2, 6, 1);
          if (i % 500 == 0) qlx_add_failure_status_info("worker", -1);
        }
      });
    // All threads must be joined before the child returns: destroying a joinable std::thread ends
    // the process.
    for (auto &t : ts) t.join();
    return 0;
  });
  for (int c : codes) EXPECT_EQ(c, 0);
  const std::string a = root.ReadFile("/dev/shm/sdf_status");
  // 4 * 8 * 10000 = 320000 rounds. Any lost update between threads or processes leaves a total
  // short.
  const uint64_t n = uint64_t{kProcs} * kThreads * kOps;
  // AES-256, mode 4, direction 1 is counter 10 * 2 + 2 * 4 + 1 = 29, with 3 bytes a round: 960000.
  EXPECT_EQ(Counter(a, 29), 3 * n);
  EXPECT_EQ(Counter(a, 37), 7 * n);
  EXPECT_EQ(Counter(a, 36), n);
  uint32_t count;
  // The stored count is a running total, not the ring's fill: 20 failures per thread make 640,
  // more than the 564 records kept.
  std::memcpy(&count, a.data() + QLM_FAILURES_OFFSET + 4, sizeof count);
  EXPECT_EQ(count, uint32_t{kProcs} * kThreads * (kOps / 500));
}

}  // namespace
