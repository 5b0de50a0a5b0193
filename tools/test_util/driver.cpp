// The runner: registration, environment, order, verdict lines.
#include "tools/test_util/testutil.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

constexpr int kLevelStep = 4;      // columns per HARNESS_OSSL_LEVEL step and per subtest
constexpr long kMaxLevelSteps = 12;

TEST_INFO all_tests[HARNESS_MAX_TESTS];
int num_tests = 0;

int level = 0;           // indentation in columns
int seed = 0;            // 0: registration order
char *test_title = nullptr;

// Parses |text| as a whole decimal number (blanks around it allowed); a
// number beyond the range of long reads as the nearest end.
bool ParseWhole(const char *text, long *out) {
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// HARNESS_OSSL_LEVEL: whole steps from 0 to 12; anything else is clamped
// into that range (a non-number counts as 0) with one diagnostic line.
void ReadLevel() {
  const char *text = getenv("HARNESS_OSSL_LEVEL");
  level = 0;
  if (text == nullptr) return;
  long steps = 0;
  const bool whole = ParseWhole(text, &steps);
  long clamped = whole ? steps : 0;
  if (clamped < 0) clamped = 0;
  if (clamped > kMaxLevelSteps) clamped = kMaxLevelSteps;
  level = static_cast<int>(clamped) * kLevelStep;
  if (!whole || clamped != steps) {
    test_printf_stderr("HARNESS_OSSL_LEVEL \"%s\" is not a level from 0 to %ld: using %ld\n", text,
                       kMaxLevelSteps, clamped);
  }
}

// OPENSSL_TEST_RAND_ORDER: the seed of the random order, its leading
// decimal number (none: 0); 0 or less takes the time.
void ReadSeed() {
  const char *text = getenv("OPENSSL_TEST_RAND_ORDER");
  seed = 0;
  if (text == nullptr) return;
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  seed = v > 0 ? static_cast<int>(v) : static_cast<int>(time(nullptr) & INT_MAX);
  test_printf_stdout("%*s# RAND SEED %d\n", level, "", seed);
  test_flush_stdout();
  srand(static_cast<unsigned int>(seed));
}

int Gcd(int a, int b) {
  while (b != 0) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The verdict line: the test's diagnostics first, then
// "<indent>ok|not ok <n> - <text>". '#' in the text is escaped so that a
// TAP reader never takes it for a directive.
void PrintVerdict(bool pass, int number, const char *text) {
  test_flush_stdout();
  test_flush_stderr();
  test_printf_stdout("%*s%s %d - ", level, "", pass ? "ok" : "not ok", number);
  for (const char *p = text; *p != '\0';) {
    const size_t run = strcspn(p, "#");
    if (run > 0) test_printf_stdout("%.*s", static_cast<int>(run), p);
    p += run;
    if (*p == '#') {
      test_printf_stdout("\\#");
      ++p;
    }
  }
  test_printf_stdout("\n");
  test_flush_stdout();
}

void PrintIterationVerdict(bool pass, int k, int idx) {
  if (test_title != nullptr) {
    PrintVerdict(pass, k, test_title);
    return;
  }
  char text[32];
  BIO_snprintf(text, sizeof text, "iteration %d", idx + 1);
  PrintVerdict(pass, k, text);
}

// The step through the iterations: 1, or with a seed and more than two
// iterations a random step coprime to |num|, so each index comes once.
int IterationStep(int num) {
  if (seed == 0 || num <= 2) return 1;
  int step;
  do {
    step = rand() % num;
  } while (step == 0 || Gcd(step, num) != 1);
  return step;
}

// Runs a single test; true when it passed.
bool RunSingle(const TEST_INFO &t, int number) {
  set_test_title(t.test_case_name);
  const bool pass = t.test_fn() != 0;
  PrintVerdict(pass, number, test_title != nullptr ? test_title : t.test_case_name);
  if (pass) {
    ERR_clear_error();
  } else {
    test_openssl_errors();
  }
  return pass;
}

// Runs the iterations of a parameterised test; true when all passed.
bool RunParameterised(const TEST_INFO &t, int number) {
  level += kLevelStep;
  if (t.subtest) {
    test_printf_stdout("%*s# Subtest: %s\n", level, "", t.test_case_name);
    test_printf_stdout("%*s%d..%d\n", level, "", 1, t.num);
    test_flush_stdout();
  }
  bool all_passed = true;
  if (t.num > 0) {
    const int step = IterationStep(t.num);
    int j = -1;
    for (int k = 1; k <= t.num; ++k) {
      // (j + step) stays below 2 * num: no overflow for any int count.
      j = static_cast<int>((static_cast<long>(j) + step) % t.num);
      set_test_title(nullptr);
      const bool pass = t.param_test_fn(j) != 0;
      if (pass) {
        ERR_clear_error();
      } else {
        test_openssl_errors();
        all_passed = false;
      }
      if (t.subtest) PrintIterationVerdict(pass, k, j);
    }
  }
  level -= kLevelStep;
  PrintVerdict(all_passed, number, t.test_case_name);
  return all_passed;
}

void Register(const TEST_INFO &t) {
  if (num_tests == HARNESS_MAX_TESTS) {
    OPENSSL_die("assertion failed: num_tests != OSSL_NELEM(all_tests)", __FILE__, __LINE__);
  }
  all_tests[num_tests++] = t;
}

}  // namespace

extern "C" int subtest_level(void) { return level; }

extern "C" void add_test(const char *test_case_name, int (*test_fn)(void)) {
  TEST_INFO t{};
  t.test_case_name = test_case_name;
  t.test_fn = test_fn;
  t.num = -1;
  Register(t);
}

extern "C" void add_all_tests(const char *test_case_name, int (*test_fn)(int idx), int num,
                              int subtest) {
  TEST_INFO t{};
  t.test_case_name = test_case_name;
  t.param_test_fn = test_fn;
  t.num = num < 0 ? 0 : num;  // -1 would read as a single test without a function
  t.subtest = static_cast<unsigned int>(subtest) & 1u;
  Register(t);
}

extern "C" void setup_test_framework(void) {
  ReadLevel();
  ReadSeed();
}

extern "C" int pulldown_test_framework(int ret) {
  set_test_title(nullptr);
  return ret;
}

extern "C" void set_test_title(const char *title) {
  free(test_title);
  test_title = title == nullptr ? nullptr : strdup(title);
}

extern "C" int run_tests(const char *test_prog_name) {
  if (num_tests < 1) {
    test_printf_stdout("%*s1..0 # Skipped: %s\n", level, "", test_prog_name);
    test_flush_stdout();
    return 0;
  }
  if (level > 0) test_printf_stdout("%*s# Subtest: %s\n", level, "", test_prog_name);
  test_printf_stdout("%*s1..%d\n", level, "", num_tests);
  test_flush_stdout();

  int order[HARNESS_MAX_TESTS];
  for (int i = 0; i < num_tests; ++i) order[i] = i;
  if (seed != 0) {
    for (int i = num_tests - 1; i >= 1; --i) {
      const int j = rand() % (i + 1);
      const int tmp = order[i];
      order[i] = order[j];
      order[j] = tmp;
    }
  }

  int failures = 0;
  for (int p = 0; p < num_tests; ++p) {
    const TEST_INFO &t = all_tests[order[p]];
    const bool pass = t.num == -1 ? RunSingle(t, p + 1) : RunParameterised(t, p + 1);
    if (!pass) ++failures;
  }
  return failures != 0 ? 1 : 0;
}

extern "C" int global_init(void) { return 1; }

extern "C" void cleanup_tests(void) {}
