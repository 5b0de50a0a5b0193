// labels: sim;mp
// A virtual-machine migration in progress sends every request to software,
// whatever the balance policy says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "azn.h"
#include "foundation/mig_state.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;

TEST(LbMigration, MigrationWinsOverThePolicy) {
  SimMachine m(R"({"cpu": {"hypervisor": true}, "module": {"present": true, "mig": true},)"
               R"( "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "device": "0x14bc",)"
               R"( "subsystem_device": "0x14bc"}]})");
  {
    // The inner block closes the stream, so the policy is flushed to disk before the child parses
    // it.
    std::ofstream(m.Sys("/etc/qlx_config")) << R"({"balance_policy":"ccp"})";
  }
  chmod(m.Sys("/etc/qlx_config").c_str(), 0600);
  const int fd = open((m.root() + "/run/qlxsim/mig_page").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // MAP_SHARED makes a store through this pointer visible to other mappings of the same file,
  // which is how the test flips the migration flag under the library.
  auto *page = static_cast<int32_t *>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(page, MAP_FAILED);
  // The child reports by string: empty means success, and a wrong answer during migration adds its
  // pair, such as "99/4096 ".
  std::string r = RunInChild([page] {
    if (qlx_config_file_parse() != 0) return std::string("parse");
    if (qlx_shared_migrate_state_mmap() != 0 || qlx_migrate_state == nullptr) return std::string("attach");
    std::string bad;
    if (qlx_lb_get_accel_method(CCP_SM2_SIGN, 1) != 4) bad += "policy before ";
    // The offset is in bytes and page points to 4-byte integers, hence the division by 4.
    __atomic_store_n(&page[QLX_MIG_RUNNING_OFF / 4], 1, __ATOMIC_SEQ_CST);
    // With the flag set, all eight pairs must give 3, including length 0 and the bare number 99.
    for (int col : {int{CCP_SM2_SIGN}, int{CCP_SM3}, int{CCP_SM4_XTS}, 99})
      for (uint64_t len : {uint64_t{0}, uint64_t{4096}})
        if (qlx_lb_get_accel_method(col, len) != 3) bad += std::to_string(col) + "/" + std::to_string(len) + " ";
    // Clearing the flag must bring back 4, so the migration answer may not stick.
    __atomic_store_n(&page[QLX_MIG_RUNNING_OFF / 4], 0, __ATOMIC_SEQ_CST);
    if (qlx_lb_get_accel_method(CCP_SM2_SIGN, 1) != 4) bad += "policy after";
    return bad;
  });
  EXPECT_EQ(r, "");
  munmap(page, 0x2000);
  close(fd);
}

}  // namespace
