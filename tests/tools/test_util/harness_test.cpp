// labels: unit
// The verification harness from outside: harness_selftest runs as a child
// process with the tests and outcomes each case chooses, and its two
// streams are compared with texts written from the report formats (TAP
// verdicts, "# " diagnostics, the displays, the crash report). Every result
// stream is also read by perl's TAP::Parser and `prove`, which must count
// the same tests and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/multiproc.h"
#include "support/text_count.h"

// Runs a small program with a scripted plan and checks what it prints and how it ends. A test
// composes the plan and an Options, RunSelftest starts the child with a filtered copy of this
// process's environment, and the Outcome it returns is compared with whole expected texts where
// these are fixed, or by prefix, position and count where paths, seeds or addresses vary. Result
// streams are also saved to temporary files and handed to perl, so the format is judged by a
// second reader. Tests depend on no earlier test: what they share is helpers and a counter for
// file names.
extern char **environ;

namespace {

using qlx::test::CountOf;

// The two ways of ending on a signal number differ here: a child killed by SIGTERM gives 128 + 15
// = 143, while one that catches it, reports and exits with the signal number gives 15. The crash
// tests rely on telling these apart.
struct Outcome {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out, err;
};

struct Options {
  std::vector<std::string> env;                   // "NAME=value" added to a clean environment
  std::vector<std::string> args;                  // after the program name
  // May be empty, which RunSelftest checks before calling it. Changes to descriptors and ignored
  // signals last across exec, so this is the place to set them without touching the test process
  // itself.
  std::function<void()> in_child;                 // runs in the child just before exec
};

// Matches by prefix, since rfind from position 0 can only match at the start. The first three
// names end in "=" and so match one variable each; "SELFTEST_" has none and covers the whole
// family.
bool Ours(const std::string &entry) {
  for (const char *name : {"HARNESS_OSSL_LEVEL=", "OPENSSL_TEST_RAND_ORDER=", "QLX_LOG_LEVEL=", "SELFTEST_"}) {
    if (entry.rfind(name, 0) == 0) return true;
  }
  return false;
}

Options Env(std::vector<std::string> env, std::vector<std::string> args = {}) {
  Options o;
  o.env = std::move(env);
  o.args = std::move(args);
  return o;
}

// Runs harness_selftest with SELFTEST_PLAN=|plan| and |o|.
Outcome RunSelftest(const std::string &plan, const Options &o = Options()) {
  std::vector<std::string> env;
  for (char **p = environ; *p != nullptr; ++p) {
    // Settings inherited from the shell or an outer test run would change indentation, order or
    // log output and break the exact comparisons, so they are dropped before the test's own are
    // added.
    if (!Ours(*p)) env.emplace_back(*p);
  }
  env.push_back("SELFTEST_PLAN=" + plan);
  env.insert(env.end(), o.env.begin(), o.env.end());
  std::vector<std::string> args = {HARNESS_SELFTEST_PATH};
  args.insert(args.end(), o.args.begin(), o.args.end());
  // These arrays point into the strings of |args| and |env|. Both vectors must be complete before
  // the pointers are taken, because growing them could move the strings; they must also stay alive
  // until execve. The closing null pointers are required by execve.
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const qlx::test::ChildStreams c = qlx::test::RunWithStreams([&] {
    if (o.in_child) o.in_child();
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed, as it does not return on success. 127 is the shell's status
    // for a command not found, and no case here expects it.
    return 127;
  });
  return {c.status, c.out, c.err};
}

// Only makes up a name; callers create the file and unlink it. The process id keeps test processes
// that run side by side apart, and the counter does the same for repeated calls within one
// process.
std::string TempFile(const std::string &tag) {
  static int n = 0;
  return testing::TempDir() + "harness_" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" + tag;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a command started next reads the whole text.
void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as an empty string, so callers need a check that would fail
// on empty text.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns standard output only; callers add 2>&1 when they want error text too. The exit status is
// dropped, and a failed popen looks like a command that printed nothing. Lines longer than the
// buffer arrive in pieces and are joined again.
std::string Command(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// What TAP::Parser reads in |tap| (see tap_count.pl).
std::string TapCount(const std::string &tap) {
  const std::string path = TempFile("tap");
  WriteFile(path, tap);
  // With standard error merged in, a perl failure comes back as text, fails the comparison and
  // shows its reason in the test's message.
  const std::string r = Command("perl " HARNESS_TAP_COUNT_PATH " " + path + " 2>&1");
  unlink(path.c_str());
  return r;
}

// prove's exit status on |tap| (0 when every test passed).
int Prove(const std::string &tap) {
  const std::string path = TempFile("prove");
  WriteFile(path, tap);
  // With --exec /bin/cat, prove takes the saved stream for the output of a test program. cat
  // itself exits with 0, so the result depends on the TAP text and not on the status the child
  // had.
  const int st = system(("prove --exec /bin/cat " + path + " >/dev/null 2>&1").c_str());
  unlink(path.c_str());
  // system returns a wait status, not an exit status. -1 stands for a shell that did not exit
  // normally or could not be started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Counts(const std::string &plan, int tests, int passed, int failed, const std::string &skip = "-") {
  return "plan=" + plan + " tests=" + std::to_string(tests) + " passed=" + std::to_string(passed) +
         " failed=" + std::to_string(failed) + " skip_all=" + skip;
}

// Newlines are removed and a final newline adds no empty entry, so the result does not show
// whether the last line was finished.
std::vector<std::string> Lines(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of |text| that start with |indent| (nested TAP), without it.
std::string Nested(const std::string &text, const std::string &indent) {
  std::string out;
  for (const std::string &line : Lines(text)) {
    // Only one level is removed. With four spaces as |indent|, a line indented by eight keeps
    // four, and a line with less than |indent| is left out.
    if (line.rfind(indent, 0) == 0) out += line.substr(indent.size()) + "\n";
  }
  return out;
}

// Tries the outside tools on known input, because the later tests take their word. The failing
// stream matters as much as the passing one: a prove that returned 0 for everything would
// otherwise agree with all the passing cases.
TEST(HarnessToolsSetup, PerlTapParserAndProveAreThere) {
  // perl's core TAP::Parser (3.44 on Debian 12) and prove.
  EXPECT_EQ(Command("perl -MTAP::Parser -e 'print $TAP::Parser::VERSION' 2>&1").rfind("3.", 0), 0u);
  EXPECT_EQ(Prove("1..1\nok 1 - a\n"), 0);
  EXPECT_NE(Prove("1..1\nnot ok 1 - a\n"), 0);
}

// ---- Result stream ---------------------------------------------------------

struct TapCase {
  // Label for SCOPED_TRACE, which names the row when an expectation in the loop fails.
  const char *what;
  std::string plan;
  std::string out;     // the whole result stream
  int status;
  std::string counts;  // TAP::Parser's reading (plan, tests, passed, failed, skip)
};

TEST(HarnessTap, GoldenStreamsAndWhatATapParserCounts) {
  const std::string prog = HARNESS_SELFTEST_PATH;
  // As the expected streams show, "param:p:3:1:0" is a test named p with three iterations, the
  // subtest display on, and index 0 failing; "-" in the last place means none fails. Indexes start
  // at 0 and TAP numbers at 1, so index 0 appears as "not ok 1 - iteration 1". With the display
  // off, the same failure shows only in the outer verdict.
  const TapCase cases[] = {
      {"empty registration", "", "1..0 # Skipped: " + prog + "\n", 0, Counts("1..0", 0, 0, 0, prog)},
      {"all passing", "pass:alpha pass:beta", "1..2\nok 1 - alpha\nok 2 - beta\n", 0, Counts("1..2", 2, 2, 0)},
      {"one failing", "pass:alpha fail:beta pass:gamma",
       "1..3\nok 1 - alpha\nnot ok 2 - beta\nok 3 - gamma\n", 1, Counts("1..3", 3, 2, 1)},
      {"subtest with its own plan", "param:p:3:1:-",
       "1..1\n    # Subtest: p\n    1..3\n    ok 1 - iteration 1\n    ok 2 - iteration 2\n"
       "    ok 3 - iteration 3\nok 1 - p\n",
       0, Counts("1..1", 1, 1, 0)},
      {"failing iteration, subtest", "param:p:3:1:0 pass:q",
       "1..2\n    # Subtest: p\n    1..3\n    not ok 1 - iteration 1\n    ok 2 - iteration 2\n"
       "    ok 3 - iteration 3\nnot ok 1 - p\nok 2 - q\n",
       1, Counts("1..2", 2, 1, 1)},
      {"failing iteration, no subtest", "param:p:3:0:0", "1..1\nnot ok 1 - p\n", 1, Counts("1..1", 1, 0, 1)},
      {"titled iterations", "titled:t:2", "1..1\n    # Subtest: t\n    1..2\n    ok 1 - case 0\n    ok 2 - case 1\nok 1 - t\n",
       0, Counts("1..1", 1, 1, 0)},
      {"zero iterations", "param:z:0:0:-", "1..1\nok 1 - z\n", 0, Counts("1..1", 1, 1, 0)},
      {"a name with a hash", "pass:a#SKIP", "1..1\nok 1 - a\\#SKIP\n", 0, Counts("1..1", 1, 1, 0)},
      {"failing hook", "pass:a", "", 1, ""},
  };
  for (const TapCase &c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // An empty |counts| marks the row whose setup hook fails. That run prints no result stream at
    // all, so the row ends after the text and status checks and the parser is not asked.
    if (c.counts.empty()) o.env = {"SELFTEST_SETUP_FAILS=1"};
    const Outcome r = RunSelftest(c.plan, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    if (c.counts.empty()) continue;
    EXPECT_EQ(TapCount(r.out).rfind(c.counts + " ", 0), 0u) << TapCount(r.out);
    EXPECT_NE(TapCount(r.out).find("errors=0"), std::string::npos) << TapCount(r.out);
    // prove's own exit status is 0 or 1 for these streams, the same as the child's, so one
    // expected value serves for both.
    EXPECT_EQ(Prove(r.out), c.status);
    // A nested plan and its verdicts read as TAP of their own.
    const std::string nested = Nested(r.out, "    ");
    // Rows without a subtest leave nothing here, and empty text has no plan, which a TAP parser
    // counts as an error.
    if (!nested.empty()) {
      EXPECT_NE(TapCount(nested).find(" errors=0"), std::string::npos) << nested;
    }
  }
}

TEST(HarnessTap, IterationsRunOnAfterAFailureAndTheirDiagnosticsAreIndented) {
  const Outcome r = RunSelftest("param:p:3:0:0");
  EXPECT_EQ(r.status, 1);
  // Index 0 failed; 1 and 2 still ran. Iteration diagnostics are one level in.
  EXPECT_EQ(r.err.find("    # visit p 0\n"), 0u) << r.err;
  // Both lines are searched for as one string, so nothing may be printed between visits 1 and 2.
  EXPECT_NE(r.err.find("    # visit p 1\n    # visit p 2\n"), std::string::npos) << r.err;
}

TEST(HarnessTap, FailureDiagnosticsComeBeforeTheVerdictAndTheErrorQueueAfter) {
  Options o;
  o.in_child = [] { dup2(1, 2); };  // one pipe: the order the two streams were written in
  const Outcome r = RunSelftest("pass:alpha fail:beta pass:gamma", o);
  EXPECT_EQ(r.status, 1);
  const size_t why = r.out.find("# why beta\n");
  const size_t verdict = r.out.find("not ok 2 - beta\n");
  // The search starts at the verdict because "# why beta" stands before it and would match first.
  // The two assertions below must pass before these positions are used to cut the text.
  const size_t queue = r.out.find("# ", verdict);
  const size_t next = r.out.find("ok 3 - gamma\n");
  ASSERT_NE(why, std::string::npos) << r.out;
  ASSERT_NE(verdict, std::string::npos) << r.out;
  EXPECT_LT(why, verdict);
  EXPECT_LT(queue, next);
  // The error queue: OpenSSL's lines for the failed open, each a comment.
  const std::string queue_text = r.out.substr(queue, next - queue);
  // Tests that every line is a comment. The text starts with "# " and ends with a newline, so N
  // lines have N newlines but only N - 1 of them are followed by "# ". For "# a\n# b\n" that is 2
  // and 1; a line without the prefix makes the difference larger.
  EXPECT_EQ(CountOf(queue_text, "\n"), CountOf(queue_text, "\n# ") + 1) << queue_text;
  EXPECT_NE(queue_text.find("calling fopen(/nonexistent-dir/selftest-file, r)"), std::string::npos) << queue_text;
  EXPECT_NE(queue_text.find(":error:"), std::string::npos) << queue_text;
  // A passing test's leftover errors are dropped: nothing after gamma.
  EXPECT_EQ(r.out.find("# ", next), std::string::npos) << r.out;
  // Merged, the comments still leave TAP::Parser's count alone.
  EXPECT_EQ(TapCount(r.out).rfind(Counts("1..3", 3, 2, 1) + " ", 0), 0u) << TapCount(r.out);
}

TEST(HarnessTap, IndentationLevelTwoNestsTheWholeReport) {
  const Outcome r = RunSelftest("pass:alpha fail:beta", Env({"HARNESS_OSSL_LEVEL=2"}));
  const std::string prog = HARNESS_SELFTEST_PATH;
  // A level is four spaces wide, so level 2 indents by eight. At this level the report also opens
  // with a "# Subtest:" line naming the program, which the report at level 0 does not have.
  const std::string in8(8, ' ');
  EXPECT_EQ(r.out, in8 + "# Subtest: " + prog + "\n" + in8 + "1..2\n" + in8 + "ok 1 - alpha\n" + in8 + "not ok 2 - beta\n");
  EXPECT_EQ(r.err.rfind(in8 + "# why beta\n", 0), 0u) << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), CountOf(r.err, "\n" + in8 + "# ") + 1) << r.err;
  EXPECT_EQ(r.status, 1);
  // Read as the nested report it is, it parses like the plain one.
  EXPECT_EQ(TapCount(Nested(r.out, in8)).rfind(Counts("1..2", 2, 1, 1) + " ", 0), 0u);
}

// The order a seed gives: the C library's rand() after srand(seed), drawn
// as the runner's shuffle draws it.
std::vector<std::string> SeededOrder(unsigned seed, std::vector<std::string> names) {
  srand(seed);
  // Works from the last place down, swapping each with a random place at or before it. Six names
  // take five draws, the first modulo 6 and the last modulo 2. Direction, modulus and number of
  // draws must stay equal to the runner's, or the same seed gives another order.
  for (int i = static_cast<int>(names.size()) - 1; i >= 1; --i) std::swap(names[i], names[rand() % (i + 1)]);
  return names;
}

TEST(HarnessTap, SeededOrderIsRepeatableAndNumbersFollowThePrintedOrder) {
  const std::string plan = "pass:a pass:b pass:c pass:d pass:e fail:f";
  const Options seven = Env({"OPENSSL_TEST_RAND_ORDER=7"});
  const Outcome r1 = RunSelftest(plan, seven);
  const Outcome r2 = RunSelftest(plan, seven);
  EXPECT_EQ(r1.out, r2.out);
  std::string expected = "# RAND SEED 7\n1..6\n";
  const std::vector<std::string> order = SeededOrder(7, {"a", "b", "c", "d", "e", "f"});
  // Numbers come from the place in the shuffled order, not from registration. Only f fails, so
  // "not ok" moves to wherever the shuffle puts it.
  for (size_t i = 0; i < order.size(); ++i) {
    expected += std::string(order[i] == "f" ? "not ok " : "ok ") + std::to_string(i + 1) + " - " + order[i] + "\n";
  }
  EXPECT_EQ(r1.out, expected);
  EXPECT_EQ(TapCount(r1.out).rfind(Counts("1..6", 6, 5, 1) + " ", 0), 0u) << TapCount(r1.out);
  EXPECT_EQ(Prove(r1.out), 1);
}

TEST(HarnessTap, SeedZeroTakesTheTime) {
  // The clock is read on both sides of the run, so the seed must lie between the two values
  // however long the child takes to start.
  const long before = time(nullptr);
  const Outcome r = RunSelftest("pass:a", Env({"OPENSSL_TEST_RAND_ORDER=0"}));
  const long after = time(nullptr);
  long seed = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "# RAND SEED %ld\n", &seed), 1) << r.out;
  EXPECT_GE(seed, before);
  EXPECT_LE(seed, after);
  EXPECT_EQ(TapCount(r.out).rfind(Counts("1..1", 1, 1, 0) + " ", 0), 0u);
}

TEST(HarnessTap, SeededIterationsOfZeroAndTwoAndAStepThatVisitsEachIndexOnce) {
  const Outcome r = RunSelftest("param:zero:0:1:- param:two:2:1:- param:seven:7:0:-", Env({"OPENSSL_TEST_RAND_ORDER=7"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("    # Subtest: zero\n    1..0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    # Subtest: two\n    1..2\n    ok 1 - iteration 1\n    ok 2 - iteration 2\n"),
            std::string::npos)
      << r.out;
  // Two iterations keep step 1 even with a seed.
  EXPECT_NE(r.err.find("    # visit two 0\n    # visit two 1\n"), std::string::npos) << r.err;
  // The order of the seven visits depends on the seed, so only the number of visits per index is
  // checked. An index visited twice or left out fails here.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(CountOf(r.err, "# visit seven " + std::to_string(i) + "\n"), 1u) << i;
  EXPECT_EQ(TapCount(r.out).rfind(Counts("1..3", 3, 3, 0) + " ", 0), 0u) << TapCount(r.out);
}

TEST(HarnessTap, IndentationOutsideItsRangeIsClampedWithOneLine) {
  // Levels 0 to 12 are taken as they are. Larger values, even one too long for an integer, become
  // 12 (48 spaces); negative, non-numeric and empty values become 0. |noted| tells which of them
  // must also produce the line about the variable.
  struct Case {
    const char *value;
    std::string indent;  // of the result lines
    bool noted;
  } cases[] = {{"0", "", false},        {"1", "    ", false},           {"12", std::string(48, ' '), false},
               {"13", std::string(48, ' '), true}, {"-1", "", true}, {"99999999999999999999", std::string(48, ' '), true},
               {"two", "", true},       {"", "", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome r = RunSelftest("pass:a", Env({std::string("HARNESS_OSSL_LEVEL=") + c.value}));
    EXPECT_EQ(r.status, 0);
    // The newline in front pins the start of the line, so extra spaces before "ok" fail even when
    // |indent| is empty.
    EXPECT_NE(r.out.find("\n" + c.indent + "ok 1 - a\n"), std::string::npos) << r.out;
    EXPECT_EQ(CountOf(r.err, "HARNESS_OSSL_LEVEL"), c.noted ? 1u : 0u) << r.err;
    if (c.noted) {
      // The note has to be the first thing on the stream, already at the clamped indentation, and
      // must quote the value as it was given.
      EXPECT_EQ(r.err.rfind(c.indent + "# HARNESS_OSSL_LEVEL \"" + c.value + "\"", 0), 0u) << r.err;
    }
  }
}

// ---- Arguments ---------------------------------------------------------------

TEST(HarnessArguments, ReadArgumentsAreQuietAndUnreadOnesWarned) {
  // |readers| lists the lookups the child makes, in order, and a lookup that finds its argument
  // marks it as read. "-k v" uses up two arguments and "-kv" one. Asking for "-v" marks only the
  // first of two, so the second is warned about, and merely counting the arguments marks none.
  struct Case {
    std::vector<std::string> args;
    const char *readers;
    std::string err;  // the whole diagnostic stream
  } cases[] = {
      {{"x"}, "get:0", "# get 0 = x\n"},
      {{"x", "y"}, "get:0", "# get 0 = x\n# Warning ignored command-line argument 1: y\n"},
      {{"x"}, "count get:1", "# count = 1\n# get 1 = NULL\n# Warning ignored command-line argument 0: x\n"},
      {{"-k", "v"}, "opt:-k", "# opt -k = 'v'\n"},
      {{"-kv", "w"}, "opt:-k", "# opt -k = 'v'\n# Warning ignored command-line argument 1: w\n"},
      {{"-k"}, "opt:-k", "# opt -k = ''\n"},
      {{"a"}, "opt:-k", "# opt -k = NULL\n# Warning ignored command-line argument 0: a\n"},
      {{"-v", "-v"}, "has:-v has:-w", "# has -v = 1\n# has -w = 0\n# Warning ignored command-line argument 1: -v\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.readers);
    const Outcome r = RunSelftest("pass:a", Env({std::string("SELFTEST_ARGS=") + c.readers}, c.args));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "1..1\nok 1 - a\n");
    EXPECT_EQ(r.status, 0);
  }
  // Warnings do not change a failing run's status either.
  EXPECT_EQ(RunSelftest("fail:b", Env({}, {"x"})).status, 1);
}

TEST(HarnessArguments, ArgumentsBeyondTheTrackedOnesAreNamedOnce) {
  // 1001 arguments have the indexes 0 to 1000. Indexes 0 to 998 get a warning each, which makes
  // 999 lines, while 999 and 1000 share the closing line.
  const Outcome r = RunSelftest("pass:a", Env({}, std::vector<std::string>(1001, "z")));
  EXPECT_EQ(CountOf(r.err, "# Warning ignored command-line argument "), 999u);
  EXPECT_NE(r.err.find("# Warning ignored command-line argument 998: z\n# Warning arguments 999 and later unchecked\n"),
            std::string::npos);
  EXPECT_EQ(r.status, 0);
}

// ---- Crash report --------------------------------------------------------------

void ExpectReport(const std::string &err, int sig, const char *text) {
  const std::string head = "\nTest is stopped by signal " + std::to_string(sig) + ": " + text + "\n";
  // The parts are located in order, each search starting at the position of the part before, so a
  // heading printed too early is not accepted.
  const size_t at = err.find(head);
  // A fatal assertion returns from this helper only; the calling test carries on with its own
  // checks.
  ASSERT_NE(at, std::string::npos) << err;
  const size_t map = err.find("\nProgram memory mapping:\n=======================\n", at);
  const size_t bt = err.find("\n\nTest backtrace:\n================\n", map);
  // The heading of the map must follow the signal line directly, with nothing but the blank line
  // between them.
  ASSERT_EQ(map, at + head.size()) << err;
  ASSERT_NE(bt, std::string::npos) << err;
  EXPECT_NE(err.find(HARNESS_SELFTEST_PATH "\n", map), std::string::npos) << err.substr(map, bt - map);
  // "(name+" is the form in which glibc's backtrace_symbols prints a frame. The trace has to reach
  // from the handler to main.
  EXPECT_NE(err.find("(backtrace_exception_handle+", bt), std::string::npos) << err.substr(bt);
  EXPECT_NE(err.find("(main+", bt), std::string::npos) << err.substr(bt);
  EXPECT_EQ(err.back(), '\n');
}

TEST(HarnessCrash, FatalSignalsEndWithTheReportAndTheSignalAsStatus) {
  struct Case {
    const char *plan;
    int sig;
    const char *out;
  } cases[] = {
      {"pass:a crash:segv", SIGSEGV, "1..2\nok 1 - a\n"},
      {"crash:term", SIGTERM, "1..1\n"},
      {"crash:fpe", SIGFPE, "1..1\n"},
      // The 1025th registration aborts before anything is printed.
      {"many:1025", SIGABRT, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plan);
    const Outcome r = RunSelftest(c.plan);
    // The status is the bare signal number, 11 for SIGSEGV. A child killed by the signal would
    // show as 128 + 11 = 139, so this also proves that the handler ran and ended the process
    // itself.
    EXPECT_EQ(r.status, c.sig);
    // Verdicts printed before the crash must have reached the pipe, and the crashing test gets
    // none.
    EXPECT_EQ(r.out, c.out);
    ExpectReport(r.err, c.sig, strsignal(c.sig));
  }
  // 1024 registrations is the largest number that still runs, one below the aborting case above.
  // The plan line comes first, so even the first verdict has a newline before it to count.
  const Outcome full = RunSelftest("many:1024");
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(CountOf(full.out, "\nok "), 1024u);
}

#ifdef QLX_SANITIZER_TSAN
// The lines of a /proc/<pid>/maps text that name a file.
std::string FileMappings(const std::string &maps) {
  std::istringstream in(maps);
  std::string out;
  // File paths follow a space in the map. Anonymous areas have no name, and ones such as [heap] or
  // [stack] have no slash, so they drop out.
  for (std::string line; std::getline(in, line);)
    if (line.find(" /") != std::string::npos) out += line + "\n";
  return out;
}
#endif

TEST(HarnessCrash, TheMemoryMapIsCopiedByteForByteIntoAFile) {
  const std::string maps = TempFile("maps"), err = TempFile("err");
  Options o = Env({"SELFTEST_MAPS_OUT=" + maps});
  // Standard error is replaced by a file in the child only. The report is therefore read from that
  // file below, not from r.err.
  o.in_child = [&] {
    FILE *f = fopen(err.c_str(), "w");
    if (f != nullptr) dup2(fileno(f), 2);
  };
  const Outcome r = RunSelftest("crash:maps", o);
  const std::string report = ReadFile(err), snapshot = ReadFile(maps);
  // Both files are already in memory, and removing them before the assertions means that a failed
  // one leaves nothing behind.
  unlink(maps.c_str());
  unlink(err.c_str());
  EXPECT_EQ(r.status, SIGSEGV);
  ExpectReport(report, SIGSEGV, strsignal(SIGSEGV));
  const std::string heading = "\nProgram memory mapping:\n=======================\n";
  const size_t from = report.find(heading) + heading.size();
  // The map ends with a newline of its own, followed by the two that introduce the next heading.
  // In "m\n\n\nTest" the search matches from the second newline on, so the slice keeps the map's
  // last newline as the snapshot does.
  const size_t to = report.find("\n\nTest backtrace:\n", from);
  // Without a minimum size, two empty texts would compare equal and prove nothing.
  ASSERT_GT(snapshot.size(), 256u);
#ifdef QLX_SANITIZER_TSAN
  // The thread sanitizer's run-time maps and merges anonymous areas of its
  // own between the two reads; the mappings of files stay put.
  EXPECT_EQ(FileMappings(report.substr(from, to - from)), FileMappings(snapshot));
#else
  EXPECT_EQ(report.substr(from, to - from), snapshot);
#endif
}

TEST(HarnessCrash, ACrashInsideTheAllocatorsLockStillReports) {
#if defined(QLX_SANITIZER_ASAN) || defined(QLX_SANITIZER_TSAN)
  GTEST_SKIP() << "the sanitizer run-time owns malloc: no interposer";
#else
  const Outcome r = RunSelftest("pass:a crash:malloc");
  // The report must not allocate: the crash happens inside malloc, and a second call would wait
  // for a lock its own thread holds. -1 is taken as a child that never finished.
  ASSERT_NE(r.status, -1) << "the report hung on the allocator's lock";
  EXPECT_EQ(r.status, SIGSEGV);
  ExpectReport(r.err, SIGSEGV, strsignal(SIGSEGV));
  // A malloc frame in the trace confirms that the crash really happened inside the allocator.
  EXPECT_NE(r.err.find("(malloc+"), std::string::npos);
#endif
}

TEST(HarnessCrash, TheReportEndsTheProcessWithoutRunningExitHandlers) {
  // Exit handlers may need the very locks the crash left held.
  const Outcome r = RunSelftest("crash:segv", Env({"SELFTEST_ATEXIT_RAISE=0"}));
  EXPECT_EQ(r.status, SIGSEGV);
  EXPECT_EQ(CountOf(r.err, "Test is stopped by signal"), 1u) << r.err;
  EXPECT_EQ(r.err.find("exit handlers ran"), std::string::npos) << r.err;
  // The control run: on a normal exit the handler does print its line, so the line's absence after
  // the crash means that handlers were skipped.
  EXPECT_EQ(RunSelftest("pass:a", Env({"SELFTEST_ATEXIT_RAISE=0"})).err, "exit handlers ran\n");
}

TEST(HarnessCrash, AfterTearDownTheEarlierDispositionsAreBack) {
  const Options raise_term = Env({"SELFTEST_ATEXIT_RAISE=15"});
  const Outcome dfl = RunSelftest("pass:a", raise_term);
  // 143 means that SIGTERM killed the process by its default action. Had the harness's handler
  // still been installed, the status would be 15 and the error stream would hold a report.
  EXPECT_EQ(dfl.status, 128 + SIGTERM);
  EXPECT_EQ(dfl.err, "exit handlers ran\n");
  Options ignored = raise_term;
  // An ignored signal stays ignored across exec, while caught ones go back to the default. The
  // child thus starts with SIGTERM ignored, and putting that back makes the late signal harmless:
  // it exits with 0.
  ignored.in_child = [] { signal(SIGTERM, SIG_IGN); };
  const Outcome ign = RunSelftest("pass:a", ignored);
  EXPECT_EQ(ign.status, 0);
  EXPECT_EQ(ign.err, "exit handlers ran\n");
  EXPECT_EQ(ign.out, "1..1\nok 1 - a\n");
}

// ---- Displays --------------------------------------------------------------------

std::string Spaces(size_t n) { return std::string(n, ' '); }

// Lines up with the right edge of the number rows: 2 + 62 + 12 characters make 76, as do a
// three-character marker, 67 columns of digits and the six of ":    0".
const std::string kBitPosition = "# " + Spaces(62) + "bit position\n";

// |check| is both the word in the plan and the name in the verdict line. |pass| does not imply an
// empty |err|, since some checks only print.
struct DisplayCase {
  const char *check;
  bool pass;
  std::string err;  // the whole diagnostic stream
};

TEST(HarnessDisplays, GoldenReports) {
  // Equal rows appear once, differing rows as a "-" and "+" pair with carets below. Strings break
  // after 64 characters, so str70 has a second row at offset 64. Memory rows hold 32 bytes with
  // offsets in hex: in mem_diff the second row starts at 0020, and the differing byte 0x21 gets
  // two carets, one per digit. The BIGNUM pair 1 and -1 has no caret row, as its digits agree.
  const DisplayCase cases[] = {
      {"int34", false, "# ERROR: (int) 'a == b' failed @ f.c:7\n# [3] compared to [4]\n"},
      {"uchar", false, "# ERROR: (unsigned char) 'a < b' failed @ f.c:8\n# [200] compared to [100]\n"},
      {"sizet", false, "# ERROR: (size_t) 'a >= b' failed @ f.c:8\n# [1] compared to [2]\n"},
      {"time", false, "# ERROR: (time_t) 't1 == t2' failed @ f.c:9\n# [700101000000Z] compared to [700101000001Z]\n"},
      {"true", false, "# ERROR: (bool) 'x > 0 == true' failed @ f.c:11\n# false\n"},
      {"str_nulls", true, ""},
      {"str_null_empty", false,
       "# ERROR: (string) 's1 == s2' failed @ f.c:13\n# --- s1\n# +++ s2\n#      - NULL\n#    0:+ ''\n# \n"},
      {"str70", false,
       "# ERROR: (string) 'a == b' failed @ f.c:14\n# --- a\n# +++ b\n"
       "#    0:  'ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL'\n"
       "#   64:- 'MnOPQR'\n#   64:+ 'M!OPQR'\n#     \t ^    \n# \n"},
      {"strn", false,
       "# ERROR: (string) 'a == b' failed @ f.c:15\n# --- a\n# +++ b\n#    0:- 'abcd'\n#    0:+ 'abcx'\n#     \t   ^\n# \n"},
      {"mem_nulls", true, ""},
      {"mem_null_one", false,
       "# ERROR: (memory) 'p == q' failed @ f.c:17\n# --- p\n# +++ q\n#      -NULL\n# 0000:+616263\n# \n"},
      {"mem_diff", false,
       "# ERROR: (memory) 'a == b' failed @ f.c:18\n# --- a\n# +++ b\n"
       "# 0000: 0001020304050607 08090a0b0c0d0e0f 1011121314151617 18191a1b1c1d1e1f\n"
       "# 0020:-2021222324252627\n# 0020:+20ff222324252627\n#         ^^            \n# \n"},
      {"bn_1_m1", false,
       "# ERROR: (BIGNUM) 'a == b' failed @ f.c:19\n# --- a\n# +++ b\n" + kBitPosition + "# -" + Spaces(66) +
           "1:    0\n# +" + Spaces(65) + "-1:    0\n# \n"},
      {"bn_odd4", false,
       "# ERROR: (BIGNUM) 'ODD( x )' failed @ f.c:20\n" + kBitPosition + "#  " + Spaces(66) + "4:    0\n# \n"},
      {"bn_word", false,
       "# ERROR: (BIGNUM) 'x == w' failed @ f.c:21\n# --- x\n# +++ w\n" + kBitPosition + "# -" + Spaces(66) +
           "5:    0\n# +" + Spaces(66) + "6:    0\n#  " + Spaces(66) + "^\n# \n"},
      {"bn_null_zero", false,
       "# ERROR: (BIGNUM) 'a == b' failed @ f.c:22\n# --- a\n# +++ b\n" + kBitPosition + "# -" + Spaces(63) +
           "NULL\n# +" + Spaces(66) + "0:\t0\n# \n"},
      {"out_bn255", true, "# bignum: 'n' = 0xff\n"},
      {"printers", true, "# INFO:  @ f.c:3\n# hello 5\n# ERROR:  @ f.c:4\n# oops\n# \n# plain\n"},
      {"glue", true, "# glued 'abcde' 5\n"},
      {"filter_zero", true, ""},
      {"filter_pieces", true, "# abc\n# def\n"},
      {"filter_reset", true, "# abc# def\n"},
      {"filter_puts", true, "# one\n# two\n"},
  };
  for (const DisplayCase &c : cases) {
    SCOPED_TRACE(c.check);
    const Outcome r = RunSelftest(std::string("check:") + c.check);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, std::string("1..1\n") + (c.pass ? "ok" : "not ok") + " 1 - " + c.check + "\n");
    EXPECT_EQ(r.status, c.pass ? 0 : 1);
  }
}

TEST(HarnessDisplays, FilterAtIndentationEightAndResultLinesNeverPrefixed) {
  const Outcome r = RunSelftest("check:filter_pieces check:int34", Env({"HARNESS_OSSL_LEVEL=2"}));
  const std::string in8 = Spaces(8);
  EXPECT_EQ(r.err, in8 + "# abc\n" + in8 + "# def\n" + in8 + "# ERROR: (int) 'a == b' failed @ f.c:7\n" + in8 +
                       "# [3] compared to [4]\n");
  EXPECT_EQ(CountOf(r.out, "# "), 1u) << r.out;  // the "# Subtest:" line only
}

TEST(HarnessDisplays, CheckMacrosQuoteTheirSource) {
  const Outcome r = RunSelftest("check:macro");
  // The path before the file name and the line number after it depend on the build, so the text is
  // checked in parts: a fixed beginning, the file name somewhere after it, and a fixed end.
  const std::string head = "# ERROR: (int) 'x == y' failed @ ";
  const std::string file = "harness_selftest.cpp:";
  const std::string values = "\n# [1] compared to [2]\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(file, head.size()), std::string::npos) << r.err;
  // Keeps the subtraction in the next check from wrapping round on a short text.
  ASSERT_GT(r.err.size(), values.size());
  EXPECT_EQ(r.err.substr(r.err.size() - values.size()), values) << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), 2u) << r.err;
}

// Chunk lengths of a 100-character string display at each indentation.
TEST(HarnessDisplays, StringWidthsFollowTheIndentation) {
  struct Case {
    const char *level;
    size_t width;
  } cases[] = {{"0", 64}, {"1", 64}, {"2", 48}, {"3", 48}, {"12", 16}, {"13", 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    const Outcome r = RunSelftest("check:out_string", Env({std::string("HARNESS_OSSL_LEVEL=") + c.level}));
    // The same clamp as in the child: level 13 is treated as 12 and gives 48 spaces.
    const std::string indent = Spaces(static_cast<size_t>(std::min(atoi(c.level), 12)) * 4);
    std::string expected = indent + "# string: 'long'\n";
    // At width 48 the rows start at 0, 48 and 96 and the last holds 4 characters; at width 64
    // there are two rows, of 64 and 36. Offsets are right-aligned in four columns.
    for (size_t at = 0; at < 100; at += c.width) {
      char pos[16];
      snprintf(pos, sizeof pos, "%4zu", at);
      expected += indent + "# " + pos + ":  '" + std::string(std::min(c.width, 100 - at), 'x') + "'\n";
    }
    // The clamped level adds its one line first.
    const size_t start = r.err.find(indent + "# string:");
    ASSERT_NE(start, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(start), expected);
  }
}

TEST(HarnessDisplays, BigNumbersBeyondTheFixedBufferAreShownWhole) {
  const Outcome r = RunSelftest("check:bn_big");
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
  // 2100 bytes: 66 rows of 32 bytes; the top row's lowest bit is 16640. The
  // differing byte (1000 of 2100, 1012 of 2112) sits in row 31: bit 8704.
  // Equal rows, the marker row and the position heading start "#  ".
  EXPECT_EQ(CountOf(r.err, "\n#  "), 65u + 1u + 1u) << r.err;
  // Rows run from the highest bits down to bit 0 with 256 bits each, so row k of 0 to 65 is
  // labelled (65 - k) * 256. Row 0 gives 16640, and row 31 gives 34 * 256 = 8704.
  EXPECT_NE(r.err.find(": 16640\n"), std::string::npos);
  const std::vector<std::string> lines = Lines(r.err);
  // Looks for the first "-" row, passing over the "# --- a" heading, which begins with the same
  // characters.
  size_t row = 0;
  while (row < lines.size() && (lines[row].rfind("# -", 0) != 0 || lines[row].rfind("# --", 0) == 0)) ++row;
  // The "+" row and the caret row must follow, so two more lines have to exist before they are
  // indexed. A search that found nothing stops here too.
  ASSERT_LE(row + 2, lines.size() - 1) << r.err;
  // Three characters of marker, 67 columns for 64 hex digits in four groups with three spaces
  // between, and six for ": 8704". The label therefore starts at column 70.
  EXPECT_EQ(lines[row].size(), 3u + 67u + 6u) << lines[row];
  EXPECT_EQ(lines[row].substr(70), ": 8704") << lines[row];
  EXPECT_EQ(lines[row + 1].substr(0, 3), "# +");
  EXPECT_EQ(lines[row + 1].substr(70), ": 8704") << lines[row + 1];
  // Nothing but spaces may stand between the leading "#" and the caret.
  EXPECT_EQ(lines[row + 2].find_first_not_of(' ', 2), lines[row + 2].find('^')) << lines[row + 2];
  EXPECT_EQ(CountOf(r.err, "^"), 1u);
  EXPECT_EQ(r.status, 1);
}

TEST(HarnessLog, ConsoleLinesGoToStandardErrorByTheLevelRule) {
  const Outcome r = RunSelftest("check:log");
  EXPECT_EQ(r.out, "1..1\nok 1 - log\n");
  // "[<word>] <function>(<line>): <message>", whole lines.
  const auto logged = [&](const std::string &word, const std::string &message) {
    for (const std::string &l : Lines(r.err)) {
      // Function name and line number are free; only the word in brackets and the message are
      // compared. Adding 3 steps over "): ", and the length test makes the message run exactly to
      // the end of the line, so trailing text is not accepted.
      const size_t open = l.find('('), close = l.find("): ");
      if (l.rfind("[" + word + "] ", 0) == 0 && open != std::string::npos && close != std::string::npos &&
          open < close && close + 3 + message.size() == l.size() && l.substr(close + 3) == message) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(logged("error", "an error line 3")) << r.err;
  EXPECT_TRUE(logged("info", "an info line 6")) << r.err;
  EXPECT_NE(r.err.find("[error] log_check(5): Test failed at 'x != NULL'\n"), std::string::npos);
  // At this threshold the info line disappears and the error line stays, and the result stream
  // must be the same as before.
  const Outcome quiet = RunSelftest("check:log", Env({"QLX_LOG_LEVEL=LOG_ERR"}));
  EXPECT_EQ(CountOf(quiet.err, "an error line"), 1u);
  EXPECT_EQ(CountOf(quiet.err, "an info line"), 0u);
  EXPECT_EQ(CountOf(quiet.err, "Test failed at"), 1u);  // whatever the threshold
  EXPECT_EQ(quiet.out, r.out);
}

}  // namespace
