// prov_sim_support.h - the simulated machines of the provider tests and a
// runner that checks the provider in a child process on a fresh machine.
#ifndef QLX_TESTS_MODULES_PROV_SIM_SUPPORT_H
#define QLX_TESTS_MODULES_PROV_SIM_SUPPORT_H

#include <functional>
#include <string>

#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "tests/modules/prov_support.h"

namespace qlx::test {

// One co-processor on bare metal, bound to the kernel ccp driver.
inline std::string Machine() {
  return R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"}]})";
}

// A machine without co-processor functions.
inline const char kNoDevice[] = R"({"cpu": {"hypervisor": false}, "devices": []})";

// Runs |body| in a child on a fresh machine described by |json|, with the
// provider loaded into a fresh library context; "" when all went well.
inline std::string InMachine(const std::string &json,
                             const std::function<std::string(SimMachine &, LoadedLib &)> &body,
                             int timeout_ms = 240000) {
  return qlx::test::RunInChild(
      [&]() -> std::string {
        SimMachine m(json);
        LoadedLib q("qlx", ModuleDir());
        if (!q.ok()) return "the provider did not load";
        return body(m, q);
      },
      timeout_ms);
}

}  // namespace qlx::test

#endif
