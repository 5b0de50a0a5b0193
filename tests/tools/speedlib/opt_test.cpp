// The option parser on benchrun's own table: argv in, option ids, values
// and messages out; the number and format functions; the help summary; the
// table check.
#include <errno.h>
#include <limits.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <string>
#include <vector>

#include "tools/benchrun/options.h"
#include "tools/speedlib/apps.h"
#include "tools/speedlib/opt.h"

namespace {

// bio_err as a memory stream for one test; Err() takes what was written.
class OptTest : public ::testing::Test {
 protected:
  // Option messages go to bio_err, so a fresh memory BIO per test keeps one test's text out of the
  // next test's comparison.
  void SetUp() override { bio_err = BIO_new(BIO_s_mem()); }
  void TearDown() override {
    BIO_free(bio_err);
    bio_err = nullptr;
  }
  static std::string Err() {
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio_err, &p);
    // The pointer from BIO_get_mem_data leads into the BIO's own buffer, so the text is copied
    // before the reset empties it. After that, a second call returns just the messages written
    // since the first.
    std::string s(p, static_cast<size_t>(n));
    (void)BIO_reset(bio_err);
    return s;
  }
};

// The entries of ids and values run in parallel: values[i] is the argument seen with ids[i]. The
// option that ends the scan with an error adds to neither.
struct Scan {
  std::vector<int> ids;
  std::vector<std::string> values;  // opt_arg of each option ("" for none)
  std::vector<std::string> rest;
  int last = 0;  // the id that ended the scan (0 or -1)
};

// Scans "benchrun" + |args| with speed_options.
Scan Parse(std::vector<std::string> args) {
  // The directory in front of the name is deliberate: the expected messages start with a bare
  // "benchrun: ", so opt_init has to strip the path. The insertion also has to come before the
  // pointers are taken below, because it moves the strings.
  args.insert(args.begin(), "/usr/local/bin/benchrun");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // The null entry ends the argv array for the loop over the remaining arguments. It is not part
  // of the count, since opt_init gets args.size().
  argv.push_back(nullptr);
  Scan s;
  opt_init(static_cast<int>(args.size()), argv.data(), speed_options);
  for (int o = opt_next(); ; o = opt_next()) {
    // Positive results are option ids. The scan ends with 0 when the options are used up and with
    // -1 after a refused option, and the two are kept apart in last.
    if (o <= 0) {
      s.last = o;
      break;
    }
    s.ids.push_back(o);
    s.values.push_back(opt_arg() != nullptr ? opt_arg() : "");
  }
  // The reported count must agree with the position of the first unread argument. For "-multi 0x10
  // -mr sm2enc" there are five strings with the program name and the rest starts at index 4, which
  // leaves 1.
  EXPECT_EQ(opt_num_rest(), static_cast<int>(args.size()) - static_cast<int>(opt_rest() - argv.data()));
  for (char **r = opt_rest(); *r != nullptr; ++r) s.rest.push_back(*r);
  return s;
}

