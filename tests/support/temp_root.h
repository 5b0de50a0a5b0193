// temp_root.h - a fresh simulated-machine root for one test.
//
// TempRoot makes a private directory (under TestTmpBase(), see
// dir_reaper.h, so mappings behave like memory), lays out the usual system
// folders, writes
// machine.json, points QLX_SIM_ROOT at it and clears the per-process caches
// of the platform seam. The destructor restores the variable and removes the
// directory. Tests that fork inherit the variable. A root whose process
// ends without the destructor (a forked child's _exit, a crash, a kill) is
// removed by its DirReaper once no process of the test holds it.
#ifndef QLX_TESTS_SUPPORT_TEMP_ROOT_H
#define QLX_TESTS_SUPPORT_TEMP_ROOT_H

#include <memory>
#include <string>

#include "support/dir_reaper.h"

namespace qlx::test {

class TempRoot {
 public:
  // |machine_json| is written to <root>/machine.json ("{}" by default).
  explicit TempRoot(const std::string &machine_json = "{}");
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &path() const { return root_; }
  // Path of a system path inside the root ("/etc/qlx_config" -> <root>/etc/qlx_config).
  std::string Sys(const std::string &abs) const { return root_ + abs; }
  void WriteFile(const std::string &abs, const std::string &content) const;
  std::string ReadFile(const std::string &abs) const;
  // Rewrites machine.json and makes the seam read it again.
  void SetMachine(const std::string &machine_json) const;

 private:
  std::string root_;
  std::string old_env_;
  bool had_env_ = false;
  std::unique_ptr<DirReaper> reaper_;
};

// Forgets every per-process answer of the seam (root, profile).
void ResetSeamCaches();

}  // namespace qlx::test

#endif
