// zor_child.h - small helpers of the key-management command tests: the
// machine description, trace lines, and a case run in a forked child that
// brings the PSP layer up first.
#ifndef QLX_TESTS_SIM_PSP_SUPPORT_ZOR_CHILD_H
#define QLX_TESTS_SIM_PSP_SUPPORT_ZOR_CHILD_H

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "psp/psp_init.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"

namespace qlx::test::psp {

// ZorMachine: a host with firmware build |fw| speaking offset mode or not.
inline std::string ZorMachine(uint32_t fw, bool offset = true) {
  return R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(fw) +
         R"(, "offset_mode": )" + (offset ? "true" : "false") + R"(, "chip_id": "a1b2c3d4"}})";
}

// TraceLines: the lines of |trace| that contain |what|.
inline std::vector<std::string> TraceLines(const std::string &trace, const std::string &what) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);)
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

// UpInChild: in a forked child, psp_dev_init(with_zor), then |fn|; "" or
// what failed.
inline std::string UpInChild(const std::function<std::string()> &fn, int with_zor = 1) {
  return qlx::test::RunInChild([=]() -> std::string {
    qlx::test::PspAttach::ForgetInherited();
    if (int r = psp_dev_init(with_zor); r != 0) return "psp_dev_init " + std::to_string(r);
    return fn();
  });
}

}  // namespace qlx::test::psp

#endif