TEST_F(OptTest, CommandLines) {
  // The values are the raw argument texts, so "0x10" stays "0x10" here although the parser has
  // already checked it as a number. A "--" ends the options and is itself dropped from the rest,
  // which lets "-sm2" through as a plain argument.
  const struct {
    std::vector<std::string> args;
    std::vector<int> ids;
    std::vector<std::string> values;
    std::vector<std::string> rest;
    int last;
    std::string err;
  } kCases[] = {
      {{"-seconds=5"}, {OPT_SECONDS}, {"5"}, {}, 0, ""},
      {{"-seconds", "5"}, {OPT_SECONDS}, {"5"}, {}, 0, ""},
      {{"--seconds", "5"}, {OPT_SECONDS}, {"5"}, {}, 0, ""},
      {{"-multi", "0x10", "-mr", "sm2enc"}, {OPT_MULTI, OPT_MR}, {"0x10", ""}, {"sm2enc"}, 0, ""},
      {{"-multi", "010", "-evp", "sm4-cbc"}, {OPT_MULTI, OPT_EVP}, {"010", "sm4-cbc"}, {}, 0, ""},
      {{"-ipsec", "--", "-sm2", "eccsign"}, {OPT_IPSEC}, {""}, {"-sm2", "eccsign"}, 0, ""},
      {{"-mr=1"}, {}, {}, {}, -1, "benchrun: Option -mr does not take a value\n"},
      {{"-multi", "0"}, {}, {}, {}, -1, "benchrun: Non-positive number \"0\" for -multi\n"},
      {{"-multi", "-2"}, {}, {}, {}, -1, "benchrun: Non-positive number \"-2\" for -multi\n"},
      {{"-multi", "0x1g"}, {}, {}, {}, -1,
       "benchrun: Can't parse \"0x1g\" as a hexadecimal number\nbenchrun: Non-positive number \"0x1g\" for -multi\n"},
      {{"-multi", "09"}, {}, {}, {}, -1,
       "benchrun: Can't parse \"09\" as an octal number\nbenchrun: Non-positive number \"09\" for -multi\n"},
      {{"-seconds", "x5"}, {}, {}, {}, -1,
       "benchrun: Can't parse \"x5\" as a number\nbenchrun: Non-positive number \"x5\" for -seconds\n"},
      {{"-multi", "99999999999"}, {}, {}, {}, -1,
       "benchrun: Value \"99999999999\" outside integer range\nbenchrun: Non-positive number \"99999999999\" for -multi\n"},
      {{"-seconds"}, {}, {}, {}, -1, "benchrun: Option -seconds needs a value\n"},
      {{"-mr", "-nope"}, {OPT_MR}, {""}, {}, -1, "benchrun: Option unknown option -nope\n"},
  };
  for (const auto &k : kCases) {
    // The trace reads args[0] unconditionally, so a new row needs at least one argument.
    SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
    const Scan s = Parse(k.args);
    EXPECT_EQ(s.ids, k.ids);
    EXPECT_EQ(s.values, k.values);
    EXPECT_EQ(s.last, k.last);
    // After an error the position of the rest is not part of what is tested, so rows ending in -1
    // leave that column empty.
    if (k.last == 0) {
      EXPECT_EQ(s.rest, k.rest);
    }
    EXPECT_EQ(Err(), k.err);
  }
}

// The prefix picks the base: "0X1f" is 16 + 15 = 31 and "010" is 8. A negative number passes here,
// because the refusal of values below 1 belongs to the option's type in the table and not to
// opt_int.
TEST_F(OptTest, IntegerValuesReadInTheirBase) {
  const struct {
    const char *text;
    int value;
  } kCases[] = {{"0x10", 16}, {"0X1f", 31}, {"010", 8}, {"5", 5}, {"2147483647", INT_MAX}, {"-7", -7}};
  for (const auto &k : kCases) {
    int v = 0;
    EXPECT_EQ(opt_int(k.text, &v), 1) << k.text;
    EXPECT_EQ(v, k.value) << k.text;
  }
  EXPECT_EQ(Err(), "");
}

TEST_F(OptTest, NumberFunctionsRefuseAndKeepErrno) {
  opt_progname("benchrun");
  long l = 0;
  unsigned long ul = 0;
  intmax_t im = 0;
  uintmax_t um = 0;
  // An arbitrary marker: strtol and its relatives report overflow through errno, so the functions
  // have to put the caller's value back on success and on refusal.
  errno = 1234;
  // LONG_MAX is also what strtol returns on overflow, so the result alone can't tell this valid
  // input from the next one; errno has to decide. The literals assume a 64-bit long.
  EXPECT_EQ(opt_long("9223372036854775807", &l), 1);
  EXPECT_EQ(l, LONG_MAX);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(opt_long("9223372036854775808", &l), 0);  // ERANGE at the extreme
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(opt_long("-9223372036854775809", &l), 0);
  EXPECT_EQ(opt_ulong("18446744073709551616", &ul), 0);
  EXPECT_EQ(opt_imax("", &im), 0);
  // A bare prefix has no digits after it and is refused, and the message still names the base the
  // prefix chose.
  EXPECT_EQ(opt_umax("0x", &um), 0);
  EXPECT_EQ(errno, 1234);
  // Five refusals give five lines in call order, which also shows that the successful first call
  // wrote nothing.
  EXPECT_EQ(Err(),
            "benchrun: Can't parse \"9223372036854775808\" as a number\n"
            "benchrun: Can't parse \"-9223372036854775809\" as a number\n"
            "benchrun: Can't parse \"18446744073709551616\" as a number\n"
            "benchrun: Can't parse \"\" as a number\n"
            "benchrun: Can't parse \"0x\" as a hexadecimal number\n");
  EXPECT_EQ(opt_umax("0x10", &um), 1);
  EXPECT_EQ(um, 16u);
  // The sign comes before the prefix, so "-010" is still read as octal and gives -8.
  EXPECT_EQ(opt_imax("-010", &im), 1);
  EXPECT_EQ(im, -8);
}

