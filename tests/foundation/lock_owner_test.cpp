// labels: unit;mp
// The lock-owner table: attachment (once per process, one initialiser
// among many processes), records, errors and the dump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/lock_owner.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using qlx::test::RunChildren;
using qlx::test::RunInChild;
using qlx::test::TempRoot;

// Returns the raw bytes of the shared table's backing file, so checks can look at the stored
// layout without going through the library. TempRoot resolves the path below the test's own root.
std::string TableFile(const TempRoot &root) { return root.ReadFile("/dev/shm/qlx_device_state_table"); }

// Record |type| as stored in the object file (an oracle independent of get).
qlx_lock_record RawRecord(const TempRoot &root, int type) {
  // The file is an 8-byte header followed by 232-byte records, so type 3 starts at 8 + 232 * 3 =
  // 704. The copy does no bounds check: the table must already exist at full size and type must
  // lie in 0..6.
  qlx_lock_record r;
  std::string t = TableFile(root);
  std::memcpy(&r, t.data() + 8 + 232 * type, sizeof r);
  return r;
}

// True when |s| has the shape of |pattern| ('d' stands for any digit).
bool LooksLike(const std::string &s, const char *pattern) {
  // Equal lengths are required first, which also keeps pattern[i] in range in the loop. Because
  // 'd' is the wildcard, a pattern cannot ask for a literal letter d.
  if (s.size() != std::strlen(pattern)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = pattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// Counts matches that do not overlap, since the search resumes after the whole needle: "aa" occurs
// once in "aaa". The needle must not be empty, or p would never advance.
size_t Count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST(LockOwner, BeforeAttachmentSetAndGetFailWithWarningOnce) {
  TempRoot root;
  // The body runs in a child because attachment is per-process state, and this case needs a
  // process that has not attached. The child reports through its returned string: empty means
  // success, otherwise it names the step that failed.
  EXPECT_EQ(RunInChild([&] {
              int lock = 0;
              qlx_lock_record r;
              if (qlx_set_lock_record(QLX_LOCK_PSP_CMD, &lock, "api", "fn") != -EAGAIN) return std::string("set 1");
              if (qlx_set_lock_record(QLX_LOCK_PSP_CMD, &lock, "api", "fn") != -EAGAIN) return std::string("set 2");
              if (qlx_get_lock_record(QLX_LOCK_PSP_CMD, &r) != -EAGAIN) return std::string("get 1");
              if (qlx_get_lock_record(QLX_LOCK_PSP_CMD, &r) != -EAGAIN) return std::string("get 2");
              dump_qlx_lock_record();
              std::string sys = root.ReadFile("/var/log/syslog");
              // These totals cover all five calls above, the dump included: one line at level 4
              // (warning), and three mentions of the uninitialized table.
              if (Count(sys, "4 pid[") != 1 || Count(sys, "qlx_device_state_table uninitialized") != 3)
                return "warning once, errors each time:\n" + sys;
              return std::string();
            }),
            "");
}

TEST(LockOwner, FirstAttachCreatesAZeroTableOwnerAndGroupOnly) {
  TempRoot root;
  EXPECT_EQ(RunInChild([&] {
              // Clears the inherited mask so that it cannot hide the mode asked for at creation:
              // under 022 a requested 0660 would end up as 0640. Only the child's mask changes.
              umask(0);
              if (qlx_device_state_table_init() != 0) return std::string("init");
              // Attaching again in the same process has to succeed as well, and the size and zero
              // checks below then hold for the state after both calls.
              if (qlx_device_state_table_init() != 0) return std::string("second init");
              dump_qlx_lock_record();
              if (root.ReadFile("/var/log/syslog").find("locked path") != std::string::npos)
                return std::string("dump of an empty table printed something");
              return std::string();
            }),
            "");
  std::string t = TableFile(root);
  // 1632 is the 8-byte header plus seven records of 232 bytes. The header is compared too, so
  // attaching must leave no mark in it.
  EXPECT_EQ(t, std::string(1632, '\0'));
  struct stat st;
  ASSERT_EQ(stat(root.Sys("/dev/shm/qlx_device_state_table").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
}

// A record is rewritten whole whenever another thread (or process) wrote
// it since, and field by field when the same thread takes the lock from
// another call site; texts longer than 63 characters are cut.
TEST(LockOwner, RecordTextsFollowEveryHolder) {
  TempRoot root;
  static int lock_word;
  EXPECT_EQ(RunInChild([] {
              if (qlx_device_state_table_init() != 0) return std::string("init");
              // Compares the stored record with the expected texts, a null text being stored as an
              // empty one. The tid is that of the thread calling this lambda, so it must run on
              // the thread that set the record.
              auto expect = [](const char *api, const char *fn) {
                qlx_lock_record got;
                if (qlx_get_lock_record(QLX_LOCK_SDF_RING, &got) != 0) return false;
                return std::string(got.api) == (api ? api : "") && std::string(got.function) == (fn ? fn : "") &&
                       got.tid == static_cast<int32_t>(syscall(SYS_gettid));
              };
              static const std::string long_name(100, 'x');
              struct Step {
                bool other_thread;
                const char *api, *fn;
              };
              // The order matters, because each step starts from the record the previous one left.
              // The null api after "SDF_A" shows that the old text is cleared rather than kept,
              // and the null fn after "f1" does the same for the function.
              const Step steps[] = {{false, "SDF_A", "f1"},  {false, "SDF_A", "f2"}, {true, "SDF_B", "g"},
                                    {false, "SDF_A", "f2"},  {false, nullptr, "f1"}, {false, "SDF_A", nullptr},
                                    {false, long_name.c_str(), "f1"}};
              for (const Step &st : steps) {
                bool ok = false;
                // Sets and checks in one go, so that both happen on the same thread whichever
                // branch below runs it.
                auto record = [&] {
                  ok = qlx_set_lock_record(QLX_LOCK_SDF_RING, &lock_word, st.api, st.fn) == 0;
                  // Comparing pointers is enough to recognise this step, since long_name is static
                  // and never modified. Its 100 characters must come back as the first 63;
                  // function and tid are not compared here.
                  if (st.api == long_name.c_str()) {
                    qlx_lock_record got;
                    ok = ok && qlx_get_lock_record(QLX_LOCK_SDF_RING, &got) == 0 &&
                         std::string(got.api) == long_name.substr(0, 63);
                  } else {
                    ok = ok && expect(st.api, st.fn);
                  }
                };
                if (st.other_thread) {
                  std::thread t(record);
                  // Joining at once keeps the steps strictly one after another and makes ok
                  // readable here without further synchronisation.
                  t.join();
                } else {
                  record();
                }
                if (!ok) return std::string("step ") + (st.api ? st.api : "-") + "/" + (st.fn ? st.fn : "-");
              }
              return std::string();
            }),
            "");
}

TEST(LockOwner, RecordsHolderAndDumpsItAfterRelease) {
  TempRoot root;
  static int sdf_pool_lock;  // same address in the forked child
  pid_t child = -1;
  long child_tid = -1;
  std::string r = RunInChild([&] {
    if (qlx_device_state_table_init() != 0) return std::string("init");
    long tid = -1;
    int rc = -1;
    // Records from a second thread because the main thread's tid equals its pid, which would hide
    // a mix-up of the two fields.
    std::thread t([&] {
      tid = syscall(SYS_gettid);
      rc = qlx_set_lock_record(QLX_LOCK_SDF_POOL, &sdf_pool_lock, nullptr, "sdf_mem_alloc");
    });
    t.join();
    if (rc != 0) return std::string("set");
    qlx_lock_record got;
    if (qlx_get_lock_record(QLX_LOCK_SDF_POOL, &got) != 0) return std::string("get");
    if (got.tid != tid) return std::string("tid of the recording thread");
    dump_qlx_lock_record();  // the lock is "released" by now: the record stays
    // The child's variables are copies the parent never sees, so the ids travel through a file in
    // the test root. The temporary stream is closed at the end of this statement, before the child
    // returns.
    std::ofstream(root.Sys("/child")) << getpid() << " " << tid;
    return std::string();
  });
  ASSERT_EQ(r, "");
  std::ifstream(root.Sys("/child")) >> child >> child_tid;
  qlx_lock_record raw = RawRecord(root, QLX_LOCK_SDF_POOL);
  EXPECT_EQ(raw.in_use, 1);
  EXPECT_STREQ(raw.api, "");
  EXPECT_STREQ(raw.function, "sdf_mem_alloc");
  // The child was forked without an exec, so it has the same program name as this process.
  EXPECT_STREQ(raw.program, program_invocation_short_name);
  EXPECT_EQ(raw.pid, child);
  EXPECT_EQ(raw.tid, child_tid);
  EXPECT_EQ(raw.lock, reinterpret_cast<uintptr_t>(&sdf_pool_lock));
  EXPECT_LE(std::llabs(raw.taken_sec - time(nullptr)), 60);
  EXPECT_LT(raw.taken_usec, 1000000);
  // Recording one type must leave the other six slots unused.
  for (int t = 0; t < 7; ++t) {
    if (t == QLX_LOCK_SDF_POOL) continue;
    EXPECT_EQ(RawRecord(root, t).in_use, 0) << t;
  }

  // One warning line on each channel, in the documented shape.
  char tail[256];
  // The record's api is empty, which is why the expected text has two blanks before the arrow.
  snprintf(tail, sizeof tail, " %s[%d]-[%ld]: locked path  -> sdf_mem_alloc <%p>\n",
           program_invocation_short_name, child, child_tid, static_cast<void *>(&sdf_pool_lock));
  std::string sys = root.ReadFile("/var/log/syslog");
  size_t at = sys.find("4 pid[");
  ASSERT_NE(at, std::string::npos) << sys;
  // Each search starts where the previous one matched, so the parts must appear in this order.
  size_t site = sys.find(" qlx_log warning dump_qlx_lock_record(", at);
  ASSERT_NE(site, std::string::npos) << sys;
  size_t when = sys.find("): ", site);
  ASSERT_NE(when, std::string::npos);
  // Skips the three characters of "): " and takes the 26 of the timestamp: 10 for the date, a
  // blank, 8 for the time and 7 for the point and microseconds. A shorter remainder fails on its
  // length.
  EXPECT_TRUE(LooksLike(sys.substr(when + 3, 26), "dddd-dd-dd dd:dd:dd.dddddd")) << sys;
  EXPECT_NE(sys.find(tail), std::string::npos) << sys << "\nwant tail: " << tail;
}

// The ids are looked up once per process and thread: a thread records its
// own tid beside an earlier recorder's, and a child forked after the
// parent recorded records the child's ids, not the parent's.
TEST(LockOwner, ForkedChildAndOtherThreadsRecordTheirOwnIds) {
  TempRoot root;
  static int lock_word;
  std::string r = RunInChild([&] {
    if (qlx_device_state_table_init() != 0) return std::string("init");
    qlx_lock_record got;
    for (int i = 0; i < 2; ++i) {  // the second call uses what the first looked up
      if (qlx_set_lock_record(QLX_LOCK_PSP_CMD, &lock_word, nullptr, "parent") != 0) return std::string("set");
      if (qlx_get_lock_record(QLX_LOCK_PSP_CMD, &got) != 0) return std::string("get");
      if (got.pid != getpid() || got.tid != syscall(SYS_gettid)) return std::string("parent ids");
    }
    long other = -1;
    std::thread t([&] {
      other = syscall(SYS_gettid);
      (void)qlx_set_lock_record(QLX_LOCK_PSP_CMD, &lock_word, nullptr, "thread");
    });
    t.join();
    if (qlx_get_lock_record(QLX_LOCK_PSP_CMD, &got) != 0 || got.tid != other || got.pid != getpid())
      return std::string("other thread's ids");
    const pid_t c = fork();
    // _exit ends the forked copy without running the exit handlers and static destructors it
    // inherited from its parent.
    if (c == 0) _exit(qlx_set_lock_record(QLX_LOCK_PSP_CMD, &lock_word, nullptr, "child") == 0 ? 0 : 1);
    int ws = 0;
    // Waiting before the read below guarantees that the child's record is complete, and the status
    // shows whether its set call succeeded.
    if (c < 0 || waitpid(c, &ws, 0) != c || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return std::string("child");
    if (qlx_get_lock_record(QLX_LOCK_PSP_CMD, &got) != 0) return std::string("get after child");
    // A forked child has a single thread, whose tid equals its pid, so both fields are compared
    // with c. The parent sees the child's values because the table is shared.
    if (std::string(got.function) != "child" || got.pid != c || got.tid != c)
      return "child recorded " + std::to_string(got.pid) + "/" + std::to_string(got.tid) + ", is " + std::to_string(c);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(LockOwner, BadArgumentsChangeNothing) {
  TempRoot root;
  EXPECT_EQ(RunInChild([&] {
              if (qlx_device_state_table_init() != 0) return std::string("init");
              int lock;
              qlx_lock_record r;
              struct {
                int got, want;
                // The calls run while this array is being initialised, in the order written, so
                // all of them are done before the first comparison. Valid types are 0..6, and both
                // neighbours of that range are tried.
                const char *what;
              } cases[] = {
                  {qlx_set_lock_record(7, &lock, "a", "f"), -EINVAL, "set type 7"},
                  {qlx_set_lock_record(-1, &lock, "a", "f"), -EINVAL, "set type -1"},
                  {qlx_set_lock_record(0, nullptr, "a", "f"), -EINVAL, "set NULL lock"},
                  {qlx_get_lock_record(7, &r), -EINVAL, "get type 7"},
                  {qlx_get_lock_record(0, nullptr), -EINVAL, "get NULL"},
              };
              for (auto &c : cases)
                if (c.got != c.want) return std::string(c.what);
              std::string sys = root.ReadFile("/var/log/syslog");
              if (sys.find("qlx_log error qlx_set_lock_record(") == std::string::npos ||
                  sys.find("type 7 invalid\n") == std::string::npos ||
                  sys.find("input lock is NULL\n") == std::string::npos ||
                  sys.find("input info is NULL\n") == std::string::npos)
                return "messages:\n" + sys;
              return std::string();
            }),
            "");
  // By the layout used in RawRecord, type 7 would begin at 1632, just past the end, and type -1 at
  // -224. Refused calls must leave both the size and the zero bytes as they were.
  EXPECT_EQ(TableFile(root), std::string(1632, '\0'));
}

TEST(LockOwner, LongTextsAreCutAndRecordsOutliveTheirProcess) {
  TempRoot root;
  std::string long_name(80, 'p');
  EXPECT_EQ(RunInChild([&] {
              if (qlx_device_state_table_init() != 0) return std::string("init");
              // Replaces the name in the child only. The buffer belongs to the enclosing test and
              // so outlives the pointer's use, and the change has to come before the set call that
              // stores the name.
              program_invocation_short_name = long_name.data();
              int lock;
              std::string api(70, 'a');
              if (qlx_set_lock_record(QLX_LOCK_PSP_RING, &lock, api.c_str(), "f") != 0)
                return std::string("set");
              return std::string();
            }),
            "");
  // A later process (the first one has exited) keeps the old records.
  EXPECT_EQ(RunInChild([&] {
              // This attach finds an existing table and must take it over without zeroing it.
              if (qlx_device_state_table_init() != 0) return std::string("init");
              qlx_lock_record r;
              if (qlx_get_lock_record(QLX_LOCK_PSP_RING, &r) != 0 || r.in_use != 1)
                return std::string("record lost");
              // Of 80 characters 63 remain. The comparison reads up to the terminating NUL, so it
              // also shows that the cut text is terminated.
              if (std::string(r.program) != std::string(63, 'p')) return std::string("program cut");
              if (std::string(r.api) != std::string(63, 'a')) return std::string("api cut");
              return std::string();
            }),
            "");
}

TEST(LockOwner, SixteenProcessesAttachAtOnceWithOneInitialiser) {
  TempRoot root;
  // Set before the children start so that they inherit it. The debug threshold lets the
  // initialisation line through whatever its level.
  setenv("QLX_LOG_LEVEL", "LOG_DEBUG", 1);
  std::vector<int> codes = RunChildren(16, [](int i) {
    if (qlx_device_state_table_init() != 0) return 1;
    static int lock;
    // Sixteen children over seven types give types 0 and 1 three writers each and the others two.
    // Exit code 1 stands for a failed attach, 2 for a failed record.
    return qlx_set_lock_record(i % 7, &lock, "api", "attach") == 0 ? 0 : 2;
  });
  unsetenv("QLX_LOG_LEVEL");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], 0) << "child " << i;
  std::string sys = root.ReadFile("/var/log/syslog");
  EXPECT_EQ(Count(sys, "qlx_device_state_table initialised"), 1u) << sys;
  // Every type had a writer, so an empty slot here would mean that a record was lost, for instance
  // to a second zeroing of the table.
  for (int t = 0; t < 7; ++t) {
    qlx_lock_record r = RawRecord(root, t);
    EXPECT_EQ(r.in_use, 1) << t;
    EXPECT_STREQ(r.function, "attach");
  }
}

}  // namespace
