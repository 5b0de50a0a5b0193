// main() of every verification program: the program supplies setup_tests().
#include "tools/test_util/runner_internal.h"
#include "tools/test_util/testutil.h"

int main(int argc, char *argv[]) {
  int ret = 1;

  (void)backtrace_init();  // a program without crash reports still runs
  test_open_streams();

  if (!global_init()) {
    test_printf_stderr("Global init failed - aborting\n");
    return ret;
  }

  harness_set_arguments(argc, argv);
  setup_test_framework();

  if (setup_tests()) ret = run_tests(argv[0]);
  cleanup_tests();
  harness_check_arguments();

  ret = pulldown_test_framework(ret);
  test_close_streams();
  backtrace_deinit();
  return ret;
}
