// labels: unit;mp
// Process ids across real processes: allocation, liveness by record
// locks, reclaiming the ids of killed processes (also a parent killed
// while its forked child lives), exhaustion, and the retry path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "foundation/bitmap.h"
#include "foundation/host_share.h"
#include "foundation/iova.h"
#include "foundation/process_id.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::TempRoot;
using qlx::test::WaitChild;

constexpr int kTimeoutMs = 20000;

bool WriteInt(int fd, int v) { return write(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v); }

// Reads one int with a bounded wait; INT32_MIN on timeout or end of file.
int ReadInt(int fd, int timeout_ms = kTimeoutMs) {
  struct pollfd pf = {fd, POLLIN, 0};
  int v;
  if (poll(&pf, 1, timeout_ms) != 1 || read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
    return INT32_MIN;
  return v;
}

// Waits (bounded) for one command byte; 0 on timeout or end of file.
char ReadCmd(int fd, int timeout_ms = kTimeoutMs) {
  struct pollfd pf = {fd, POLLIN, 0};
  char c = 0;
  if (poll(&pf, 1, timeout_ms) != 1 || read(fd, &c, 1) != 1) return 0;
  return c;
}

// A forked process that runs |body(res_w, cmd_r)| and then exits.
struct Proc {
  pid_t pid = -1;
  int res_r = -1, cmd_w = -1;

  static Proc Start(const std::function<void(int, int)> &body) {
    int res[2], cmd[2];
    if (pipe(res) != 0 || pipe(cmd) != 0) return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(res[0]);
      close(cmd[1]);
      body(res[1], cmd[0]);
      _exit(0);
    }
    close(res[1]);
    close(cmd[0]);
    return {pid, res[0], cmd[1]};
  }
  int Read() const { return ReadInt(res_r); }
  void Send(char c) const { (void)!write(cmd_w, &c, 1); }
  void Kill9() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      WaitChild(pid, kTimeoutMs);
      pid = -1;
    }
  }
  void Finish() {
    if (pid > 0) {
      Send('q');
      if (WaitChild(pid, kTimeoutMs) != 0) ADD_FAILURE() << "child failed";
      pid = -1;
    }
    if (res_r >= 0) close(res_r);
    if (cmd_w >= 0) close(cmd_w);
    res_r = cmd_w = -1;
  }
  ~Proc() {
    Kill9();
    if (res_r >= 0) close(res_r);
    if (cmd_w >= 0) close(cmd_w);
  }
};

// A process that takes an id, reports it and holds it until told to quit.
Proc Holder() {
  return Proc::Start([](int res, int cmd) {
    qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
    if (bm == nullptr || qlx_g_ids_alloc(bm, &g_id) != 0) {
      WriteInt(res, -1);
      return;
    }
    WriteInt(res, g_id);
    ReadCmd(cmd);
  });
}

// Bit state of the shared id bitmap, read directly from the object file.
struct BitmapFile {
  uint64_t map[4] = {};
  explicit BitmapFile(const TempRoot &root) {
    int fd = open(root.Sys("/dev/shm/qlx_gid_bitmap").c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)!read(fd, map, sizeof map);
      close(fd);
    }
  }
  bool Bit(int i) const { return (map[i / 64] >> (i % 64)) & 1; }
};

// Runs one walk in a fresh process without an id of its own.
void WalkOnce() {
  EXPECT_EQ(RunInChild([] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              if (bm == nullptr) return std::string("alloc failed");
              qlx_g_ids_lock_state_walk(bm);
              return std::string();
            }),
            "");
}

