// labels: sim;mp
// Root-key image saves of several processes: two savers at once leave the
// newest image (the firmware's store after a reboot and a reload is the
// oracle), a load that waits for a saver reads that saver's image, and a
// saver killed in the middle of its write leaves the previous image whole.
// The save's test hook tells where a saver is, so the interleaving is
// forced by events, not by timing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/zor/rootkey_image.h"
#include "qlx_zor.h"
#include "support/multiproc.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;
using qlx::test::PspAttach;
using qlx::test::WaitChild;

int g_to_parent = -1, g_from_parent = -1;

// ReadByte: one byte from |fd| within 30 s, or 0.
char ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 1) return c;
  return 0;
}

std::string ReadFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Say(char c) { (void)!write(g_to_parent, &c, 1); }

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  int fd[2];
};

class ZorRootkeyMp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(Mode::kOffset), "");
    zm_.Ctl("psp km seed 0 0x82000001 00112233445566778899aabbccddeeff 01000000");
  }
  bool Has(const char *key) { return zm_.Ctl("psp km dump").find(key) != std::string::npos; }
  // Temps: the image's temporary files in /etc.
  size_t Temps() {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(zm_.Path("/etc")))
      n += e.path().filename().string().rfind(".zor_rootkey_img.", 0) == 0;
    return n;
  }
  ZorMachine zm_;
};

TEST_F(ZorRootkeyMp, TwoSaversAtOnceLeaveTheNewestImage) {
  Pipe a_out, a_in, b_out;
  // A fetches the image with key 1 and stops before writing.
  const pid_t a = ForkAttached([&] {
    g_to_parent = a_out.fd[1];
    g_from_parent = a_in.fd[0];
    zor_save_hook_for_test = [](int point) {
      if (point != ZOR_SAVE_FETCHED) return;
      Say('F');
      (void)ReadByte(g_from_parent);
    };
    return zor_save_rootkey_image() == 0 ? 0 : 1;
  });
  ASSERT_EQ(ReadByte(a_out.fd[0]), 'F');
  // Key 2 arrives; B saves: it must wait for A, then fetch both keys.
  zm_.Ctl("psp km seed 0 0x82000002 00112233445566778899aabbccddeeff 01000000");
  const pid_t b = ForkAttached([&] {
    g_to_parent = b_out.fd[1];
    zor_save_hook_for_test = [](int point) {
      if (point == ZOR_SAVE_WAITING) Say('W');
    };
    const int r = zor_save_rootkey_image();
    Say('D');
    return r == 0 ? 0 : 1;
  });
  EXPECT_EQ(ReadByte(b_out.fd[0]), 'W');  // an unlocked save would finish ('D') before A writes
  ASSERT_EQ(write(a_in.fd[1], "g", 1), 1);
  EXPECT_EQ(WaitChild(a, 60000), 0);
  EXPECT_EQ(WaitChild(b, 60000), 0);
  zm_.Ctl("psp km reboot");
  ASSERT_FALSE(Has("key=0x82000002"));
  ASSERT_EQ(zor_load_rootkey_image(), 0);
  EXPECT_TRUE(Has("key=0x82000001"));
  EXPECT_TRUE(Has("key=0x82000002"));
}

TEST_F(ZorRootkeyMp, ASaveKilledMidWriteLeavesThePreviousImageWhole) {
  ASSERT_EQ(zor_save_rootkey_image(), 0);
  const std::string before = zm_.Read(ZOR_ROOTKEY_IMG);
  ASSERT_FALSE(before.empty());
  zm_.Ctl("psp km seed 0 0x82000002 00112233445566778899aabbccddeeff 01000000");
  const pid_t c = ForkAttached([] {
    zor_save_hook_for_test = [](int point) {
      if (point == ZOR_SAVE_HALF_WRITTEN) kill(getpid(), SIGKILL);
    };
    return zor_save_rootkey_image() == 0 ? 0 : 1;
  });
  EXPECT_EQ(WaitChild(c, 60000), 128 + SIGKILL);
  EXPECT_EQ(zm_.Read(ZOR_ROOTKEY_IMG), before);
  // The dead saver's half-written copy is there until the next load.
  EXPECT_EQ(Temps(), 1u);
  zm_.Ctl("psp km reboot");
  ASSERT_EQ(zor_load_rootkey_image(), 0);
  EXPECT_EQ(Temps(), 0u);
  EXPECT_TRUE(Has("key=0x82000001"));
  EXPECT_FALSE(Has("key=0x82000002"));
  // The dead saver's lock went with it.
  EXPECT_EQ(zor_save_rootkey_image(), 0);
}

