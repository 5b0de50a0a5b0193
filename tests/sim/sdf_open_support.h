// sdf_open_support.h - what the SDF device tests share: a machine with the
// PSP (and a co-processor when asked), the configuration file written into
// its root, and a case that opens a device in a forked child.
#ifndef QLX_TESTS_SIM_SDF_OPEN_SUPPORT_H
#define QLX_TESTS_SIM_SDF_OPEN_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"

namespace qlx::test::sdf {

// SdfMachine: a host with firmware build |fw|, and the default co-processor
// function when |ccp|.
inline std::string SdfMachine(uint32_t fw, bool ccp) {
  std::string j = R"({"cpu": {"hypervisor": false}, )";
  if (ccp) j += R"("devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}], )";
  return j + R"("psp": {"fw_build": )" + std::to_string(fw) +
         R"(, "offset_mode": true, "chip_id": "a1b2c3d4"}})";
}

// The configuration of a working device: file key at index 1, the balance
// policy |policy| ("cis" or "auto"), optimize_nc |nc| ("on" or "off").
inline std::string GoodConfig(const std::string &policy = "cis", const std::string &nc = "on") {
  return R"({"filekey_index": 1, "filekey_auth": "file-key-pass", "balance_policy": ")" + policy +
         R"(", "optimize_nc": ")" + nc + R"("})";
}

// WriteFile: |text| into |path| of the machine root (mode 0600); an empty
// |text| with |remove| removes the file.
inline void WriteFile(const SimMachine &m, const std::string &path, const std::string &text, bool remove = false) {
  const std::string p = m.root() + path;
  mkdir((m.root() + "/etc").c_str(), 0755);
  if (remove) {
    std::remove(p.c_str());
    return;
  }
  std::ofstream f(p, std::ios::trunc);
  f << text;
  f.close();
  chmod(p.c_str(), 0600);
}

// InChild: |fn| in a forked child that starts without the parent's PSP
// state; "" or what failed.
inline std::string InChild(const std::function<std::string()> &fn, int timeout_ms = 60000) {
  return RunInChild(
      [=]() -> std::string {
        PspAttach::ForgetInherited();
        return fn();
      },
      timeout_ms);
}

// Captured: what |fn| logged on standard error.
inline std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

inline bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

inline std::string HexOf(const uint8_t *p, size_t n) {
  std::string s;
  char x[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(x, sizeof x, "%02x", p[i]), s += x;
  return s;
}

// The material of key |id| in the store dump as hex: "" when the key is
// not there, "?" when its line shows no material.
inline std::string StoreMaterialHex(const std::string &dump, uint32_t id) {
  char key[32];
  std::snprintf(key, sizeof key, " key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    return p == std::string::npos ? "?" : l.substr(p + 9);
  }
  return "";
}

// Session keys (types 0x8N and 0x9N) in the store dump.
inline size_t SessionKeyCount(const std::string &dump) {
  size_t n = 0;
  for (const char *t : {" key=0x8", " key=0x9"})
    for (size_t at = dump.find(t); at != std::string::npos; at = dump.find(t, at + 1)) ++n;
  return n;
}

}  // namespace qlx::test::sdf

#endif
