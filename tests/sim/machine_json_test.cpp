// The simulated machine's description: a number that does not fit its field
// (huge, negative, fractional, or too large for the field's width) refuses
// the description with a message naming the key; the server never starts
// on it and never dies of it. The same keys with fitting values start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

// Start runs "qlxsim --root <dir> start" on |json|; returns its exit status
// and its messages; a server that did start is stopped again.
int Start(const std::string &json, std::string *out) {
  std::string dir = "/tmp/qlxtest.machine.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return -1;
  std::ofstream(dir + "/machine.json") << json;
  const std::string server = SimMachine::ServerPath();
  FILE *p = popen((server + " --root " + dir + " start 2>&1").c_str(), "r");
  int rc = -1;
  if (p != nullptr) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = pclose(p);
    rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }
  if (rc == 0) (void)!system((server + " --root " + dir + " stop >/dev/null 2>&1").c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

std::string Device(const std::string &field) {
  return R"({"devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5)" + field + "}]}";
}

TEST(MachineJson, NumbersThatDoNotFitRefuseTheDescription) {
  struct Case {
    const char *name;
    std::string json;
    const char *want;  // the start of the refusal; nullptr: the description is good
  } cases[] = {
      {"hugepage total 1e30", R"({"hugepages": {"size_kb": 2048, "total": 1e30}})", "total must be a whole number"},
      {"hugepage size 1e300", R"({"hugepages": {"size_kb": 1e300, "total": 4}})", "size_kb must be a whole number"},
      {"hugepage size above 16 GiB", R"({"hugepages": {"size_kb": 9007199254740992, "total": 4}})",
       "hugepages: size_kb up to"},
      {"sme mask 2^64", R"({"module": {"present": true, "sme_mask": 18446744073709551616}})", "sme_mask must be a whole number"},
      {"vendor above 16 bits", Device(R"(, "vendor": 70000)"), "vendor must be a whole number"},
      {"numa node 1e10", Device(R"(, "numa_node": 1e10)"), "numa_node must be a whole number"},
      {"numa node fractional", Device(R"(, "numa_node": 0.5)"), "numa_node must be a whole number"},
      {"negative group", R"({"devices": [{"bdf": "0000:05:00.2", "iommu_group": -7, "version": 5}]})",
       "iommu_group must be a whole number"},
      {"text out of range", Device(R"(, "device": "0x1ffffffffffffffff")"), "device must be a whole number"},
      {"good numbers", R"({"hugepages": {"size_kb": 2048, "total": 8}, "module": {"sme_mask": "0x800000000000"},
         "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5, "vendor": 65535,
         "numa_node": 1}]})",
       nullptr},
  };
  for (const Case &c : cases) {
    std::string out;
    const int rc = Start(c.json, &out);
    if (c.want == nullptr) {
      EXPECT_EQ(rc, 0) << c.name << ": " << out;
      continue;
    }
    EXPECT_EQ(rc, 1) << c.name << ": " << out;
    EXPECT_NE(out.find(std::string("bad machine.json: ") + c.want), std::string::npos)
        << c.name << ": " << out;
  }
}

}  // namespace
