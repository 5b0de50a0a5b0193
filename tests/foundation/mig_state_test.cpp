// labels: sim;mp
// Migration page of a guest: attach, process index, use counts, running
// word, epoch and the resume election written through the simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/mig_state.h"
#include "sim/shared/pci_ids.h"
#include "tests/support/multiproc.h"
#include "tests/support/sim_machine.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;

std::string Guest(bool mig, int first_index = 0) {
  return std::string(R"({"cpu": {"hypervisor": true}, "module": {"present": true, "mig": )") +
         (mig ? "true" : "false") + R"(, "mig_first_index": )" + std::to_string(first_index) +
         R"(}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "device": "0x14bc", "subsystem_device": "0x14bc"}]})";
}

// The page as the guest's module (the simulator) holds it.
struct Page {
  int fd = -1;
  int32_t *w = nullptr;
  explicit Page(const SimMachine &m) {
    fd = open((m.root() + "/run/qlxsim/mig_page").c_str(), O_RDWR);
    w = static_cast<int32_t *>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  }
  ~Page() {
    munmap(w, 0x2000);
    close(fd);
  }
  int32_t &at(uint32_t off) { return w[off / 4]; }
};

std::string ReadFile(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(MigState, BareMetalAndMissingNode) {
  {
    SimMachine m;  // bare metal
    std::string r = RunInChild([] {
      qlx_process_used_count_inc();
      if (qlx_migrate_in_progress() || qlx_ccp_initialize_suspend() || qlx_get_method_from_migrate_state())
        return std::string("bare metal");
      return std::string();
    });
    EXPECT_EQ(r, "");
  }
  SimMachine m(Guest(false));
  std::string r = RunInChild([] {
    if (qlx_shared_migrate_state_mmap() != 0 || qlx_migrate_state != nullptr) return std::string("attach");
    if (qlx_migrate_in_progress() || qlx_get_method_from_migrate_state()) return std::string("routines");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(MigState, EpochRunningAndResume) {
  SimMachine m(Guest(true));
  Page pg(m);
  ASSERT_NE(pg.w, MAP_FAILED);
  std::string r = RunInChild([&] {
    if (qlx_shared_migrate_state_mmap() != 0 || qlx_migrate_state == nullptr) return std::string("attach");
    int idx = qlx_mig_pidx;
    qlx_process_used_count_inc();
    qlx_process_used_count_inc();
    qlx_process_used_count_dec();
    if (pg.at(4 * idx) != 1) return std::string("use count");
    qlx_process_used_count_dec();
    if (qlx_migrate_in_progress() != 0 || qlx_get_method_from_migrate_state() != 0) return std::string("idle");
    pg.at(QLX_MIG_RUNNING_OFF) = 1;
    if (qlx_migrate_in_progress() != 1 || qlx_get_method_from_migrate_state() != 3) return std::string("running");
    pg.at(QLX_MIG_RUNNING_OFF) = 0;
    pg.at(QLX_MIG_EPOCH_OFF) = 7;  // a migration happened
    if (qlx_migrate_in_progress() != 1 || qlx_ccp_initialize_suspend() != 1) return std::string("stale epoch");
    // An operation in flight keeps the re-initialisation back (bounded:
    // 5 s of real time, however loaded the machine).
    qlx_process_used_count_inc();
    if (qlx_get_method_from_migrate_state() != 3 || qlx_mig_epoch != 0) return std::string("in flight");
    // One that ends while the re-initialisation waits lets it go on: the
    // operation ends once the waiter has announced itself (epoch word).
    std::thread op([] {
      for (int i = 0; i < 200000 && __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE) != QLX_MIG_EPOCH_REINIT; ++i)
        usleep(100);
      qlx_process_used_count_dec();
    });
    const int method = qlx_get_method_from_migrate_state();
    op.join();
    if (method != 0) return std::string("reinit");
    if (qlx_mig_epoch != 7 || qlx_migrate_in_progress() != 0) return std::string("epoch after");
    if (pg.at(QLX_MIG_RESUME_OFF) != 0xFF) return std::string("resume state");
    qlx_migrate_state_release();
    return std::string();
  });
  EXPECT_EQ(r, "");
  char ids[32];
  std::snprintf(ids, sizeof ids, "0x%04x 0x%04x", QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_GUEST);
  EXPECT_EQ(ReadFile(m.root() + "/sys/bus/pci/drivers/vfio-pci/new_id"), ids);
}

// An operation whose thread had its method before a re-initialisation
// began, and takes its count while the re-initialisation waits for the
// operations in flight, must not run on the library being torn down: its
// count waits until the re-initialisation is over, and the
// re-initialisation does not wait for it.
TEST(MigState, CountTakenDuringReinitialisationWaitsForIt) {
  SimMachine m(Guest(true));
  Page pg(m);
  ASSERT_NE(pg.w, MAP_FAILED);
  std::string r = RunInChild([&] {
    if (qlx_shared_migrate_state_mmap() != 0 || qlx_migrate_state == nullptr) return std::string("attach");
    if (qlx_get_method_from_migrate_state() != 0) return std::string("method before");  // the late thread's method
    qlx_process_used_count_inc();  // an operation in flight holds the re-initialisation back
    pg.at(QLX_MIG_EPOCH_OFF) = 5;  // a migration happened
    int method = -1;
    std::thread reinit([&] { method = qlx_get_method_from_migrate_state(); });
    for (int i = 0; i < 200000 && __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE) != QLX_MIG_EPOCH_REINIT; ++i)
      usleep(100);
    std::atomic<int> entering{0};
    int32_t epoch_seen = 0;
    std::thread late([&] {
      entering.store(1);
      qlx_process_used_count_inc();
      epoch_seen = __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE);
    });
    while (entering.load() == 0) usleep(100);
    usleep(20000);  // gives a count taken at once the time to be seen (the check holds either way)
    qlx_process_used_count_dec();  // the operation in flight ends
    reinit.join();
    late.join();
    const int idx = qlx_mig_pidx;
    if (method != 0) return "reinit result " + std::to_string(method);
    if (epoch_seen != 5) return "late operation ran during the re-initialisation (epoch " + std::to_string(epoch_seen) + ")";
    if (pg.at(4 * idx) != 1) return "count " + std::to_string(pg.at(4 * idx));
    qlx_process_used_count_dec();
    qlx_migrate_state_release();
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(MigState, SecondProcessFollowsResumeWithoutSysfs) {
  SimMachine m(Guest(true));
  Page pg(m);
  pg.at(QLX_MIG_EPOCH_OFF) = 3;
  pg.at(QLX_MIG_RESUME_OFF) = 0xFF;  // resumed by another process already
  std::string r = RunInChild([] {
    if (qlx_shared_migrate_state_mmap() != 0) return std::string("attach");
    if (qlx_mig_epoch != 3 || qlx_migrate_in_progress() != 0) return std::string("epoch");
    return std::string();
  });
  EXPECT_EQ(r, "");
  EXPECT_EQ(ReadFile(m.root() + "/sys/bus/pci/drivers/vfio-pci/new_id"), "");
}

TEST(MigState, OutOfRangeProcessIndexRefused) {
  SimMachine m(Guest(true, 1024));
  std::string r = RunInChild([] {
    if (qlx_shared_migrate_state_mmap() != -1) return std::string("accepted index 1024");
    if (qlx_migrate_state != nullptr || qlx_mig_fd != -1) return std::string("kept page");
    qlx_process_used_count_inc();  // no page: nothing happens
    return std::string();
  });
  EXPECT_EQ(r, "");
  Page pg(m);
  EXPECT_EQ(pg.at(QLX_MIG_RUNNING_OFF), 0);
}

}  // namespace
