// labels: sim
// The root-key image file and the service checks: when an image is saved,
// how it is written (whole, 0660, beside a symlink's target), how it is
// loaded (missing, empty, too large, damaged), and the firmware test
// command. The command trace and the firmware's store are the oracles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/zor/frame.h"
#include "lib/zor/rootkey_image.h"
#include "qlx_config.h"
#include "qlx_zor.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;

class ZorRootkey : public ::testing::Test {
 protected:
  void Start(Mode mode = Mode::kOffset, uint32_t fw = 2400) {
    ASSERT_EQ(zm_.Start(mode, fw), "");
    zm_.Ctl("psp km seed 0 0x82000001 00112233445566778899aabbccddeeff 01000000");
  }
  void TearDown() override {
    unsetenv("ZOR_VID");
    psp_vid_forget();
  }
  size_t Saves() { return zm_.CountSub(0x1007); }
  size_t Loads() { return zm_.CountSub(0x1006); }
  void Write(const std::string &abs, const std::string &data) {
    std::ofstream(zm_.Path(abs), std::ios::binary | std::ios::trunc) << data;
  }
  ZorMachine zm_;
};

TEST_F(ZorRootkey, FinishSavesOnlyAfterKeyChangingCommands) {
  Start(Mode::kOffset, 2094);
  const struct {
    uint32_t sub, fw;
    bool saves;
  } cases[] = {{0x100B, 2094, false}, {0x100B, 2095, true}, {0x100A, 2094, false}, {0x100A, 2095, true},
               {0x1002, 2400, false}, {0x1127, 2400, false}, {0x1003, 2094, true},  {0x1106, 2094, true},
               {0x0805, 2094, true},  {0x100E, 2094, true}};
  for (const auto &c : cases) {
    zm_.SetFw(c.fw);
    const size_t before = Saves();
    EXPECT_EQ(zor_finish(c.sub), 0);
    EXPECT_EQ(Saves() - before, c.saves ? 2u : 0u) << std::hex << c.sub << std::dec << " fw " << c.fw;
  }
}

TEST_F(ZorRootkey, SaveWritesTheFetchedImageWhole0660) {
  Start();
  uint32_t len = 0;
  ASSERT_EQ(zor_key_image_save(nullptr, &len), 0);
  std::vector<uint8_t> img(len);
  ASSERT_EQ(zor_key_image_save(img.data(), &len), 0);
  ASSERT_EQ(zor_save_rootkey_image(), 0);
  // Each fetch is sealed afresh: the same length; the reload below shows the content.
  EXPECT_EQ(zm_.Read(ZOR_ROOTKEY_IMG).size(), img.size());
  struct stat st;
  ASSERT_EQ(stat(zm_.Path(ZOR_ROOTKEY_IMG).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, qlx_config_shm_group());
  // No temporary file is left beside it.
  for (const auto &e : std::filesystem::directory_iterator(zm_.Path("/etc")))
    EXPECT_EQ(e.path().filename().string().find(".zor_rootkey_img."), std::string::npos) << e.path();
  // A symlinked image: the link stays, its target gets the image.
  std::filesystem::create_directories(zm_.Path("/etc/keys"));
  std::filesystem::remove(zm_.Path(ZOR_ROOTKEY_IMG));
  std::filesystem::create_symlink(zm_.Path("/etc/keys/img"), zm_.Path(ZOR_ROOTKEY_IMG));
  ASSERT_EQ(zor_save_rootkey_image(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(zm_.Path(ZOR_ROOTKEY_IMG)));
  EXPECT_EQ(zm_.Read("/etc/keys/img").size(), img.size());
  // ... and loads back after a reboot.
  zm_.Ctl("psp km reboot");
  ASSERT_EQ(zm_.Ctl("psp km dump").find("key=0x82000001"), std::string::npos);
  ASSERT_EQ(zor_load_rootkey_image(), 0);
  EXPECT_NE(zm_.Ctl("psp km dump").find("key=0x82000001"), std::string::npos);
}

TEST_F(ZorRootkey, LoadOfNothingEmptyOrOversizedSendsNoCommand) {
  Start();
  EXPECT_EQ(zor_load_rootkey_image(), 0);  // no file
  Write(ZOR_ROOTKEY_IMG, "");
  EXPECT_EQ(zor_load_rootkey_image(), 0);
  // 4 GiB + 16 bytes: a 32-bit count would say 16.
  const int fd = open(zm_.Path(ZOR_ROOTKEY_IMG).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 16), 0);
  close(fd);
  EXPECT_EQ(zor_load_rootkey_image(), -27);
  ASSERT_EQ(truncate(zm_.Path(ZOR_ROOTKEY_IMG).c_str(), get_max_mem_alloc_size()), 0);
  EXPECT_EQ(zor_load_rootkey_image(), -27);
  EXPECT_EQ(Loads(), 0u);
}

// An image size beyond one DMA block is refused at the size answer, before
// a buffer of that size is taken: only the query reaches the firmware.
TEST_F(ZorRootkey, SaveRefusesAnImageSizeBeyondOneBlock) {
  Start();
  const uint64_t block = get_max_mem_alloc_size();
  for (uint64_t size : {block + 1, uint64_t{1} << 30, uint64_t{0xFFFFFFFF}}) {
    zm_.Ctl("psp km imagesize " + std::to_string(size));
    const size_t before = Saves();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zor_save_rootkey_image(), -10) << size;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("exceeds one DMA block"), std::string::npos) << log;
    EXPECT_EQ(Saves() - before, 1u) << size;
  }
  zm_.Ctl("psp km imagesize 0");
  EXPECT_EQ(zor_save_rootkey_image(), 0);
}

TEST_F(ZorRootkey, DamagedImageIsMovedAsideOnlyInAHostContainer) {
  const struct {
    Mode mode;
    const char *vid;
    const char *file;
    bool moved;
  } cases[] = {{Mode::kOffset, nullptr, ZOR_ROOTKEY_IMG, false},
               {Mode::kGuest, nullptr, ZOR_ROOTKEY_IMG, false},
               {Mode::kOffset, "3", ZOR_ROOTKEY_CONTAINER, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.mode)) + (c.vid ? " vid" : ""));
    if (c.vid != nullptr) setenv("ZOR_VID", c.vid, 1);
    psp_vid_forget();
    ASSERT_EQ(zm_.Start(c.mode), "");
    EXPECT_STREQ(zor_rootkey_path(), c.file);
    Write(c.file, std::string(200, 'x'));
    EXPECT_EQ(zor_load_rootkey_image(), -9);
    EXPECT_EQ(Loads(), 1u);
    EXPECT_EQ(zm_.Exists(c.file), !c.moved);
    EXPECT_EQ(zm_.Exists(ZOR_ROOTKEY_CONTAINER_BAK), c.moved);
    zm_.Stop();
    unsetenv("ZOR_VID");
  }
}

TEST_F(ZorRootkey, ApiExampleReportsTheFirmwaresWord) {
  Start();
  int r = -1;
  const std::string text = StderrOf([&] { r = zor_api_example(0x41); });
  EXPECT_EQ(r, 0);
  EXPECT_NE(text.find("ZOR testcode returned 42"), std::string::npos) << text;
  const std::string line = zm_.LastLine(0);
  EXPECT_EQ(Field(line, "map"), 0);
  EXPECT_EQ(Field(line, "status"), 0);
}

}  // namespace
