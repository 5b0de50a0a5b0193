// The PSP log buffers against the simulated firmware: the PMU log saved to
// "perf.data" (run in a directory of the test's own), the user log read part
// by part, and headers the firmware corrupted, which must stop the reader
// with -1 and never let it read past the area.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "psp/log/psp_log.h"
#include "qlx_config.h"
#include "psp/psp_config.h"
#include "support/dir_reaper.h"
#include "tests/sim/psp_support/psp_periph_fixture.h"

namespace {

using qlx::test::psp::PspPeriph;

std::string ReadAll(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The line the model's record |seq| is saved as.
std::string Line(uint32_t seq) {
  char b[64];
  std::snprintf(b, sizeof b, "%08x %d %lu\n", seq, -static_cast<int32_t>(seq),
                static_cast<unsigned long>(uint64_t{seq} << 32 | 0xABCD));
  return b;
}

class PspLog : public PspPeriph {
 protected:
  void SetUp() override {
    PspPeriph::SetUp();
    char tmpl[] = "/tmp/qlx_psp_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    uint32_t a, b;
    (void)psp_pmu_log_unregister(&a, &b);
    (void)psp_user_unregister_log_buf();
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    PspPeriph::TearDown();
  }
  // The user log's new bytes (one call).
  std::vector<uint8_t> NewData(int *r) {
    std::vector<uint8_t> buf(PSP_USER_LOG_SIZE);
    uint32_t len = 0xFFFFFFFF;
    *r = psp_get_log_buf_newdata(buf.data(), &len);
    if (*r != 0) return {};
    buf.resize(len);
    return buf;
  }
  // Stream bytes k0.. of part |p| as the model writes them.
  static std::vector<uint8_t> Stream(uint32_t p, uint32_t k0, uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(p * 31 + k0 + i);
    return v;
  }
  std::string dir_;
  std::filesystem::path old_;
};

TEST_F(PspLog, PmuRegistrationRenamesAndRefusesTwice) {
  std::ofstream("perf.data") << "old run\n";
  ASSERT_EQ(psp_pmu_log_register(7), 0);
  EXPECT_EQ(ReadAll("perf.data_old"), "old run\n");
  EXPECT_EQ(ReadAll("perf.data"), "");
  EXPECT_NE(g_psp_config->pmu_log_raw, 0u);
  EXPECT_EQ(g_psp_config->pmu_log, (g_psp_config->pmu_log_raw + 15) & ~uint64_t{15});
  EXPECT_EQ(C("log pmu show"), "0 0 16 131065\n");
  EXPECT_EQ(psp_pmu_log_register(7), -11);
  // Unregistering: the answers (records written, the argument), the area
  // back, the field clear; then nothing registered answers 0.
  C("log pmu write 5");
  uint32_t a = 0, b = 0;
  EXPECT_EQ(psp_pmu_log_unregister(nullptr, &b), -10);
  EXPECT_EQ(psp_pmu_log_unregister(&a, &b), 0);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(g_psp_config->pmu_log_raw, 0u);
  EXPECT_EQ(psp_pmu_log_unregister(&a, &b), 0);
  // A firmware without the command: -17 and no placeholder in the record.
  C("unsupported 0x303 on");
  EXPECT_EQ(psp_pmu_log_register(1), -17);
  EXPECT_EQ(g_psp_config->pmu_log_raw, 0u);
  EXPECT_EQ(g_psp_config->pmu_log, 0u);
}

// "perf.data" is made afresh with mode 0660 whatever the umask, and never
// through a symbolic link: one found under the name (here dangling) moves
// aside with the old file's name, its target is not created.
TEST_F(PspLog, PmuFileIsMadeAfreshWithoutFollowingALink) {
  const mode_t old_mask = umask(0);
  const std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), "perf.data"), 0);
  const int r = psp_pmu_log_register(3);
  umask(old_mask);
  ASSERT_EQ(r, 0);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink("perf.data_old"));
  struct stat st;
  ASSERT_EQ(lstat("perf.data", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, qlx_config_shm_group());
}

TEST_F(PspLog, PmuSaveFollowsTheWrap) {
  ASSERT_EQ(psp_pmu_log_register(0), 0);
  C("log pmu write 3");
  EXPECT_EQ(psp_pmu_log_save(), 0);
  EXPECT_EQ(ReadAll("perf.data"), Line(0) + Line(1) + Line(2));
  // Read 131064, wrap 131065, write at 131064: three records go to 131064,
  // 0 and 1; the save writes them in that order and leaves read at 2.
  C("log pmu header 131064 131064 16 131065");
  C("log pmu write 3");
  EXPECT_EQ(C("log pmu show"), "2 131064 16 131065\n");
  EXPECT_EQ(psp_pmu_log_save(), 0);
  EXPECT_EQ(ReadAll("perf.data"), Line(0) + Line(1) + Line(2) + Line(3) + Line(4) + Line(5));
  EXPECT_EQ(C("log pmu show"), "2 2 16 131065\n");
  EXPECT_EQ(psp_pmu_log_save(), 0);  // nothing new
  EXPECT_EQ(ReadAll("perf.data"), Line(0) + Line(1) + Line(2) + Line(3) + Line(4) + Line(5));
}

