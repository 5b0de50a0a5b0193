/*
 * Builds JSON descriptions of simulated machines, runs test bodies on them, and reads the
 * simulator's state back through its text control commands. ReadSimQueue and SimCcpCounter each
 * send one command and pick values out of the reply with Field. InStartedMachine does its work in
 * a child process and brings the outcome back as a string, where empty means success.
 */
#include "support/ccp_machines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qlx_ccp.h"
#include "support/multiproc.h"

namespace qlx::test {

std::string KernelCcpMachine() {
  return R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 6, "device": "0x14b9"}]})";
}

std::string MdevMachine(int mdevs) {
  std::string j = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)";
  for (int d = 0; d < 2; ++d) {
    char head[160];
    // Device 0 becomes 0000:05:00.2 with version 5, device 1 becomes 0000:06:00.2 with version 6.
    std::snprintf(head, sizeof head, R"(%s{"bdf": "0000:0%d:00.2", "driver": "qlx", "version": %d, "device": "0x14bc", "mdevs": [)",
                  d ? ", " : "", 5 + d, 5 + d);
    j += head;
    for (int i = 0; i < mdevs; ++i) {
      char m[160];
      // Groups start at 20 for device 0 and 36 for device 1, so they stay distinct up to 16 mdevs
      // per device. Device 1, mdev 4 gets group 40 and a uuid ending in 01004.
      std::snprintf(m, sizeof m, R"(%s{"uuid": "83b8f4f2-0000-0000-0000-0000000%02d%03d", "iommu_group": %d, "idx": %d, "use": 0})",
                    i ? ", " : "", d, i, 20 + 16 * d + i, i);
      j += m;
    }
    j += "]}";
  }
  return j + "]}";
}

namespace {

// Reads the reply as alternating names and values split by white space, so one unpaired word would
// shift all that follow. Base 0 accepts decimal and 0x values; |*v| is untouched when the name is
// absent.
bool Field(const std::string &reply, const std::string &name, uint64_t *v) {
  std::istringstream in(reply);
  std::string key, val;
  while (in >> key >> val) {
    if (key == name) {
      *v = std::strtoull(val.c_str(), nullptr, 0);
      return true;
    }
  }
  return false;
}

}  // namespace

SimQueueRegs ReadSimQueue(const SimMachine &m, int dev, int q) {
  SimQueueRegs r;
  std::string reply;
  if (m.Ctl("ccp " + std::to_string(dev) + " queue " + std::to_string(q), &reply) != 0) return r;
  uint64_t c = 0, t = 0, h = 0, s = 0;
  // Stops at the first missing field, so when |ok| is false the later registers read 0 and mean
  // nothing.
  r.ok = Field(reply, "control", &c) && Field(reply, "tail", &t) && Field(reply, "head", &h) &&
         Field(reply, "status", &s);
  r.control = static_cast<uint32_t>(c);
  r.tail = static_cast<uint32_t>(t);
  r.head = static_cast<uint32_t>(h);
  r.status = static_cast<uint32_t>(s);
  return r;
}

uint64_t SimCcpCounter(const SimMachine &m, int dev, const std::string &name) {
  std::string reply;
  uint64_t v = 0;
  if (m.Ctl("ccp " + std::to_string(dev) + " counters", &reply) != 0) return 0;
  // A failed command, an unknown name and a true zero all give 0.
  return Field(reply, name, &v) ? v : 0;
}

std::string ReadSyslog(const SimMachine &m) {
  std::ifstream in(m.Sys("/var/log/syslog"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void InStartedMachine(const std::string &json, const std::function<void(SimMachine &)> &body) {
  EXPECT_EQ(RunInChild(
                [&]() -> std::string {
                  SimMachine m(json);
                  // A failed start-up returns here without running |body| or the destroy call.
                  if (qlx_ccp_init(0) != 0) return "init";
                  body(m);
                  // Runs while |m| still exists; the machine goes away only when the lambda
                  // returns.
                  qlx_ccp_destroy();
                  // Failures recorded in the child do not reach the parent's test state, so they
                  // are turned into text that the comparison with "" rejects.
                  return ::testing::Test::HasFailure() ? "failed (see the lines above)" : "";
                },
                120000),
            "");
}

}  // namespace qlx::test
