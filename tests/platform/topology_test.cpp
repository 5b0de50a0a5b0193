// Node CPU lists through the seam: a node outside 0..max (negative ones
// included) is refused with EINVAL on the host path and on the simulated
// one alike, and the nodes that exist give their CPUs.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/topology.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using qlx::test::TempRoot;

struct NodeCase {
  int node;
  int want;    // 0 or -1
  int first;   // lowest CPU of the node when want is 0
};

std::string CheckNodes(const NodeCase *cases, size_t n) {
  std::string errs;
  for (size_t i = 0; i < n; ++i) {
    const NodeCase &c = cases[i];
    cpu_set_t set;
    CPU_ZERO(&set);
    errno = 0;
    const int rc = qlx_plat_node_cpus(c.node, &set);
    const std::string at = "node " + std::to_string(c.node) + ": ";
    if (rc != c.want) errs += at + "rc " + std::to_string(rc) + "\n";
    if (c.want == -1 && errno != EINVAL) errs += at + "errno " + std::to_string(errno) + "\n";
    if (c.want == 0 && (CPU_COUNT(&set) == 0 || (c.first >= 0 && !CPU_ISSET(c.first, &set))))
      errs += at + "cpus\n";
  }
  return errs;
}

TEST(Topology, NodeCpusRefusesNodesOutsideTheMachineOnTheHost) {
  // Pass-through: no simulated root in this child.
  std::string r = qlx::test::RunInChild([] {
    unsetenv("QLX_SIM_ROOT");
    const int max = qlx_plat_numa_max_node();
    const NodeCase cases[] = {
        {0, 0, -1}, {max, 0, -1}, {-1, -1, 0}, {INT_MIN, -1, 0}, {max + 1, -1, 0},
    };
    return CheckNodes(cases, sizeof cases / sizeof cases[0]);
  });
  EXPECT_EQ(r, "");
}

TEST(Topology, NodeCpusRefusesNodesOutsideTheSimulatedMachine) {
  const struct {
    const char *json;
    NodeCase cases[4];
  } machines[] = {
      {R"({"topology":{"cpus":6,"nodes":["0-1","2-3","4-5"]}})",
       {{0, 0, 0}, {2, 0, 4}, {-1, -1, 0}, {3, -1, 0}}},
      {R"({"topology":{"cpus":4}})", {{0, 0, 0}, {-1, -1, 0}, {INT_MIN, -1, 0}, {1, -1, 0}}},
  };
  for (const auto &m : machines) {
    TempRoot root(m.json);
    EXPECT_EQ(CheckNodes(m.cases, 4), "") << m.json;
  }
}

}  // namespace
