// labels: sim
// Key images, backup and restore against the simulated firmware, in offset
// mode, legacy mode and a guest in legacy mode: what reached the firmware
// (the command trace: sub-command, buffer size, map-table entries, status)
// and what the firmware's store holds afterwards (its dump) are the
// oracles; the heap's live-block count shows every block given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zor/frame.h"
#include "qlx_zor.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;

// Drives key image save and load, and backup and restore, as a caller would: a call without an
// output buffer asks for the length, a second one fetches the image, and after a simulated reboot
// the image must bring the seeded key back. Most cases share a fixture that starts the machine,
// sets the system authorization code and seeds one key. Separate tests at the end start machines
// of their own for calls by VID, a small offset-mode backup and debug output. Trace helpers read
// the latest command of a kind, so a check has to follow its call before the same sub-command is
// sent again.
constexpr const char *kKey = "key=0x82000001";

class ZorImage : public ::testing::TestWithParam<Mode> {
 protected:
  // The live count is read last, so blocks still held after starting and seeding belong to the
  // baseline and TearDown sees just what the test body left behind.
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    zm_.Ctl("psp km sysauth 0 0a0b0c0d");
    zm_.Ctl("psp km seed 0 0x82000001 00112233445566778899aabbccddeeff 01000000");
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Guest() const { return GetParam() == Mode::kGuest; }
  bool Offset() const { return GetParam() == Mode::kOffset; }
  // The code has to match the bytes given to sysauth in SetUp; the remaining fields stay zero.
  static zor_auth_info Sys() {
    zor_auth_info a{};
    a.type = ZOR_AUTH_SYSTEM;
    const uint8_t code[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    memcpy(a.code, code, 4);
    return a;
  }
  // Looks for the key's id in the dump text; the key's value is not compared.
  bool HasKey() { return zm_.Ctl("psp km dump").find(kKey) != std::string::npos; }
  long Map(uint32_t sub) { return Field(zm_.LastLine(sub), "map"); }
  long Status(uint32_t sub) { return Field(zm_.LastLine(sub), "status"); }
  long Size(uint32_t sub) { return Field(zm_.LastLine(sub), "size"); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

TEST_P(ZorImage, ImageSaveQueryFetchAndLoad) {
  uint32_t len = 77;
  ASSERT_EQ(zor_key_image_save(nullptr, &len), 0);
  EXPECT_GT(len, 0u);
  // Status 5 is the firmware's normal answer to a size query, and the library turns it into a
  // return of 0.
  EXPECT_EQ(Status(0x1007), 5);
  EXPECT_EQ(Map(0x1007), 0);
  // Ten spare bytes make the capacity differ from the image length, so got == len shows that the
  // call wrote the real length back.
  std::vector<uint8_t> img(len + 10);
  uint32_t got = static_cast<uint32_t>(img.size());
  ASSERT_EQ(zor_key_image_save(img.data(), &got), 0);
  EXPECT_EQ(got, len);
  EXPECT_EQ(Map(0x1007), Guest() ? 1 : 0);
  zm_.Ctl("psp km reboot");
  ASSERT_FALSE(HasKey());
  ASSERT_EQ(zor_key_image_load(img.data(), got), 0);
  EXPECT_EQ(Map(0x1006), Guest() ? 1 : 0);
  EXPECT_TRUE(HasKey());
  // A size query answered with anything but 5.
  zm_.Ctl("psp km status 0x1007 1 0");
  // Set to a nonzero value again, so the zero expected after the failed query must come from the
  // call itself.
  len = 77;
  EXPECT_EQ(zor_key_image_save(nullptr, &len), -11);
  EXPECT_EQ(len, 0u);
  // Refusals before any command.
  const size_t before = zm_.CountSub(0x1006) + zm_.CountSub(0x1007);
  EXPECT_EQ(zor_key_image_load(nullptr, 1), -2);
  EXPECT_EQ(zor_key_image_load(img.data(), 0), -2);
  EXPECT_EQ(zor_key_image_save(img.data(), nullptr), -2);
  EXPECT_EQ(zm_.CountSub(0x1006) + zm_.CountSub(0x1007), before);
}

TEST_P(ZorImage, BackupThenRestoreRoundTrip) {
  const zor_auth_info sys = Sys();
  uint32_t len = 5;
  ASSERT_EQ(zor_key_backup(&sys, 0, nullptr, 0, nullptr, nullptr, nullptr, &len), 0);
  EXPECT_EQ(Status(0x100D), 5);
  EXPECT_EQ(Map(0x100D), 0);
  ASSERT_GT(len, 5u);
  std::vector<uint8_t> img(len);
  uint32_t got = len;
  ASSERT_EQ(zor_key_backup(&sys, 0, nullptr, 0, nullptr, nullptr, img.data(), &got), 0);
  EXPECT_EQ(got, len);
  EXPECT_EQ(Map(0x100D), Guest() ? 1 : 0);
  // A size query answered 0: success with no length.
  zm_.Ctl("psp km status 0x100D 1 0");
  // Unlike the image save, where a query answered 0 gives -11 and zeroes the length, a backup
  // query succeeds here and leaves the caller's value alone.
  uint32_t same = 1234;
  EXPECT_EQ(zor_key_backup(&sys, 0, nullptr, 0, nullptr, nullptr, nullptr, &same), 0);
  EXPECT_EQ(same, 1234u);

  zm_.Ctl("psp km reboot");
  zm_.Ctl("psp km sysauth 0 0a0b0c0d");  // the reboot dropped it with the keys
  ASSERT_FALSE(HasKey());
  // The root-key image must be absent at this point, or finding it after the restore would prove
  // nothing.
  ASSERT_FALSE(zm_.Exists(ZOR_ROOTKEY_IMG));
  ASSERT_EQ(zor_key_restore(&sys, 0, nullptr, 0, img.data(), got), 0);
  EXPECT_EQ(Map(0x100E), Guest() ? 1 : 0);
  EXPECT_TRUE(HasKey());
  EXPECT_TRUE(zm_.Exists(ZOR_ROOTKEY_IMG));  // the restore saved the root-key image
  // With shared data (build 2400): a second map entry in a guest.
  const uint8_t sd[16] = {1, 2, 3};
  ASSERT_EQ(zor_key_restore(&sys, 0, sd, sizeof sd, img.data(), got), 0);
  EXPECT_EQ(Map(0x100E), Guest() ? 2 : 0);
}

TEST_P(ZorImage, ModeTwoBackupSharedLength) {
  const zor_auth_info sys = Sys();
  uint32_t len = 0;
  // A mode-2 size query passes without chain or shared buffer; the same null pointers are refused
  // below once an image buffer is given.
  ASSERT_EQ(zor_key_backup(&sys, 2, nullptr, 0, nullptr, nullptr, nullptr, &len), 0);
  std::vector<uint8_t> img(len), chain(300, 0x5a);
  uint8_t shared[64] = {};
  // 32 bytes are too few for mode 2: the call answers -5, raises slen to 64 and sends nothing. The
  // later calls rely on that 64.
  uint32_t slen = 32, got = len;
  const size_t sent = zm_.CountSub(0x100D);
  EXPECT_EQ(zor_key_backup(&sys, 2, chain.data(), 300, shared, &slen, img.data(), &got), -5);
  EXPECT_EQ(slen, 64u);
  EXPECT_EQ(zm_.CountSub(0x100D), sent);
  // Mode-2 argument checks, in their order.
  const struct {
    const void *chain;
    uint32_t chain_len;
    void *shared;
    uint32_t *slen;
    int rc;
  } bad[] = {{nullptr, 300, shared, &slen, -2}, {chain.data(), 300, nullptr, &slen, -2},
             {chain.data(), 300, shared, nullptr, -2}, {chain.data(), 0, shared, &slen, -5}};
  for (const auto &b : bad)
    EXPECT_EQ(zor_key_backup(&sys, 2, b.chain, b.chain_len, b.shared, b.slen, img.data(), &got), b.rc);
  EXPECT_EQ(zm_.CountSub(0x100D), sent);
  ASSERT_EQ(zor_key_backup(&sys, 2, chain.data(), 300, shared, &slen, img.data(), &got), 0);
  EXPECT_EQ(slen, 64u);
  // A guest maps three areas here: image, chain and shared data.
  EXPECT_EQ(Map(0x100D), Guest() ? 3 : 0);
  // In mode 2 the shared buffer is an output, so the zeroed array must have changed.
  EXPECT_NE(std::vector<uint8_t>(shared, shared + 64), std::vector<uint8_t>(64, 0));
  // A mode-2 restore with no shared data.
  const size_t restores = zm_.CountSub(0x100E);
  EXPECT_EQ(zor_key_restore(&sys, 2, nullptr, 64, img.data(), got), -2);
  EXPECT_EQ(zor_key_restore(&sys, 0, nullptr, 0, img.data(), 0), -5);
  EXPECT_EQ(zor_key_restore(nullptr, 0, nullptr, 0, img.data(), got), -2);
  EXPECT_EQ(zm_.CountSub(0x100E), restores);
}

TEST_P(ZorImage, SharedDataGoAlongFromBuild2276) {
  const zor_auth_info sys = Sys();
  const uint8_t sd[100] = {9};
  uint32_t slen = sizeof sd;
  for (uint32_t fw : {2275u, 2276u}) {
    zm_.SetFw(fw);
    std::vector<uint8_t> img(8192);
    uint32_t got = 8192;
    // The cast is needed because the parameter is writable for mode 2; in mode 0 the shared data
    // are input.
    ASSERT_EQ(zor_key_backup(&sys, 0, nullptr, 0, const_cast<uint8_t *>(sd), &slen, img.data(), &got), 0) << fw;
    if (Offset()) {
      // Build 2275 leaves the shared data out: 8192 + 88 = 8280, rounded up to 8288. Build 2276
      // adds them: 8380, rounded up to 8384.
      EXPECT_EQ(Size(0x100D), fw == 2275 ? 8288 : 8384) << fw;  // 8192 + 88 (+ 100), rounded to 16
    }
    EXPECT_EQ(Map(0x100D), Guest() ? (fw == 2275 ? 1 : 2) : 0) << fw;
  }
}

TEST_P(ZorImage, SizesBeyondOneBlockAreRefusedBeforeAnyMemory) {
  const zor_auth_info sys = Sys();
  uint8_t one = 0, shared[64];
  std::vector<uint8_t> chain(16);
  const size_t sent = zm_.CountSub(0x100D) + zm_.CountSub(0x100E);
  // Adding the 88 bytes of a backup to 0xFFFFFFF0 would give 72 in 32 bits, which looks small
  // enough to send. The buffer behind this length is a single byte, so the refusal has to come
  // before any copy.
  uint32_t cap = 0xFFFFFFF0u, slen = 64;
  EXPECT_EQ(zor_key_backup(&sys, 0, nullptr, 0, nullptr, nullptr, &one, &cap), -10);
  EXPECT_EQ(zor_key_restore(&sys, 0, nullptr, 0, &one, 0xFFFFFFF0u), -10);
  // L + K + 152 wraps in 32 bits to 152.
  cap = 0x80000000u;
  EXPECT_EQ(zor_key_backup(&sys, 2, chain.data(), 0x7FFFFF68u + 0, shared, &slen, &one, &cap), -10);
  EXPECT_EQ(zm_.CountSub(0x100D) + zm_.CountSub(0x100E), sent);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorImage, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

TEST(ZorImageOffset, TheThousandByteBackupAsksFor1088) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  zm.Ctl("psp km sysauth 0 0a0b0c0d");
  zor_auth_info sys{};
  sys.type = ZOR_AUTH_SYSTEM;
  const uint8_t code[4] = {0x0a, 0x0b, 0x0c, 0x0d};
  memcpy(sys.code, code, 4);
  std::vector<uint8_t> img(1000);
  uint32_t got = 1000;
  const int r = zor_key_backup(&sys, 0, nullptr, 0, nullptr, nullptr, img.data(), &got);
  // Both results come after the command was sent, so its trace line exists for the size check
  // either way.
  EXPECT_TRUE(r == 0 || r == -5) << r;  // an image above 1000 bytes does not fit
  // The traced buffer size is 4096 although 1000 + 88 is just 1088.
  EXPECT_EQ(Field(zm.LastLine(0x100D), "size"), 4096);
}

TEST(ZorImageVid, ChecksInOrderThenBackupAndRestore) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kLegacy, 2400), "");
  uint32_t len = 0;
  uint8_t one = 0;
  // VID 0 first, then the length, then the mode, then the build.
  EXPECT_EQ(vzor_key_backup_by_vid(0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), -51);
  // Each call mends the argument that stopped the one before, so the next check in line answers:
  // -2 for the missing length pointer, then -7 for the mode.
  EXPECT_EQ(vzor_key_backup_by_vid(1, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(vzor_key_backup_by_vid(1, 0, nullptr, 0, nullptr, nullptr, nullptr, &len), -7);
  EXPECT_EQ(vzor_key_restore_by_vid(0, 0, nullptr, 0, nullptr, 0), -51);
  EXPECT_EQ(vzor_key_restore_by_vid(1, 0, nullptr, 0, nullptr, 0), -2);
  EXPECT_EQ(vzor_key_restore_by_vid(1, 0, nullptr, 0, &one, 0), -5);
  EXPECT_EQ(vzor_key_restore_by_vid(1, 0, nullptr, 0, &one, 1), -7);
  // With mode 1 set the calls get past -7 and reach the build check, which refuses 2353 and
  // accepts 2354.
  set_zor_cmd_mode(1);
  zm.SetFw(2353);
  EXPECT_EQ(vzor_key_backup_by_vid(1, 0, nullptr, 0, nullptr, nullptr, nullptr, &len), -17);
  EXPECT_EQ(vzor_key_restore_by_vid(1, 0, nullptr, 0, &one, 1), -17);
  EXPECT_EQ(zm.CountSub(0x905) + zm.CountSub(0x906), 0u);
  zm.SetFw(2354);
  {
    // A virtual instance (VID 1), made with a hand-filled creation command.
    qlx::zor::ZorCmd c("test_vzor_create");
    ASSERT_EQ(c.Alloc(277, 0x900, 277), 0);
    uint32_t st = 0;
    ASSERT_EQ(c.Dispatch(&st), 0);
    // The rest of the test works on VID 1, so it stops here unless the creation answered with that
    // number.
    ASSERT_EQ(c.buf()[13], 1);
  }
  // Seeds VID 1 rather than 0, which is possible only now that the instance exists.
  zm.Ctl("psp km seed 1 0x82000001 00112233445566778899aabbccddeeff 01000000");
  ASSERT_EQ(vzor_key_backup_by_vid(1, 0, nullptr, 0, nullptr, nullptr, nullptr, &len), 0);
  ASSERT_GT(len, 0u);
  std::vector<uint8_t> img(len);
  ASSERT_EQ(vzor_key_backup_by_vid(1, 0, nullptr, 0, nullptr, nullptr, img.data(), &len), 0);
  ASSERT_FALSE(zm.Exists(ZOR_ROOTKEY_IMG));
  EXPECT_EQ(vzor_key_restore_by_vid(1, 0, nullptr, 0, img.data(), len), 0);
  EXPECT_FALSE(zm.Exists(ZOR_ROOTKEY_IMG));  // no root-key image save after a VID restore
  EXPECT_EQ(Field(zm.LastLine(0x906), "map"), 0);
}

}  // namespace

namespace {

// PSP_DEBUG on: a guest's legacy command dumps its head, location lines
// and map table among the debug lines (standard error).
TEST(ZorImageGuestDebug, MapTableDumpedWithDebugOn) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kGuest), "");
  uint32_t len = 0;
  ASSERT_EQ(zor_key_image_save(nullptr, &len), 0);
  std::vector<uint8_t> img(len);
  // The variable is set for the fetch alone and removed before the checks, so other tests in the
  // process do not print debug lines.
  setenv("PSP_DEBUG", "yes", 1);
  int r = -1;
  const std::string text = StderrOf([&] { r = zor_key_image_save(img.data(), &len); });
  unsetenv("PSP_DEBUG");
  EXPECT_EQ(r, 0);
  EXPECT_NE(text.find("[zor_key_image_save]-> cmdresp: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("&image_location  : 0x"), std::string::npos) << text;
  // One entry, the image buffer, matches the map count a guest's save shows in the trace.
  EXPECT_NE(text.find("[zor_key_image_save]-> map_tbl_nums: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("offset: 0xc, size: 0x"), std::string::npos) << text;
}

}  // namespace