TEST(ProcessId, ObjectsAreCreatedOwnerAndGroupOnly) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              umask(0);
              return qlx_gid_bitmap_alloc() ? std::string() : std::string("alloc failed");
            }),
            "");
  for (const char *name : {"/dev/shm/qlx_gid_bitmap", "/dev/shm/qlx_gid_locks"}) {
    struct stat st;
    ASSERT_EQ(stat(root.Sys(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
    EXPECT_EQ(st.st_gid, getegid()) << name;
  }
  struct stat st;
  ASSERT_EQ(stat(root.Sys("/dev/shm/qlx_gid_locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
}

TEST(ProcessId, ThreeProcessesAndAKilledOneIsReclaimedByTheNextWalk) {
  TempRoot root;
  Proc a = Holder();
  ASSERT_EQ(a.Read(), 0x100);
  Proc b = Holder();
  ASSERT_EQ(b.Read(), 0x200);
  Proc c = Holder();
  ASSERT_EQ(c.Read(), 0x300);
  {
    BitmapFile f(root);
    EXPECT_TRUE(f.Bit(0) && f.Bit(1) && f.Bit(2));
    EXPECT_FALSE(f.Bit(3));
  }
  // Record 1 (id 2) is locked by b: a write lock there conflicts.
  int lfd = open(root.Sys("/dev/shm/qlx_gid_locks").c_str(), O_RDWR);
  ASSERT_GE(lfd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 8;
  fl.l_len = 8;
  ASSERT_EQ(fcntl(lfd, F_OFD_GETLK, &fl), 0);
  EXPECT_EQ(fl.l_type, F_WRLCK);
  close(lfd);

  b.Kill9();
  {
    BitmapFile f(root);
    EXPECT_TRUE(f.Bit(1));  // nobody has walked yet
  }
  WalkOnce();
  {
    BitmapFile f(root);
    EXPECT_TRUE(f.Bit(0));
    EXPECT_FALSE(f.Bit(1));
    EXPECT_TRUE(f.Bit(2));
  }
  Proc d = Holder();
  EXPECT_EQ(d.Read(), 0x200);  // id 2 is free again
  a.Finish();
  c.Finish();
  d.Finish();
}

// A holder that forks a child; the child reports its g_id after the fork
// and, on command 'g', takes its own id.
Proc ForkingHolder(bool child_exits_at_once) {
  return Proc::Start([child_exits_at_once](int res, int cmd) {
    qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
    if (bm == nullptr || qlx_g_ids_alloc(bm, &g_id) != 0) {
      WriteInt(res, -1);
      return;
    }
    WriteInt(res, g_id);
    int sync[2];
    if (pipe(sync) != 0) return;
    pid_t kid = fork();
    if (kid == 0) {
      WriteInt(res, g_id);  // -1: the child has no id of its own yet
      WriteInt(sync[1], 1);
      if (child_exits_at_once) _exit(0);
      for (;;) {
        char c = ReadCmd(cmd);
        if (c == 'g') {
          int rc = qlx_g_ids_alloc(g_qlx_gid_bitmap, &g_id);
          WriteInt(res, rc == 0 ? g_id : rc);
        } else {
          _exit(0);
        }
      }
    }
    ReadInt(sync[0]);  // the child's report comes first
    WriteInt(res, kid);
    if (child_exits_at_once) {
      WaitChild(kid, kTimeoutMs);
      WriteInt(res, 0);
    }
    ReadCmd(cmd);  // holds its id until told to quit (or killed)
  });
}

TEST(ProcessId, ParentKilledWhileItsChildLivesIsReclaimed) {
  TempRoot root;
  Proc p = ForkingHolder(false);
  int parent_gid = p.Read();
  ASSERT_EQ(parent_gid, 0x100);
  EXPECT_EQ(p.Read(), -1);  // the child's g_id after fork
  pid_t kid = p.Read();
  ASSERT_GT(kid, 0);

  p.Kill9();  // the child keeps running
  ASSERT_EQ(kill(kid, 0), 0);
  WalkOnce();
  EXPECT_FALSE(BitmapFile(root).Bit(0)) << "the dead parent's id must be reclaimed";

  // The child initialises again and gets an id whose lock is its own.
  p.Send('g');
  int child_gid = p.Read();
  EXPECT_EQ(child_gid, 0x100);
  WalkOnce();
  EXPECT_TRUE(BitmapFile(root).Bit(0)) << "the live child's id must survive a walk";

  // The child is not ours to reap: walk until its exit has dropped the
  // lock (bounded).
  kill(kid, SIGKILL);
  bool reclaimed = false;
  for (int i = 0; i < 500 && !reclaimed; ++i) {
    WalkOnce();
    reclaimed = !BitmapFile(root).Bit(0);
    if (!reclaimed) usleep(10000);
  }
  EXPECT_TRUE(reclaimed);
}

TEST(ProcessId, ChildClosingItsCopyLeavesTheParentAlive) {
  TempRoot root;
  Proc p = ForkingHolder(true);
  ASSERT_EQ(p.Read(), 0x100);
  EXPECT_EQ(p.Read(), -1);
  ASSERT_GT(p.Read(), 0);
  ASSERT_EQ(p.Read(), 0);  // the child has exited
  WalkOnce();
  EXPECT_TRUE(BitmapFile(root).Bit(0));
  p.Finish();
}

TEST(ProcessId, AllIdsTakenByLiveProcessesFailsAfterOneWalk) {
  TempRoot root;
  // One process takes every id (its records all locked by it).
  Proc all = Proc::Start([](int res, int cmd) {
    qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
    int n = 0, gid;
    while (bm != nullptr && n < 1024 && qlx_g_ids_alloc(bm, &gid) == 0) ++n;
    WriteInt(res, n);
    ReadCmd(cmd);
  });
  ASSERT_EQ(all.Read(), 1024);
  EXPECT_EQ(RunInChild([&] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              int gid = 0;
              if (qlx_g_ids_alloc(bm, &gid) != -22) return std::string("expected -22");
              std::string sys = root.ReadFile("/var/log/syslog");
              size_t walk = sys.find("try to clean up orphaned g_ids");
              if (walk == std::string::npos || sys.find("try to clean up", walk + 1) != std::string::npos)
                return std::string("expected one walk\n") + sys;
              if (sys.find("3 pid[") == std::string::npos ||
                  sys.find("No available g_id in bitmap or all locks busy after cleanup") ==
                      std::string::npos)
                return std::string("expected the error\n") + sys;
              return std::string();
            }),
            "");
  all.Finish();
}

TEST(ProcessId, ClearedBitOfALiveOwnerIsSetAgainOnRetry) {
  TempRoot root;
  Proc a = Holder();
  ASSERT_EQ(a.Read(), 0x100);
  EXPECT_EQ(RunInChild([&] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              qlx_clear_bit(bm->map, 0);  // as a racing walk could have done
              int gid = 0;
              if (qlx_g_ids_alloc(bm, &gid) != 0) return std::string("alloc failed");
              if (gid != 0x200) return "got " + std::to_string(gid);
              if (!qlx_get_bit(bm->map, 0)) return std::string("bit 0 left clear");
              if (root.ReadFile("/var/log/syslog").find("Retry to alloc gid") == std::string::npos)
                return std::string("no retry logged");
              return std::string();
            }),
            "");
  a.Finish();
}

// The IOVA slot path of a process whose own bit a walk cleared keeps the
// id it holds the record (and queues) of and sets its bit again; taking a
// new id left the old one's queue words naming an id nobody would claim
// again. An id whose record another process holds is not ours: a new one.
TEST(ProcessId, IovaSlotPathKeepsOwnIdWhoseBitWasCleared) {
  TempRoot root;
  Proc a = Holder();
  ASSERT_EQ(a.Read(), 0x100);
  EXPECT_EQ(RunInChild([] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              // Ids 2 and 3, then 2 given back: a lower id is free to take.
              int two = 0;
              if (bm == nullptr || qlx_g_ids_alloc(bm, &two) != 0 || qlx_g_ids_alloc(bm, &g_id) != 0)
                return std::string("alloc failed");
              if (two != 0x200 || g_id != 0x300) return "got " + std::to_string(g_id);
              qlx_g_ids_free(bm, two);
              g_user_share_mgr.state = 2;  // user-space share mode
              struct Case {
                int own, cleared_bit, gid_after, slot;
              } cases[] = {{0x300, 2, 0x300, 3}, {0x100, 0, 0x200, 2}};
              for (const Case &c : cases) {
                g_id = c.own;
                qlx_clear_bit(bm->map, c.cleared_bit);
                const int slot = qlx_user_iova_slot_alloc();
                const std::string at = " (own 0x" + std::to_string(c.own / 256) + "00)";
                if (slot != c.slot) return "slot " + std::to_string(slot) + at;
                if (g_id != c.gid_after) return "g_id " + std::to_string(g_id) + at;
                if (!qlx_get_bit(bm->map, c.cleared_bit)) return "bit left clear" + at;
              }
              g_user_share_mgr.state = 0;
              return std::string();
            }),
            "");
  a.Finish();
}

// The record lock, not the bit, says whether an id's owner lives: a live
// holder whose bit a racing walk cleared still reads as held; our own id
// reads as held; a killed holder's record reads as free; ids outside the
// range cannot be told.
TEST(ProcessId, RecordHeldFollowsTheLockNotTheBit) {
  TempRoot root;
  Proc a = Holder();
  ASSERT_EQ(a.Read(), 0x100);
  EXPECT_EQ(RunInChild([&] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              if (bm == nullptr || qlx_g_ids_alloc(bm, &g_id) != 0 || g_id != 0x200)
                return std::string("own id");
              qlx_clear_bit(bm->map, 0);  // as a walk racing a's allocation could have done
              qlx_clear_bit(bm->map, 1);
              struct {
                int gid, held;
              } cases[] = {{0x100, 1}, {0x200, 1}, {0x300, 0}, {0, -1}, {0x180, -1}, {0x40100, -1}};
              std::string err;
              for (const auto &c : cases)
                if (qlx_g_id_record_held(bm, c.gid) != c.held) err += "gid " + std::to_string(c.gid) + "\n";
              return err;
            }),
            "");
  a.Kill9();
  EXPECT_EQ(RunInChild([] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              return bm != nullptr && qlx_g_id_record_held(bm, 0x100) == 0 ? std::string() : std::string("held");
            }),
            "");
}

TEST(ProcessId, ReleaseAndInvalidIds) {
  TempRoot root;
  EXPECT_EQ(RunInChild([&] {
              std::string err;
              auto expect = [&](bool ok, const char *what) {
                if (!ok) err += std::string(what) + "\n";
              };
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              expect(bm != nullptr && g_qlx_gid_bitmap == bm, "alloc");
              expect(g_id == -1, "g_id before allocation");
              expect(qlx_g_ids_alloc(bm, &g_id) == 0 && g_id == 0x100, "first id");
              expect(qlx_user_gid_is_valid(0x100) == 1, "valid 0x100");
              expect(qlx_user_gid_is_valid(0x40000) == 0, "bit 1023 clear");
              qlx_set_bit(bm->map, 1023);
              expect(qlx_user_gid_is_valid(0x40000) == 1, "bit 1023 read");
              qlx_clear_bit(bm->map, 1023);
              expect(qlx_user_gid_is_valid(0x40100) == 0, "0x40100 invalid");
              expect(qlx_user_gid_is_valid(0x80) == 0, "0x80 invalid");
              uint64_t before[4];
              std::memcpy(before, bm->map, sizeof before);
              qlx_g_ids_free(bm, 0x40100);
              qlx_g_ids_free(bm, 0);
              expect(std::memcmp(before, bm->map, sizeof before) == 0, "invalid free changed nothing");
              expect(qlx_g_ids_lock_state_lock(bm, 0) == -22, "lock 0");
              expect(qlx_g_ids_lock_state_lock(bm, 0x40100) == -22, "lock 0x40100");
              expect(qlx_g_ids_alloc(nullptr, &g_id) == -22, "alloc NULL");
              qlx_g_id_release();
              expect(g_id == 0, "g_id after release");
              expect(qlx_get_bit(bm->map, 0) == 0, "bit cleared by release");
              std::string sys = root.ReadFile("/var/log/syslog");
              expect(sys.find("Invalid g_id=0x40100, extracted id=1025") != std::string::npos,
                     "free message");
              expect(sys.find("g_qlx_gid_bitmap 0x") != std::string::npos, "validity message");
              expect(sys.find("Invalid gid 128, bitgmap len 256") != std::string::npos, "low gid message");
              return err;
            }),
            "");
}

TEST(ProcessId, UnusableLockObjectFailsWithoutMarkingIds) {
  TempRoot root;
  EXPECT_EQ(RunInChild([&] {
              qlx_gid_bitmap *bm = qlx_gid_bitmap_alloc();
              if (bm == nullptr) return std::string("alloc");
              // A read-only descriptor cannot carry a write lock (EBADF):
              // a failure of our own, not a live owner's lock.
              int ro = open(root.Sys("/dev/shm/qlx_gid_locks").c_str(), O_RDONLY | O_CLOEXEC);
              close(bm->lock_fd);
              bm->lock_fd = ro;
              int gid = 0;
              if (qlx_g_ids_alloc(bm, &gid) != -22) return std::string("expected -22");
              for (int i = 0; i < 16; ++i)
                if (bm->map[i] != 0) return "word " + std::to_string(i) + " marked";
              return std::string();
            }),
            "");
}

}  // namespace
