// harness_selftest: a verification program over the harness whose tests and
// their outcomes the calling test chooses (built with the tests, never
// installed). The harness's own main() runs it.
//
// SELFTEST_PLAN: registrations separated by blanks, in order:
//   pass:NAME                 a single test that passes
//   fail:NAME                 a single test that writes "why NAME" and fails
//                             with an OpenSSL error queued
//   param:NAME:N:SUB:FAILS    N iterations (SUB 0/1: the subtest bit); the
//                             indices in FAILS (comma list, "-" none) fail;
//                             each iteration writes "visit NAME <index>"
//   titled:NAME:N             N passing iterations, each titled "case <index>"
//   check:ID                  one of the checks in kChecks below
//   crash:KIND                segv, term, fpe, maps (segv after writing
//                             /proc/self/maps to $SELFTEST_MAPS_OUT) or
//                             malloc (a fault inside the malloc interposer's
//                             lock; "no interposer" note when not built)
//   many:N                    N passing tests named "t"
// SELFTEST_ARGS: readers run by setup_tests, separated by blanks, each
// writing one note: get:N, count, has:OPT, opt:OPT.
// SELFTEST_SETUP_FAILS: setup_tests returns 0.
// SELFTEST_ATEXIT_RAISE=<signal>: an exit handler writes "exit handlers ran"
// and raises the signal (none for 0) after main returns (the crash handler
// is removed by then).
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include "tests/tools/test_util/selftest_malloc.h"
#include "tools/test_util/harness_log.h"
#include "tools/test_util/testutil.h"

