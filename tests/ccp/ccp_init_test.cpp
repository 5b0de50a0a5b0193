// labels: unit;mp
// Library state word, environment settings and fork handling of the
// co-processor start-up, without devices: the settings table, tear-down
// and forks while uninitialised, the semaphore handshake of a fork while
// the library is in use (state forced to ready; the child drops nothing
// real), the bounded wait when no child answers, and the failure path of
// a start-up on a machine without co-processors (observable syslog).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_init_internal.h"
#include "ccp/ccp_setup.h"
#include "foundation/driver_mode.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "foundation/shared_cfg_layout.h"
#include "platform/path.h"
#include "qlx_ccp.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "support/temp_root.h"

namespace {

using qlx::test::SimMachine;
using qlx::test::TempRoot;
using qlx::test::WaitChild;

void RegisterForkHandlers() { ccp_fork_handlers_register(); }

std::string SemPath(const std::string &root, pid_t pid) {
  char n[64];
  EXPECT_EQ(ccp_fork_sem_name(pid, n, sizeof(n)), 0);
  return root + "/dev/shm/sem." + n;
}

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string ReadAll(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One environment case: variable, value (nullptr: unset), the setting it
// drives, the value the setting starts with and the one expected after.
struct EnvCase {
  const char *var;
  const char *value;
  uint32_t *setting;
  uint32_t before;
  uint32_t after;
};

TEST(CcpInitEnv, SleepSettingsTable) {
  const EnvCase cases[] = {
      {"QLX_SLEEP", "abc", &qlx_generic_sleep, 77, 0},
      {"QLX_SLEEP", "1500", &qlx_generic_sleep, 0, 1500},
      {"QLX_SLEEP", "12abc", &qlx_generic_sleep, 0, 12},
      {"QLX_SLEEP", nullptr, &qlx_generic_sleep, 33, 33},
      {"QLX_SIGN_SLEEP", "100", &sm2_sign_sleep, 0, 100},
      {"QLX_VERIFY_SLEEP", "200", &sm2_verify_sleep, 0, 200},
      {"QLX_ENC_SLEEP", "300", &sm2_enc_sleep, 0, 300},
      {"QLX_DEC_SLEEP", "400", &sm2_dec_sleep, 0, 400},
      {"QLX_SM3_SLEEP", "500", &sm3_sleep, 0, 500},
      {"QLX_SM4_SLEEP", "600", &sm4_sleep, 0, 600},
      {"QLX_SLEEP_INTERVAL", "7", &sleep_interval, 2, 7},
      {"QLX_SLEEP_INTERVAL", "", &sleep_interval, 2, 0},
      {"QLX_SLEEP_INTERVAL", "-1", &sleep_interval, 2, 0},       // no negative sleeps
      {"QLX_SM4_SLEEP", "-5000", &sm4_sleep, 9, 0},
      {"QLX_SM3_SLEEP", "99999999999", &sm3_sleep, 0, 0x7FFFFFFFu},  // held at the top
  };
  const char *all[] = {"QLX_SLEEP",     "QLX_SIGN_SLEEP", "QLX_VERIFY_SLEEP",   "QLX_ENC_SLEEP",
                       "QLX_DEC_SLEEP", "QLX_SM3_SLEEP",  "QLX_SLEEP_INTERVAL", "QLX_CPU_AFFINITY"};
  for (const EnvCase &c : cases) {
    for (const char *v : all) unsetenv(v);
    *c.setting = c.before;
    if (c.value != nullptr) setenv(c.var, c.value, 1);
    ccp_read_env_settings();
    EXPECT_EQ(*c.setting, c.after) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
  for (const char *v : all) unsetenv(v);
  qlx_generic_sleep = sm2_sign_sleep = sm2_verify_sleep = sm2_enc_sleep = sm2_dec_sleep = 0;
  sm3_sleep = sm4_sleep = 0;
  sleep_interval = 2;
}

TEST(CcpInitEnv, AffinityOnlyExactWords) {
  struct {
    const char *value;
    int32_t before, after;
  } cases[] = {
      {"enable", 0, 1},  {"disable", 1, 0}, {"enabled", 0, 0}, {"enabled", 1, 1},
      {"disabled", 1, 1}, {"Enable", 0, 0}, {"", 1, 1},        {"enable ", 0, 0},
  };
  for (const auto &c : cases) {
    affinity_is_enabled = c.before;
    setenv("QLX_CPU_AFFINITY", c.value, 1);
    ccp_read_env_settings();
    EXPECT_EQ(affinity_is_enabled, c.after) << "'" << c.value << "' from " << c.before;
  }
  unsetenv("QLX_CPU_AFFINITY");
  affinity_is_enabled = 0;
}

TEST(CcpInitState, DestroyWithoutInitReturnsAtOnce) {
  ASSERT_EQ(qlx_ccp_state, 0);
  qlx_ccp_destroy();
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
}

// Start-up fails (no co-processor, no kernel node): everything is undone,
// the state is 0, the error is in the machine's syslog and no exit hook is
// registered.
TEST(CcpInitState, NoDeviceTakesTheFailurePath) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  const int32_t pending = ccp_handlers_pending;
  const int rc = qlx_ccp_init(0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(qlx_ccp_state, 0);
  EXPECT_EQ(ccp_handlers_pending, pending);
  EXPECT_NE(ReadAll(m.Sys("/var/log/syslog")).find("fail to init ccp"), std::string::npos);
  // A later attempt starts again (the word went back to 0) and fails alike.
  EXPECT_LT(qlx_ccp_init(0), 0);
  EXPECT_EQ(qlx_ccp_state, 0);
}

// A start-up on a machine with no co-processor says why it failed: nothing
// found, and where it looked last.
TEST(CcpInitState, NoDeviceSaysWhatWasProbed) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  EXPECT_LT(qlx_ccp_init(0), 0);
  const std::string log = ReadAll(m.Sys("/var/log/syslog"));
  EXPECT_NE(log.find("no co-processor found"), std::string::npos) << log;
  EXPECT_NE(log.find("no kernel ccp node /dev/ccp_share"), std::string::npos) << log;
}

// The objects in the machine's dev/shm, sorted.
std::vector<std::string> ShmObjects(const SimMachine &m) {
  std::vector<std::string> names;
  if (DIR *d = opendir(m.Sys("/dev/shm").c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failed start-up removes the shared objects it created; a second
// attempt in the same process makes and removes them again.
TEST(CcpInitState, FailedStartLeavesNothingInSharedMemory) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  const std::vector<std::string> before = ShmObjects(m);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_LT(qlx_ccp_init(0), 0);
    EXPECT_EQ(ShmObjects(m), before) << "attempt " << attempt;
  }
}

// While another live process is attached (it holds its lock on the shared
// block's lock object), a failed start-up leaves what it created in place.
TEST(CcpInitState, FailedStartKeepsObjectsAnotherProcessUses) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = qlx_plat_shm_open(QLX_SHR_CFG_LOCK_NAME, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
    char c = held ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(held ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  EXPECT_LT(qlx_ccp_init(0), 0);
  const std::vector<std::string> left = ShmObjects(m);
  EXPECT_NE(std::find(left.begin(), left.end(), "qlx_host_share"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), "qlx_gid_locks"), left.end());
  (void)!write(done[1], &c, 1);
  EXPECT_EQ(WaitChild(child, 10000), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Two threads start together on a machine without devices: both attempts
// fail in turn (the second waits for the first) and the word ends at 0.
TEST(CcpInitState, ConcurrentFailedStartsTakeTurns) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  std::atomic<int> rc0{1}, rc1{1};
  std::thread a([&] { rc0 = qlx_ccp_init(0); });
  std::thread b([&] { rc1 = qlx_ccp_init(0); });
  a.join();
  b.join();
  EXPECT_LT(rc0.load(), 0);
  EXPECT_LT(rc1.load(), 0);
  EXPECT_EQ(qlx_ccp_state, 0);
  const std::string log = ReadAll(m.Sys("/var/log/syslog"));
  size_t n = 0;
  for (size_t p = log.find("fail to init ccp"); p != std::string::npos; p = log.find("fail to init ccp", p + 1))
    n++;
  EXPECT_EQ(n, 2u);
}

TEST(CcpFork, UninitialisedForkMakesNoSemaphore) {
  TempRoot r;
  RegisterForkHandlers();
  ASSERT_EQ(qlx_ccp_state, 0);
  qlx_ccp_fork_prepare();
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_FORK_BIT);
  EXPECT_EQ(ccp_fork_sem, nullptr);
  EXPECT_FALSE(Exists(SemPath(r.path(), getpid())));
  qlx_ccp_fork_parent();
  EXPECT_EQ(qlx_ccp_state, 0);
  EXPECT_EQ(ccp_fork_lock, 0);

  // A real fork: the child sees 0, nothing to drop; the parent goes on.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(qlx_ccp_state == 0 && ccp_fork_lock == 0 && ccp_fork_sem == nullptr ? 0 : 1);
  EXPECT_EQ(WaitChild(pid, 20000), 0);
  EXPECT_EQ(qlx_ccp_state, 0);
}

// The child's drop of the inherited state ends with a mark in shared
// memory, made after a deliberate pause; fork() returns in the parent only
// once the child has posted, so the mark is always there.
int *g_mark = nullptr;
void SlowChildHook() {
  usleep(200000);
  __atomic_store_n(g_mark, 1, __ATOMIC_RELEASE);
}

TEST(CcpFork, ParentWaitsForTheChildsPost) {
  TempRoot r;
  RegisterForkHandlers();
  g_mark = static_cast<int *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(g_mark, MAP_FAILED);
  *g_mark = 0;
  ccp_fork_child_hook = SlowChildHook;
  qlx_ccp_state = CCP_STATE_READY;  // in use (nothing real to drop)
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(qlx_ccp_state == 0 && is_forking_child == 0 && ccp_fork_sem == nullptr ? 0 : 1);
  EXPECT_EQ(__atomic_load_n(g_mark, __ATOMIC_ACQUIRE), 1);
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_READY);
  EXPECT_EQ(ccp_fork_sem, nullptr);
  EXPECT_EQ(ccp_fork_lock, 0);
  EXPECT_FALSE(Exists(SemPath(r.path(), getpid())));
  EXPECT_EQ(WaitChild(pid, 20000), 0);
  ccp_fork_child_hook = nullptr;
  qlx_ccp_state = 0;
  munmap(g_mark, 4096);
}

// A fork that fails still runs the parent handler, and nobody posts: the
// wait ends at its bound, logged, and the word is ready again.
TEST(CcpFork, ParentWaitIsBoundedWhenNoChildPosts) {
  TempRoot r;
  qlx_ccp_state = CCP_STATE_READY;
  ccp_fork_wait_ms = 300;
  qlx_ccp_fork_prepare();
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_FORK_BIT | CCP_STATE_READY);
  ASSERT_NE(ccp_fork_sem, nullptr);
  const std::string sem = SemPath(r.path(), getpid());
  struct stat st;
  ASSERT_EQ(stat(sem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  qlx_ccp_fork_parent();
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_READY);
  EXPECT_EQ(ccp_fork_sem, nullptr);
  EXPECT_FALSE(Exists(sem));
  EXPECT_NE(ReadAll(r.Sys("/var/log/syslog")).find("no word from the child"), std::string::npos);
  ccp_fork_wait_ms = CCP_FORK_WAIT_MS_DEFAULT;
  qlx_ccp_state = 0;
}

// A stale name left by an earlier process with this id is replaced by a
// fresh semaphore (initial value 0), not reused with its old count.
TEST(CcpFork, StaleSemaphoreNameIsReplaced) {
  TempRoot r;
  const std::string sem = SemPath(r.path(), getpid());
  {
    sem_t s;
    sem_init(&s, 1, 5);
    std::ofstream f(sem, std::ios::binary);
    f.write(reinterpret_cast<const char *>(&s), sizeof s);
  }
  chmod(sem.c_str(), 0666);
  qlx_ccp_state = CCP_STATE_READY;
  qlx_ccp_fork_prepare();
  ASSERT_NE(ccp_fork_sem, nullptr);
  int v = -1;
  EXPECT_EQ(sem_getvalue(ccp_fork_sem, &v), 0);
  EXPECT_EQ(v, 0);
  struct stat st;
  ASSERT_EQ(stat(sem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sem_post(ccp_fork_sem);  // stands in for the child
  qlx_ccp_fork_parent();
  EXPECT_FALSE(Exists(sem));
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_READY);
  qlx_ccp_state = 0;
}

// The child inherits this process's CPU-load shares by copy; the threads
// they count live on in the parent, so the child forgets them and the
// shared counts stay as they were until the parent gives them back.
TEST(CcpFork, ChildLeavesTheParentsCpuLoadShares) {
  TempRoot r;
  RegisterForkHandlers();
  void *blk = mmap(nullptr, sizeof(qlx_shared_cfg_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(blk, MAP_FAILED);
  qlx_shared_cfg = static_cast<qlx_shared_cfg_t *>(blk);
  set_ccp_vfio_mode_type(CCP_VFIO_MODE_SHARED_IOMMU);  // where shares are given back
  const int saved_gid = g_id;
  g_id = 0x100;  // the load lock records its holder's owner id
  qlx_shared_cfg->cpu_load[5] = 2;
  ccp_inc_cur_process_cpu_load(5);
  ccp_inc_cur_process_cpu_load(5);
  qlx_ccp_state = CCP_STATE_READY;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(qlx_ccp_state == 0 && ccp_put_load_processor() == -1 ? 0 : 1);  // nothing left
  EXPECT_EQ(__atomic_load_n(&qlx_shared_cfg->cpu_load[5], __ATOMIC_RELAXED), 2);
  EXPECT_EQ(WaitChild(pid, 20000), 0);
  EXPECT_EQ(__atomic_load_n(&qlx_shared_cfg->cpu_load[5], __ATOMIC_RELAXED), 2);
  EXPECT_EQ(ccp_put_load_processor(), 0);  // the parent's own return
  EXPECT_EQ(qlx_shared_cfg->cpu_load[5], 0);
  EXPECT_EQ(qlx_shared_cfg->processor_load_lock, 0);
  g_id = saved_gid;
  qlx_ccp_state = 0;
  set_ccp_vfio_mode_type(CCP_VFIO_MODE_UNSET);
  qlx_shared_cfg = nullptr;
  munmap(blk, sizeof(qlx_shared_cfg_t));
}

// A fork while another thread is starting up waits until the start-up is
// over: the parent's fork() returns only after the word left 1.
TEST(CcpFork, ForkWaitsForStartupInAnotherThread) {
  TempRoot r;
  RegisterForkHandlers();
  qlx_ccp_state = CCP_STATE_STARTING;
  std::atomic<bool> finished{false};
  std::thread starter([&] {
    usleep(200000);
    finished = true;
    __atomic_store_n(&qlx_ccp_state, CCP_STATE_IDLE, __ATOMIC_RELEASE);  // start-up failed
  });
  // Another thread is alive at the fork.
  qlx::test::ForkedValue child([] { return qlx_ccp_state; });
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(qlx_ccp_state, 0);
  starter.join();
  EXPECT_EQ(child.Collect(), 0);  // the child starts uninitialised
}

// While the fork byte is set, start-up and tear-down wait for it to clear.
TEST(CcpFork, InitAndDestroyWaitWhileForkByteIsSet) {
  qlx_ccp_state = CCP_STATE_FORK_BIT | CCP_STATE_READY;
  std::atomic<bool> cleared{false};
  std::thread forker([&] {
    usleep(150000);
    cleared = true;
    __atomic_fetch_and(&qlx_ccp_state, CCP_STATE_LOW_MASK, __ATOMIC_ACQ_REL);
  });
  EXPECT_EQ(qlx_ccp_init(0), 0);  // sees 2 once the byte is gone
  EXPECT_TRUE(cleared.load());
  forker.join();
  qlx_ccp_state = CCP_STATE_FORK_BIT;  // fork of an idle library
  cleared = false;
  std::thread forker2([&] {
    usleep(150000);
    cleared = true;
    __atomic_fetch_and(&qlx_ccp_state, CCP_STATE_LOW_MASK, __ATOMIC_ACQ_REL);
  });
  qlx_ccp_destroy();  // returns once the word reads 0
  EXPECT_TRUE(cleared.load());
  forker2.join();
  EXPECT_EQ(qlx_ccp_state, 0);
}

}  // namespace