TEST_F(OptTest, FormatsByFirstLetterAndFlag) {
  opt_progname("benchrun");
  // One letter is enough ("P"), but a longer word has to be a known spelling, so "Pxx" fails
  // despite its first letter. The flags say which formats the caller accepts.
  const struct {
    const char *text;
    unsigned long flags;
    int ok;
    int code;
  } kCases[] = {{"PEM", OPT_FMT_PEMDER, 1, 0x8005}, {"der", OPT_FMT_PEMDER, 1, 4},   {"P", OPT_FMT_ANY, 1, 0x8005},
                {"pkcs12", OPT_FMT_ANY, 1, 6},      {"1", OPT_FMT_ANY, 1, 6},        {"nss", OPT_FMT_ANY, 1, 14},
                {"engine", OPT_FMT_ANY, 1, 8},      {"smime", OPT_FMT_ANY, 1, 0x8007}, {"text", OPT_FMT_ANY, 1, 0x8001},
                {"PVK", OPT_FMT_ANY, 1, 12},        {"Pxx", OPT_FMT_ANY, 0, 0},      {"xyz", OPT_FMT_ANY, 0, 0}};
  for (const auto &k : kCases) {
    int code = -1;
    EXPECT_EQ(opt_format(k.text, k.flags, &code), k.ok) << k.text;
    // A refused row makes no promise about code, so its 0 in the table is a filler.
    if (k.ok) {
      EXPECT_EQ(code, k.code) << k.text;
    }
  }
  EXPECT_EQ(Err(), "");  // "Pxx" and "xyz" are refused without a message
  int code = 0;
  // The same word was accepted above with OPT_FMT_ANY, so this refusal comes from the flags. With
  // PEM/DER alone the message is a single sentence; the wider set below gets a list with one line
  // per accepted flag.
  EXPECT_EQ(opt_format("engine", OPT_FMT_PEMDER, &code), 0);
  EXPECT_EQ(Err(), "benchrun: Bad format \"engine\"; must be pem or der\n");
  EXPECT_EQ(opt_format("nsx", OPT_FMT_PEMDER | OPT_FMT_SMIME | OPT_FMT_NSS, &code), 0);
  EXPECT_EQ(Err(), "benchrun: Bad format \"nsx\"; must be one of:\n   PEM/DER\n   smime\n   nss\n");
}

TEST_F(OptTest, ProgramNames) {
  // A slash in first position is kept, so "/benchrun" stays whole, and a trailing slash leaves an
  // empty name. The last row is cut to 39 characters: 26 letters, 10 digits and "ABC".
  const struct {
    const char *argv0;
    const char *name;
  } kCases[] = {{"/usr/bin/benchrun", "benchrun"},
                {"/benchrun", "/benchrun"},
                {"benchrun", "benchrun"},
                {"./a/b/", ""},
                {"/x/abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", "abcdefghijklmnopqrstuvwxyz0123456789ABC"}};
  for (const auto &k : kCases) {
    EXPECT_STREQ(opt_progname(k.argv0), k.name);
    // opt_getprog must return the name stored by the call just before, replacing the one from the
    // previous row.
    EXPECT_STREQ(opt_getprog(), k.name);
  }
}

TEST_F(OptTest, HelpSummaryOfTheBenchmark) {
  // The usage line prints the stored program name, so it is set here instead of relying on what an
  // earlier test left behind.
  opt_progname("benchrun");
  opt_help(speed_options);
  // The help texts start in column 22: the widest entry,
  // " -async_active_poll", is 19 wide, then two spaces.
  EXPECT_EQ(Err(),
            "Usage: benchrun [options] ciphers...\n"
            "Valid options are:\n"
            " -help               Display this summary\n"
            " -evp val            Use EVP-named cipher or digest\n"
            " -decrypt            Time decryption instead of encryption (only EVP)\n"
            " -mr                 Produce machine readable output\n"
            " -multi +int         Run benchmarks in parallel\n"
            " -engine val         Use engine, possibly a hardware device\n"
            " -elapsed            Use wall-clock time instead of CPU user time as divisor\n"
            " -seconds +int       Run benchmarks for specified amount of seconds\n"
            " -bytes +int         Run [non-PKI] benchmarks on custom-sized buffer\n"
            " -misalign +int      Use specified offset to mis-align buffers\n"
            " -cmd val            set the accelerated mode of qlx, e.g. auto, sw_avx, ccp\n"
            " -async_jobs +int    Enable async mode and start specified number of jobs\n"
            " -async_active_poll  Enable async proactive poll mode\n"
            " -multi-thread       Use muiti-thread instead of multi-process\n"
            " -ipsec              IPSec simulate test\n"
            " -rand               test rand bytes performance\n"
            " -sm3-hmac           custom sm3-hmac test\n"
            " -disperse           disperse multi thread on different numas\n");
}

