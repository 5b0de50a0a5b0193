// reboot.cpp - the machine's restart as the library's files see it: the
// hugetlbfs mounts, /run and /dev/shm are memory and come back empty, the
// page files take their physical addresses afresh, files on disk stay.
#include <cerrno>
#include <filesystem>
#include <string>

#include "sim/server/log.h"
#include "sim/server/machine.h"
#include "sim/server/server.h"

namespace qlx::sim {
namespace {

namespace fs = std::filesystem;

// Empty: removes what |dir| holds, but entries whose names start with
// |keep| (the server's own).
bool Empty(const fs::path &dir, const std::string &keep = "") {
  std::error_code ec;
  bool ok = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!keep.empty() && it->path().filename().string().rfind(keep, 0) == 0) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) {
      SIM_LOG("reboot: cannot remove %s: %s", it->path().c_str(), rm.message().c_str());
      ok = false;
    }
  }
  return ok && !ec;
}

}  // namespace

int Server::Reboot() {
  bool ok = true;
  for (const HugeCfg &h : cfg_.hugepages) ok &= Empty(root_ + h.dir);
  phys_->Forget();
  ok &= Empty(root_ + "/run", "qlxsim");  // run/qlxsim/, run/qlxsim.pid
  ok &= Empty(root_ + "/var/run");
  ok &= Empty(root_ + "/dev/shm");
  if (psp_) {
    std::string reply;
    if (psp_control(" km reboot", &reply) != 0) ok = false;
  }
  SyncHugepages(root_, cfg_);
  SIM_LOG("reboot%s", ok ? "" : " (incomplete)");
  return ok ? 0 : -EIO;
}

}  // namespace qlx::sim
