// psp_host.h - the host machine the simulated-PSP tests start from (a PSP
// of firmware build 2300 with a fixed IKEK and chip id, further PSP items
// appended), and a whole-file read for the sysfs and log checks.
#ifndef QLX_TESTS_SIM_PSP_SUPPORT_PSP_HOST_H
#define QLX_TESTS_SIM_PSP_SUPPORT_PSP_HOST_H

#include <fstream>
#include <sstream>
#include <string>

namespace qlx::test::psp {

inline constexpr char kIkekHex[] = "0123456789abcdeffedcba9876543210";

// |psp_extra|: more members of the "psp" object, each with its leading comma.
inline std::string PspHost(const std::string &psp_extra = "") {
  return std::string(R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2300, "ikek": ")") + kIkekHex +
         R"(", "chip_id": "a1b2c3d4")" + psp_extra + "}}";
}

// The whole file at |p| ("" when it cannot be read).
inline std::string ReadFile(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qlx::test::psp

#endif