// A save killed mid-write, then another: the second removes the copy too.
TEST_F(ZorRootkeyMp, TheNextSaveRemovesADeadSaversCopy) {
  const pid_t c = ForkAttached([] {
    zor_save_hook_for_test = [](int point) {
      if (point == ZOR_SAVE_HALF_WRITTEN) kill(getpid(), SIGKILL);
    };
    return zor_save_rootkey_image() == 0 ? 0 : 1;
  });
  EXPECT_EQ(WaitChild(c, 60000), 128 + SIGKILL);
  EXPECT_EQ(Temps(), 1u);
  ASSERT_EQ(zor_save_rootkey_image(), 0);
  EXPECT_EQ(Temps(), 0u);
}

// A load that waits for a saver reads the image that saver wrote: the
// loader is held at its wait until the saver has renamed its new image
// over the old one (the loader's hook lets the saver go).
TEST_F(ZorRootkeyMp, ALoadWaitingForASaverReadsTheNewImage) {
  ASSERT_EQ(zor_save_rootkey_image(), 0);  // the old image: key 1 only
  zm_.Ctl("psp km seed 0 0x82000002 00112233445566778899aabbccddeeff 01000000");
  Pipe out, in;
  const pid_t a = ForkAttached([&] {
    g_to_parent = out.fd[1];
    g_from_parent = in.fd[0];
    zor_save_hook_for_test = [](int point) {
      if (point != ZOR_SAVE_FETCHED) return;
      Say('F');
      (void)ReadByte(g_from_parent);
    };
    return zor_save_rootkey_image() == 0 ? 0 : 1;
  });
  ASSERT_EQ(ReadByte(out.fd[0]), 'F');  // the saver holds its lock with both keys fetched
  zm_.Ctl("psp km reboot");
  ASSERT_FALSE(Has("key=0x82000002"));
  static int s_go = -1;
  static bool s_waited = false;
  s_go = in.fd[1];
  s_waited = false;
  zor_save_hook_for_test = [](int point) {
    if (point != ZOR_SAVE_WAITING) return;
    s_waited = true;
    (void)!write(s_go, "g", 1);  // the saver writes and renames while this load waits
  };
  const int r = zor_load_rootkey_image();
  zor_save_hook_for_test = nullptr;
  EXPECT_EQ(WaitChild(a, 60000), 0);
  ASSERT_TRUE(s_waited);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(Has("key=0x82000001"));
  EXPECT_TRUE(Has("key=0x82000002"));
}

// A load whose read lock is not obtained (a saver holds it past the
// time-out) reads nothing and sends nothing.
TEST_F(ZorRootkeyMp, ALoadWithoutItsLockReadsNothing) {
  ASSERT_EQ(zor_save_rootkey_image(), 0);
  Pipe out, in;
  const pid_t a = ForkAttached([&] {
    g_to_parent = out.fd[1];
    g_from_parent = in.fd[0];
    zor_save_hook_for_test = [](int point) {
      if (point != ZOR_SAVE_FETCHED) return;
      Say('F');
      (void)ReadByte(g_from_parent);
    };
    return zor_save_rootkey_image() == 0 ? 0 : 1;
  });
  ASSERT_EQ(ReadByte(out.fd[0]), 'F');
  global_zor_timeout = 50;
  const size_t before = zm_.CountSub(0x1006);
  EXPECT_EQ(zor_load_rootkey_image(), -ZOR_ERR_TIMEOUT);
  EXPECT_EQ(zm_.CountSub(0x1006), before);
  global_zor_timeout = 0;
  ASSERT_EQ(write(in.fd[1], "g", 1), 1);
  EXPECT_EQ(WaitChild(a, 60000), 0);
  EXPECT_EQ(zor_load_rootkey_image(), 0);
  EXPECT_EQ(zm_.CountSub(0x1006), before + 1);
}

TEST_F(ZorRootkeyMp, ABindMountedImageIsWrittenInPlace) {
  // The bind mount lives in a child's own mount namespace only.
  const std::string source = zm_.Path("/etc/image_source"), target = zm_.Path(ZOR_ROOTKEY_IMG);
  { std::ofstream(source) << "old"; }
  { std::ofstream(target) << ""; }
  const pid_t c = ForkAttached([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return 78;
    return zor_save_rootkey_image() == 0 ? 0 : 1;  // the rename answers EBUSY
  });
  const int rc = WaitChild(c, 60000);
  if (rc == 77 || rc == 78) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(rc, 0);
  uint32_t len = 0;
  ASSERT_EQ(zor_key_image_save(nullptr, &len), 0);
  EXPECT_EQ(ReadFile(source).size(), len);  // written through the mount
  std::filesystem::remove(target);
  std::filesystem::copy_file(source, target);
  zm_.Ctl("psp km reboot");
  ASSERT_EQ(zor_load_rootkey_image(), 0);
  EXPECT_TRUE(Has("key=0x82000001"));
}

}  // namespace
