// labels: sim;mp
// The qlx OpenSSL provider on simulated machines, through OpenSSL alone:
// the comparison table with the default provider in co-processor and
// balanced mode, the device's descriptor count rising in co-processor mode
// and standing still in software mode, SM3 and copied and restarted SM4
// contexts on the device, and a machine without co-processor functions, where "ccp" and
// "auto" run in software after one log line. Each case runs in a child
// process of its own with a fresh machine and a fresh library state.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>


#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/queue_holder.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/modules/prov_checks.h"
#include "tests/modules/prov_sim_support.h"
#include "tests/modules/prov_support.h"
#include "tests/modules/prov_table.h"

namespace {

using qlx::test::CompareTable;
using qlx::test::LoadedLib;
using qlx::test::ModuleDir;
using qlx::test::SimCcpCounter;
using qlx::test::SimMachine;

using qlx::test::InMachine;
using qlx::test::kNoDevice;
using qlx::test::Machine;

uint64_t Descriptors(const SimMachine &m) { return SimCcpCounter(m, 0, "descriptors"); }

const std::vector<size_t> kAll(std::begin(qlx::test::kLengths), std::end(qlx::test::kLengths));

class ProviderSimTable : public ::testing::TestWithParam<const char *> {};

TEST_P(ProviderSimTable, CoprocessorAndBalancedEqualDefault) {
  const char *name = GetParam();
  EXPECT_EQ(InMachine(Machine(),
                      [name](SimMachine &m, LoadedLib &q) -> std::string {
                        const uint64_t d0 = Descriptors(m);
                        std::string r = CompareTable(q.lib(), "ccp", name, kAll, false);
                        if (!r.empty()) return r;
                        const uint64_t d1 = Descriptors(m);
                        if (d1 <= d0) return "ccp mode wrote no descriptor";
                        r = CompareTable(q.lib(), "auto", name);
                        if (!r.empty()) return r;
                        const uint64_t d2 = Descriptors(m);
                        r = CompareTable(q.lib(), "sw", name, {16384, 32769});
                        if (!r.empty()) return r;
                        if (Descriptors(m) != d2) return "sw mode wrote descriptors";
                        return "";
                      }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ProviderSimTable, ::testing::ValuesIn(qlx::test::kSm4Names),
                         [](const auto &info) {
                           std::string n = info.param;
                           return n.replace(n.find('-'), 1, "_");
                         });

TEST(ProviderSim, Sm3AndCopiedContextsOnTheDevice) {
  EXPECT_EQ(InMachine(Machine(),
                      [](SimMachine &m, LoadedLib &q) -> std::string {
                        for (const char *mode : {"ccp", "auto"}) {
                          const uint64_t d0 = Descriptors(m);
                          std::string r = qlx::test::Sm3Check(q.lib(), mode);
                          if (r.empty()) r = qlx::test::Sm4CopyCheck(q.lib(), mode);
                          if (r.empty()) r = qlx::test::Sm4RestartCheck(q.lib(), mode);
                          if (!r.empty()) return r;
                          if (std::string(mode) == "ccp" && Descriptors(m) <= d0) return "ccp wrote no descriptor";
                        }
                        return "";
                      }),
            "");
}

// While another process holds every queue, each co-processor request
// finds none (-11) and runs in software: results as the default
// provider's (a stream's carried position and key stream, and in-place
// data, are as they were before the refused request), no descriptor
// written.
TEST(ProviderSim, NoFreeQueueRerunsInSoftware) {
  EXPECT_EQ(InMachine(
                Machine(),
                [](SimMachine &m, LoadedLib &q) -> std::string {
                  qlx::test::QueueHolder holder;
                  if (holder.held() <= 0) return "the holder took no queue";
                  const uint64_t d0 = Descriptors(m);
                  std::string r;
                  for (const char *name : qlx::test::kSm4Names)
                    if (r.empty()) r = CompareTable(q.lib(), "ccp", name, {17, 257, 16384}, false);
                  for (const char *name : {"SM4-CTR", "SM4-CFB", "SM4-OFB"}) {
                    if (r.empty()) r = CompareTable(q.lib(), "auto", name, {257, 16384}, false);
                    for (const char *mode : {"ccp", "auto"})
                      if (r.empty()) r = qlx::test::InPlaceCheck(q.lib(), mode, name);
                  }
                  if (r.empty()) r = qlx::test::Sm3Check(q.lib(), "ccp");
                  if (r.empty() && Descriptors(m) != d0) r = "descriptors written while every queue was held";
                  return r;
                },
                120000),
            "");
}

// Without co-processor functions "ccp" and "auto" still fetch, and run in
// software with the same results; the process says so once.
TEST(ProviderSim, WithoutCoprocessorCcpAndAutoRunInSoftware) {
  const qlx::test::ChildStreams s = qlx::test::RunWithStreams(
      [] {
        const std::string r = InMachine(kNoDevice, [](SimMachine &, LoadedLib &q) -> std::string {
          for (const char *mode : {"ccp", "auto"}) {
            std::string r = CompareTable(q.lib(), mode, "SM4-CBC", {1, 17, 32, 257});
            if (r.empty()) r = CompareTable(q.lib(), mode, "SM4-CTR", {1, 17, 257});
            if (r.empty()) r = qlx::test::Sm3Check(q.lib(), mode);
            if (!r.empty()) return r;
          }
          return "";
        });
        std::fputs(r.c_str(), stdout);
        return r.empty() ? 0 : 1;
      },
      120000);
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(qlx::test::CountOf(s.err, "qlx.mode=ccp and qlx.mode=auto run in software"), 1u) << s.err;
}

}  // namespace