TEST_F(OptTest, HelpWithoutUsageRowsAndLongEntries) {
  opt_progname("prog");
  // The overlong entry takes a line of its own and does not widen the column. The other entries
  // are 3 wide, yet their texts start after 7 characters: a minimum width of 5 plus two spaces.
  const OPTIONS table[] = {{"a", 1, '-', nullptr},
                           {OPT_MORE_STR, 0, 0, "more about a"},
                           {"a-very-long-option-name-indeed", 2, 'U', "long one"},
                           {"", 3, '-', "anything else"},
                           {nullptr, 0, 0, nullptr}};
  opt_help(table);
  EXPECT_EQ(Err(),
            "Usage: prog [options]\nValid options are:\n"
            " -a    (No additional info)\n"
            "       more about a\n"
            " -a-very-long-option-name-indeed uintmax \n"
            "       long one\n"
            " -*    anything else\n");
}

TEST_F(OptTest, CatchAllRowTakesUnknownOptions) {
  // The row with the empty name catches unknown options, so "-y" yields 9 without a message, while
  // "-x" still finds its own row and yields 1.
  const OPTIONS table[] = {{"x", 1, '-', ""}, {"", 9, '-', ""}, {nullptr, 0, 0, nullptr}};
  std::vector<std::string> args = {"prog", "-y", "-x"};
  std::vector<char *> argv = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  opt_init(3, argv.data(), table);
  EXPECT_EQ(opt_next(), 9);
  EXPECT_EQ(opt_next(), 1);
  EXPECT_EQ(opt_next(), 0);
  EXPECT_EQ(Err(), "");
}

using OptTableDeathTest = OptTest;

TEST_F(OptTableDeathTest, BadTablesAreFatal) {
  // This style starts the test program anew for the child process, which then runs this test up to
  // the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The texts are regular expressions matched against the child's stderr, hence the escaped
  // brackets and bars. Each row breaks one table rule, and {} fills the unused third place.
  const struct {
    OPTIONS rows[3];
    const char *assertion;
  } kCases[] = {
      {{{"-x", 1, '-', ""}, {nullptr, 0, 0, nullptr}, {}}, "o->name\\[0\\] != '-'"},
      {{{"x", 0, '-', ""}, {nullptr, 0, 0, nullptr}, {}}, "o->retval > 0"},
      {{{"x", 1, 'z', ""}, {nullptr, 0, 0, nullptr}, {}}, "assertion failed: 0"},
      {{{"x", 1, '-', ""}, {"x", 2, '-', ""}, {nullptr, 0, 0, nullptr}}, "!duplicated"},
      {{{"", 1, '-', ""}, {"", 2, 's', ""}, {nullptr, 0, 0, nullptr}}, "!duplicated"},
      {{{"", 1, 's', ""}, {nullptr, 0, 0, nullptr}, {}}, "unknown->valtype == 0 \\|\\| unknown->valtype == '-'"},
  };
  std::string prog = "prog";
  char *argv[] = {prog.data(), nullptr};
  for (const auto &k : kCases) EXPECT_DEATH(opt_init(1, argv, k.rows), k.assertion) << k.assertion;
  // Four rows don't fit the three-row arrays above. The "y" row between the two empty names shows
  // that duplicates are found even when they aren't neighbours.
  const OPTIONS two_catch_alls[] = {{"", 1, '-', ""}, {"y", 2, '-', ""}, {"", 3, '-', ""}, {nullptr, 0, 0, nullptr}};
  // Two empty names are also a duplicate: the duplicate check fires first.
  EXPECT_DEATH(opt_init(1, argv, two_catch_alls), "!duplicated");
}

}  // namespace
