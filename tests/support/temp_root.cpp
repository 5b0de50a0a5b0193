/*
 * Points QLX_SIM_ROOT at a private tree for the lifetime of one object, resetting the seam's
 * cached profile after each change so that the next lookup sees it. The variable is process-wide,
 * so nested roots must end in reverse order.
 */
#include "support/temp_root.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/machine_profile.h"

namespace qlx::test {

void ResetSeamCaches() { qlx::plat::ResetProfileForTest(); }

TempRoot::TempRoot(const std::string &machine_json) {
  std::string tmpl = TestTmpBase() + "/qlxtest.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // Set before the steps below can throw: a throwing constructor skips ~TempRoot but still
  // destroys this member.
  reaper_ = std::make_unique<DirReaper>(root_);
  for (const char *d : {"/etc", "/var/log/qlx", "/var/run", "/run", "/dev/shm", "/sys", "/proc", "/dev/qlx"})
    std::filesystem::create_directories(root_ + d);
  if (const char *old = getenv("QLX_SIM_ROOT")) {
    // The flag tells an unset variable from an empty one; the value is copied because the setenv
    // below may invalidate getenv's pointer.
    had_env_ = true;
    old_env_ = old;
  }
  setenv("QLX_SIM_ROOT", root_.c_str(), 1);
  SetMachine(machine_json);
}

TempRoot::~TempRoot() {
  if (had_env_) setenv("QLX_SIM_ROOT", old_env_.c_str(), 1);
  else unsetenv("QLX_SIM_ROOT");
  ResetSeamCaches();
  reaper_->Release();  // only in the process that made the root
}

void TempRoot::WriteFile(const std::string &abs, const std::string &content) const {
  std::filesystem::create_directories(std::filesystem::path(Sys(abs)).parent_path());
  std::ofstream f(Sys(abs), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempRoot::ReadFile(const std::string &abs) const {
  // A missing file reads as an empty string.
  std::ifstream f(Sys(abs), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempRoot::SetMachine(const std::string &machine_json) const {
  WriteFile("/machine.json", machine_json);
  ResetSeamCaches();
}

}  // namespace qlx::test
