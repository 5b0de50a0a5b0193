// labels: sim;slow
// enginecheck11 on the co-processor gives enginecheck's verdicts and lines
// (two device runs of the SM4 iteration check: kept out of the default run).
#include <gtest/gtest.h>

#include <iostream>

#include "support/sim_machine.h"
#include "tests/tools/enginecheck/enginecheck_run.h"

namespace qlx::test {
namespace {

TEST(EngineCheck11Device, SameVerdictsAndLinesAsEnginecheck) {
  SimMachine m;
  CheckOptions o;
  o.args = {"qlx"};
  o.bound_ms = 400000;
  const CheckRun r = RunEngineCheck(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  o.program = ENGINECHECK11_PATH;
  const CheckRun r11 = RunEngineCheck(o);
  ASSERT_EQ(r11.status, 0) << r11.out << r11.err;
  EXPECT_EQ(r11.out, r.out);
  EXPECT_EQ(WithoutTimes(r11.err), WithoutTimes(r.err));
  EXPECT_EQ(TapCount(r11.out), "plan=1..8 tests=8 passed=8 failed=0 skip_all=- comments=0 unknown=0 errors=0");
  std::cout << r11.err;
}

}  // namespace
}  // namespace qlx::test
