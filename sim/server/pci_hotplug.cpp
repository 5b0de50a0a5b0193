/*
 * Turns writes to the fake sysfs files into directory moves. A worker thread polls an inotify
 * descriptor and hands each event's watch number to the handler, which consumes the written "1"
 * and renames function directories between the device tree and a side directory. The watch numbers
 * are stored before the thread starts and only read afterwards, so they need no lock.
 */
#include "sim/server/pci_hotplug.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qlx::sim {
namespace {

namespace fs = std::filesystem;

// take_one reads |p| and empties it; true when it held "1".
bool take_one(const fs::path &p) {
  std::string s;
  {
    std::ifstream f(p);
    std::getline(f, s);
  }
  // Truncating the file below is itself a close after writing and raises one more event on the
  // same watch; that event finds the file empty and ends here.
  if (s.empty()) return false;
  std::ofstream(p, std::ios::trunc).flush();
  return s[0] == '1';
}

}  // namespace

PciHotplug::PciHotplug(std::string root, std::vector<std::string> bdfs)
    : root_(std::move(root)), bdfs_(std::move(bdfs)) {}

PciHotplug::~PciHotplug() { Stop(); }

bool PciHotplug::Start() {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  std::error_code ec;
  fs::create_directories(root_ + "/run/qlxsim/removed", ec);
  rescan_wd_ = inotify_add_watch(fd_, (root_ + "/sys/bus/pci/rescan").c_str(), IN_CLOSE_WRITE);
  for (const std::string &b : bdfs_) {
    // A watch follows the inode, so it stays good while the directory is renamed back and forth.
    int wd = inotify_add_watch(fd_, (root_ + "/sys/bus/pci/devices/" + b + "/remove").c_str(), IN_CLOSE_WRITE);
    if (wd >= 0) remove_wd_[wd] = b;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void PciHotplug::Stop() {
  stop_.store(true);
  // The thread uses fd_, so it must be joined before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void PciHotplug::run() {
  alignas(inotify_event) char buf[4096];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd_, buf, sizeof buf);
    for (ssize_t off = 0; n > 0 && off < n;) {
      auto *e = reinterpret_cast<inotify_event *>(buf + off);
      handle(e->wd);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

void PciHotplug::handle(int wd) {
  std::error_code ec;
  const fs::path devices = root_ + "/sys/bus/pci/devices";
  const fs::path removed = root_ + "/run/qlxsim/removed";
  if (wd == rescan_wd_) {
    if (!take_one(root_ + "/sys/bus/pci/rescan")) return;
    for (const std::string &b : bdfs_)
      if (fs::exists(removed / b, ec)) fs::rename(removed / b, devices / b, ec);
    return;
  }
  auto it = remove_wd_.find(wd);
  if (it == remove_wd_.end()) return;
  const std::string &b = it->second;
  // The file is found where the directory is now (in the tree or aside).
  fs::path file = fs::exists(devices / b, ec) ? devices / b / "remove" : removed / b / "remove";
  if (!take_one(file)) return;
  if (fs::exists(devices / b, ec)) fs::rename(devices / b, removed / b, ec);
}

}  // namespace qlx::sim