namespace {

// ---- Registrations from SELFTEST_PLAN ----------------------------------

struct PlanEntry {
  std::string kind, name;
  int num = 0;
  int subtest = 0;
  std::vector<int> fails;
};

std::vector<PlanEntry> g_plan;  // filled before any registration, never resized after

std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string> Words(const char *env) {
  std::vector<std::string> out;
  const char *v = getenv(env);
  if (v == nullptr) return out;
  for (std::string &w : Split(v, ' ')) {
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

int Fail(const PlanEntry &s) {
  test_note("why %s", s.name.c_str());
  // A real OpenSSL failure, so the queue holds what a failing check leaves.
  BIO *b = BIO_new_file("/nonexistent-dir/selftest-file", "r");
  BIO_free(b);
  return 0;
}

int RunParam(const PlanEntry &s, int idx) {
  if (s.kind == "titled") {
    set_test_title(("case " + std::to_string(idx)).c_str());
    return 1;
  }
  test_note("visit %s %d", s.name.c_str(), idx);
  for (int f : s.fails) {
    if (f == idx) {
      BIO_free(BIO_new_file("/nonexistent-dir/selftest-iteration", "r"));
      return 0;
    }
  }
  return 1;
}

// ---- Crashes ------------------------------------------------------------

void *volatile g_sink = nullptr;  // keeps the compiler from dropping an allocation

// A page without access rights: a store to it is a real fault, and one the
// sanitizers do not stop first (unlike a store through NULL).
volatile int *GuardPage() {
  static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<volatile int *>(page);
}

[[noreturn]] void Segv() {
  volatile int *p = GuardPage();
  if (p != nullptr) *p = 1;
  raise(SIGSEGV);  // without the page
  abort();         // not reached
}

// Touches stack well below this frame, so the stack mapping the crash report
// runs on is already as large as it gets before the map is read.
__attribute__((noinline)) void GrowStack() {
  volatile char deep[256 * 1024];
  memset(const_cast<char *>(deep), 1, sizeof deep);
}

// Writes /proc/self/maps to $SELFTEST_MAPS_OUT without allocating, then
// faults: the report's map section must equal the file byte for byte.
int CrashAfterMaps() {
  static char buf[1 << 20];
  GrowStack();
  (void)GuardPage();  // mapped before the snapshot
  const char *path = getenv("SELFTEST_MAPS_OUT");
  const int out = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  const int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) return 0;
  size_t n = 0;
  for (ssize_t r; n < sizeof buf && (r = read(in, buf + n, sizeof buf - n)) > 0;) n += static_cast<size_t>(r);
  for (size_t w = 0; w < n;) {
    const ssize_t r = write(out, buf + w, n - w);
    if (r <= 0) return 0;
    w += static_cast<size_t>(r);
  }
  close(in);
  close(out);
  Segv();
}

int Crash(const PlanEntry &s) {
  if (s.name == "segv") Segv();
  if (s.name == "term") kill(getpid(), SIGTERM);
  if (s.name == "fpe") raise(SIGFPE);
  if (s.name == "maps") return CrashAfterMaps();
  if (s.name == "malloc") {
    if (!selftest_arm_malloc_crash()) {
      test_note("no interposer");
      return 0;
    }
    g_sink = malloc(32);  // faults inside the interposer's lock
    free(g_sink);
  }
  return 0;
}

// ---- Checks with fixed locations (their reports are compared as text) ---

BIGNUM *Bn(long v) {
  BIGNUM *b = BN_new();
  BN_set_word(b, static_cast<BN_ULONG>(v < 0 ? -v : v));
  BN_set_negative(b, v < 0);
  return b;
}

std::string Text70(char at65) {
  std::string s;
  for (int i = 0; i < 70; ++i) s += static_cast<char>('A' + i % 26);
  s[65] = at65;
  return s;
}

// Two 2100-byte numbers that differ in one hex digit.
int BigPair() {
  std::vector<unsigned char> a(2100, 0x5a), b(2100, 0x5a);
  a[0] = 0x80;
  b[0] = 0x80;
  b[1000] = 0x5b;
  BIGNUM *x = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
  BIGNUM *y = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  const int r = test_BN_eq("f.c", 31, "x", "y", x, y);
  BN_free(x);
  BN_free(y);
  return r;
}

template <typename F>
int WithBn(long v1, long v2, F f) {
  BIGNUM *a = Bn(v1), *b = Bn(v2);
  const int r = f(a, b);
  BN_free(a);
  BN_free(b);
  return r;
}

const std::pair<const char *, int (*)()> kChecks[] = {
    {"int34", [] { return test_int_eq("f.c", 7, "a", "b", 3, 4); }},
    {"uchar", [] { return test_uchar_lt("f.c", 8, "a", "b", 200, 100); }},
    {"sizet", [] { return test_size_t_ge("f.c", 8, "a", "b", 1, 2); }},
    {"time", [] { return test_time_t_eq("f.c", 9, "t1", "t2", 0, 1); }},
    {"ptrnull", [] { return test_ptr("f.c", 10, "p", nullptr); }},
    {"true", [] { return test_true("f.c", 11, "x > 0", 0); }},
    {"str_nulls", [] { return test_str_eq("f.c", 12, "s1", "s2", nullptr, nullptr); }},
    {"str_null_empty", [] { return test_str_eq("f.c", 13, "s1", "s2", nullptr, ""); }},
    {"str70",
     [] { return test_str_eq("f.c", 14, "a", "b", Text70('n').c_str(), Text70('!').c_str()); }},
    {"strn", [] { return test_strn_eq("f.c", 15, "a", "b", "abcdef", "abcxyz", 4); }},
    {"mem_nulls", [] { return test_mem_eq("f.c", 16, "p", "q", nullptr, 0, nullptr, 5); }},
    {"mem_null_one", [] { return test_mem_eq("f.c", 17, "p", "q", nullptr, 0, "abc", 3); }},
    {"mem_diff",
     [] {
       unsigned char a[40], b[40];
       for (int i = 0; i < 40; ++i) a[i] = b[i] = static_cast<unsigned char>(i);
       b[33] = 0xff;
       return test_mem_eq("f.c", 18, "a", "b", a, sizeof a, b, sizeof b);
     }},
    {"bn_1_m1", [] { return WithBn(1, -1, [](BIGNUM *a, BIGNUM *b) { return test_BN_eq("f.c", 19, "a", "b", a, b); }); }},
    {"bn_odd4", [] { return WithBn(4, 0, [](BIGNUM *a, BIGNUM *) { return test_BN_odd("f.c", 20, "x", a); }); }},
    {"bn_word", [] { return WithBn(5, 0, [](BIGNUM *a, BIGNUM *) { return test_BN_eq_word("f.c", 21, "x", "w", a, 6); }); }},
    {"bn_null_zero", [] { return WithBn(0, 0, [](BIGNUM *, BIGNUM *b) { return test_BN_eq("f.c", 22, "a", "b", nullptr, b); }); }},
    {"bn_big", BigPair},
    {"out_bn255",
     [] {
       return WithBn(255, 0, [](BIGNUM *a, BIGNUM *) {
         test_output_bignum("n", a);
         return 1;
       });
     }},
    {"out_string",
     [] {
       const std::string s(100, 'x');
       test_output_string("long", s.c_str(), s.size());
       return 1;
     }},
    {"printers",
     [] {
       test_info("f.c", 3, "hello %d", 5);
       test_error("f.c", 4, "oops");
       test_note("plain");
       return 1;
     }},
    {"macro",
     [] {
       const int x = 1, y = 2;
       return TEST_int_eq(x, y);
     }},
    {"glue",
     [] {
       const char *parts[] = {"ab", "", "cde", nullptr};
       size_t len = 0;
       char *g = glue_strings(parts, &len);
       test_note("glued '%s' %zu", g, len);
       OPENSSL_free(g);
       return 1;
     }},
    {"log",
     [] {
       HARNESS_LOG(HARNESS_LOG_ERR, "an error line %d\n", 3);
       HARNESS_LOG(HARNESS_LOG_INFO, "an info line %d\n", 6);
       harness_check_failed("log_check", 5, "x != NULL");
       return 1;
     }},
    {"filter_zero",
     [] {
       size_t n = 1;
       return BIO_write_ex(bio_err, "", 0, &n) == 1 && n == 0 && BIO_write(bio_err, "x", 0) <= 0 ? 1 : 0;
     }},
    {"filter_pieces",
     [] {
       BIO_write(bio_err, "ab", 2);
       BIO_write(bio_err, "c\nd", 3);
       BIO_write(bio_err, "ef\n", 3);
       return 1;
     }},
    {"filter_reset",
     [] {
       BIO_write(bio_err, "abc", 3);
       (void)BIO_reset(bio_err);
       BIO_write(bio_err, "def\n", 4);
       return 1;
     }},
    {"filter_puts",
     [] {
       BIO_puts(bio_err, "one\ntwo\n");
       return 1;
     }},
};

int RunCheck(const PlanEntry &s) {
  for (const auto &c : kChecks) {
    if (s.name == c.first) return c.second();
  }
  test_note("no check %s", s.name.c_str());
  return 0;
}

int RunSingle(size_t i) {
  const PlanEntry &s = g_plan[i];
  if (s.kind == "pass") return 1;
  if (s.kind == "fail") return Fail(s);
  if (s.kind == "check") return RunCheck(s);
  if (s.kind == "crash") return Crash(s);
  return 0;
}

// Test functions take no argument: one instance per plan position.
constexpr size_t kMaxEntries = 32;

template <size_t I>
int SingleAt() {
  return RunSingle(I);
}

template <size_t I>
int ParamAt(int idx) {
  return RunParam(g_plan[I], idx);
}

template <size_t... I>
constexpr auto SingleTable(std::index_sequence<I...>) {
  return std::array<int (*)(), sizeof...(I)>{SingleAt<I>...};
}

template <size_t... I>
constexpr auto ParamTable(std::index_sequence<I...>) {
  return std::array<int (*)(int), sizeof...(I)>{ParamAt<I>...};
}

constexpr auto kSingles = SingleTable(std::make_index_sequence<kMaxEntries>());
constexpr auto kParams = ParamTable(std::make_index_sequence<kMaxEntries>());

int PassTest() { return 1; }

bool ParsePlan() {
  for (const std::string &w : Words("SELFTEST_PLAN")) {
    const std::vector<std::string> f = Split(w, ':');
    PlanEntry s;
    s.kind = f[0];
    s.name = f.size() > 1 ? f[1] : "";
    if (s.kind == "param" && f.size() == 5) {
      s.num = atoi(f[2].c_str());
      s.subtest = atoi(f[3].c_str());
      if (f[4] != "-") {
        for (const std::string &x : Split(f[4], ',')) s.fails.push_back(atoi(x.c_str()));
      }
    } else if (s.kind == "titled" && f.size() == 3) {
      s.num = atoi(f[2].c_str());
      s.subtest = 1;
    } else if (s.kind == "many") {
      s.num = atoi(s.name.c_str());
    } else if (f.size() != 2) {
      return false;
    }
    g_plan.push_back(s);
  }
  return g_plan.size() <= kMaxEntries;
}

void RunArgumentReaders() {
  for (const std::string &w : Words("SELFTEST_ARGS")) {
    const size_t colon = w.find(':');
    const std::string op = w.substr(0, colon);
    const std::string val = colon == std::string::npos ? "" : w.substr(colon + 1);
    if (op == "get") {
      const char *a = test_get_argument(static_cast<size_t>(atoi(val.c_str())));
      test_note("get %s = %s", val.c_str(), a != nullptr ? a : "NULL");
    } else if (op == "count") {
      test_note("count = %zu", test_get_argument_count());
    } else if (op == "has") {
      test_note("has %s = %d", val.c_str(), test_has_option(val.c_str()));
    } else if (op == "opt") {
      const char *a = test_get_option_argument(val.c_str());
      test_note("opt %s = %s%s%s", val.c_str(), a != nullptr ? "'" : "", a != nullptr ? a : "NULL",
                a != nullptr ? "'" : "");
    }
  }
}

int g_atexit_signal = 0;

// Marks that exit handlers ran, then raises the chosen signal (0: none).
void RaiseAtExit() {
  static const char kMark[] = "exit handlers ran\n";
  if (write(STDERR_FILENO, kMark, sizeof kMark - 1) < 0) return;
  if (g_atexit_signal > 0) raise(g_atexit_signal);
}

}  // namespace

int setup_tests(void) {
  if (const char *sig = getenv("SELFTEST_ATEXIT_RAISE")) {
    g_atexit_signal = atoi(sig);
    atexit(RaiseAtExit);
  }
  if (!ParsePlan()) {
    test_note("bad SELFTEST_PLAN");
    return 0;
  }
  RunArgumentReaders();
  for (size_t i = 0; i < g_plan.size(); ++i) {
    const PlanEntry &s = g_plan[i];
    if (s.kind == "param" || s.kind == "titled") {
      add_all_tests(s.name.c_str(), kParams[i], s.num, s.subtest);
    } else if (s.kind == "many") {
      for (int k = 0; k < s.num; ++k) add_test("t", PassTest);
    } else {
      add_test(s.name.c_str(), kSingles[i]);
    }
  }
  return getenv("SELFTEST_SETUP_FAILS") == nullptr;
}
