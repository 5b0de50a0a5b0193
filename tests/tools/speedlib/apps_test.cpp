// The benchmark's streams and helpers: the prefix filter (directly and as
// bio_out under HARNESS_OSSL_PREFIX), app_malloc's failure exit, the
// directory test and the error-number command.
#include <stdint.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <string>
#include <vector>

#include "tools/speedlib/apps.h"
#include "tools/speedlib/opt.h"

namespace {

std::string MemText(BIO *mem) {
  char *p = nullptr;
  const long n = BIO_get_mem_data(mem, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Writes |pieces| through a prefix filter (prefix |prefix|, or none when
// NULL) over a memory stream; returns what reached the memory stream.
std::string ThroughFilter(const char *prefix, const std::vector<std::string> &pieces) {
  const BIO_METHOD *m = apps_bf_prefix();
  EXPECT_NE(m, nullptr);
  EXPECT_EQ(apps_bf_prefix(), m);  // made once
  BIO *mem = BIO_new(BIO_s_mem());
  BIO *b = BIO_push(BIO_new(m), mem);
  if (prefix != nullptr) {
    EXPECT_EQ(BIO_ctrl(b, PREFIX_CTRL_SET_PREFIX, 0, const_cast<char *>(prefix)), 1);
  }
  for (const std::string &p : pieces) EXPECT_EQ(BIO_write(b, p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
  const std::string out = MemText(mem);
  BIO_free_all(b);
  return out;
}

TEST(PrefixFilter, PrefixesEveryLine) {
  const struct {
    const char *prefix;
    std::vector<std::string> pieces;
    std::string out;
  } kCases[] = {
      {"# ", {"a\nb", "c\n"}, "# a\n# bc\n"},
      {"# ", {"x\n\ny\n"}, "# x\n# \n# y\n"},
      {"> ", {"no newline"}, "> no newline"},
      {"", {"a\nb", "c\n"}, "a\nbc\n"},
      {nullptr, {"a\nb", "c\n"}, "a\nbc\n"},
  };
  for (const auto &k : kCases) EXPECT_EQ(ThroughFilter(k.prefix, k.pieces), k.out) << (k.prefix ? k.prefix : "(none)");
}

TEST(PrefixFilter, PutsAndControlsReachTheNextStream) {
  BIO *mem = BIO_new(BIO_s_mem());
  BIO *b = BIO_push(BIO_new(apps_bf_prefix()), mem);
  ASSERT_EQ(BIO_ctrl(b, PREFIX_CTRL_SET_PREFIX, 0, const_cast<char *>("## ")), 1);
  EXPECT_GT(BIO_puts(b, "one\ntwo\n"), 0);
  EXPECT_EQ(BIO_pending(b), 14);  // BIO_CTRL_PENDING goes to the memory stream
  EXPECT_EQ(MemText(mem), "## one\n## two\n");
  BIO_free_all(b);
}

// bio_out made by dup_bio_out in text form with |prefix| in the
// environment (NULL: unset); what reached standard output.
std::string ThroughBioOut(const char *prefix, int format) {
  if (prefix != nullptr) setenv("HARNESS_OSSL_PREFIX", prefix, 1);
  else unsetenv("HARNESS_OSSL_PREFIX");
  ::testing::internal::CaptureStdout();
  BIO *out = dup_bio_out(format);
  EXPECT_NE(out, nullptr);
  BIO_puts(out, "a\nb");
  BIO_puts(out, "c\n");
  (void)BIO_flush(out);
  BIO_free_all(out);
  fflush(stdout);
  unsetenv("HARNESS_OSSL_PREFIX");
  return ::testing::internal::GetCapturedStdout();
}

TEST(PrefixFilter, StandardOutputUnderTheVariable) {
  EXPECT_EQ(ThroughBioOut("# ", FORMAT_TEXT), "# a\n# bc\n");
  EXPECT_EQ(ThroughBioOut("", FORMAT_TEXT), "a\nbc\n");
  EXPECT_EQ(ThroughBioOut(nullptr, FORMAT_TEXT), "a\nbc\n");
  EXPECT_EQ(ThroughBioOut("# ", 1), "a\nbc\n");  // not text form: no filter
}

TEST(AppsDeathTest, AllocationFailureEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fail = [](size_t n) {
    opt_progname("/usr/bin/benchrun");
    bio_err = dup_bio_err(FORMAT_TEXT);
    (void)app_malloc(n, "input buffer");
  };
  // OpenSSL's allocator refuses a size of 0.
  EXPECT_EXIT(fail(0), ::testing::ExitedWithCode(1), "benchrun: Could not allocate 0 bytes for input buffer\n");
  // The sanitizers' allocators end the program themselves on such a size.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EXIT(fail(SIZE_MAX / 2), ::testing::ExitedWithCode(1), "benchrun: Could not allocate -1 bytes for input buffer\n");
#endif
}

TEST(Apps, AllocationAndDirectories) {
  void *p = app_malloc(100, "buffer");
  ASSERT_NE(p, nullptr);
  OPENSSL_free(p);
  EXPECT_EQ(app_isdir("/"), 1);
  EXPECT_EQ(app_isdir("/dev/null"), 0);
  EXPECT_EQ(app_isdir("/no/such/path/here"), -1);
  EXPECT_EQ(app_tminterval(0, 0), 0.0);
  EXPECT_GE(app_tminterval(1, 0), 0.0);
}

int Errstr(std::vector<std::string> args) {
  args.insert(args.begin(), "errstr");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return errstr_main(static_cast<int>(args.size()), argv.data());
}

TEST(Apps, ErrorNumberCommand) {
  bio_err = BIO_new(BIO_s_mem());
  EXPECT_EQ(Errstr({"1f", "zz", "0x10", "-"}), 2);
  EXPECT_EQ(Errstr({"-help"}), 0);
  EXPECT_NE(MemText(bio_err).find("Usage: errstr [options] errnum...\n  errnum  Error number\n -help "), std::string::npos);
  (void)BIO_reset(bio_err);
  EXPECT_EQ(Errstr({"-bad"}), 1);
  EXPECT_EQ(MemText(bio_err), "errstr: Option unknown option -bad\nerrstr: Use -help for summary.\n");
  BIO_free(bio_err);
  bio_err = nullptr;
}

}  // namespace