TEST_F(PspLog, PmuCorruptHeadersStopTheSave) {
  ASSERT_EQ(psp_pmu_log_register(0), 0);
  const char *headers[] = {
      "5 0 0 131065",          // records over the header
      "5 0 2097040 131065",    // record offset past the area
      "5 0 16 131066",         // wrap past the capacity
      "5 0 32 131065",         // wrap past the capacity of a later offset
      "5 131066 16 131065",    // read index past the wrap
      "4000000000 0 16 131065",  // write index past the wrap
      "1 0 16 0",              // no capacity at all
      "0 5 16 10",             // read ahead of a writer that never wrote
      "0 10 16 10",            // read at the wrap, writer never wrote
  };
  for (const char *h : headers) {
    C(std::string("log pmu header ") + h);
    EXPECT_EQ(psp_pmu_log_save(), -1) << h;
  }
  EXPECT_EQ(ReadAll("perf.data"), "");
}

TEST_F(PspLog, UserLogSplitParts) {
  // Null pointers first, also with nothing registered.
  int level = 0;
  uint32_t len = 0;
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(psp_user_get_log_level(nullptr), -14);
  EXPECT_EQ(psp_get_log_buf_newdata(nullptr, &len), -14);
  EXPECT_EQ(psp_get_log_buf_newdata(buf.data(), nullptr), -14);
  EXPECT_EQ(psp_get_log_buf_newdata(buf.data(), &len), -1);
  EXPECT_EQ(psp_user_get_log_level(&level), -1);
  EXPECT_EQ(psp_user_set_log_level(2), -1);
  ASSERT_EQ(psp_user_register_log_buf(), 0);
  EXPECT_EQ(psp_user_register_log_buf(), 0);
  EXPECT_EQ(psp_user_set_log_level(3), 0);
  EXPECT_EQ(psp_user_get_log_level(&level), 0);
  EXPECT_EQ(level, 3);
  // Four parts of 0x10000 bytes, 0xFFF8 of data each.
  int r;
  C("log user write 0 100");
  EXPECT_EQ(NewData(&r), Stream(0, 0, 100));
  EXPECT_TRUE(NewData(&r).empty());  // part 0 empty: on to part 1
  C("log user write 1 0xFFF0");
  EXPECT_EQ(NewData(&r), Stream(1, 0, 0xFFF0));
  // Log part 1 wraps at 0xFFF8: 8 bytes at its end, then 16 from its start.
  C("log user write 1 24");
  EXPECT_EQ(NewData(&r), Stream(1, 0xFFF0, 24));
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(NewData(&r).empty());  // on to part 2
  EXPECT_TRUE(NewData(&r).empty());  // on to part 3
  EXPECT_TRUE(NewData(&r).empty());  // back to part 0
  C("log user write 0 5");
  EXPECT_EQ(NewData(&r), Stream(0, 100, 5));
}

TEST_F(PspLog, UserLogOnePartWrapAndCorruptHeaders) {
  // One part of 0x40000 bytes (capacity 0x3FFF8): a reader at 0x3FFF0 and a
  // writer that wrapped to 0x10 give 0x18 bytes, 8 from the end first.
  C("log user parts 0");
  ASSERT_EQ(psp_user_register_log_buf(), 0);
  int r;
  C("log user woff 0 0x3FFF0");
  EXPECT_EQ(NewData(&r).size(), 0x3FFF0u);
  C("log user write 0 0x18");
  EXPECT_EQ(NewData(&r), Stream(0, 0, 0x18));
  // A write offset past its part, and 73 parts: -1, nothing read.
  C("log user woff 0 0x3FFF9");
  EXPECT_TRUE(NewData(&r).empty());
  EXPECT_EQ(r, -1);
  C("log user woff 0 0x10");
  C("log user parts 73");
  EXPECT_TRUE(NewData(&r).empty());
  EXPECT_EQ(r, -1);
  // A new part count restarts the cursor and the read offsets: 72 parts
  // of 3640 bytes (3632 of data) are read from part 0 on.
  C("log user parts 72");
  C("log user woff 0 0");
  C("log user woff 71 0xFFFF");
  C("log user write 0 10");
  EXPECT_EQ(NewData(&r), Stream(0, 0x18, 10));
  for (int p = 0; p < 71; ++p) {
    NewData(&r);
    ASSERT_EQ(r, 0) << p;
  }
  EXPECT_TRUE(NewData(&r).empty());
  EXPECT_EQ(r, -1);  // part 71's write offset is past its 3632 bytes
}

}  // namespace
