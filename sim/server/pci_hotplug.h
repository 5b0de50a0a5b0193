// pci_hotplug.h - the PCI "remove" and "rescan" files of the fake sysfs.
//
// Writing "1" to sys/bus/pci/devices/<bdf>/remove takes the function's
// directory out of the tree (kept aside under run/qlxsim/removed); writing
// "1" to sys/bus/pci/rescan brings every removed function back, bound as
// before. Open device descriptors stay usable, as the model has no notion
// of hot removal. The files are watched with inotify, so the change follows
// the writer's close within milliseconds (not synchronously as in the
// kernel). The "new_id" file is left as written.
#ifndef QLX_SIM_SERVER_PCI_HOTPLUG_H
#define QLX_SIM_SERVER_PCI_HOTPLUG_H

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qlx::sim {

class PciHotplug {
 public:
  PciHotplug(std::string root, std::vector<std::string> bdfs);
  ~PciHotplug();
  bool Start();
  void Stop();

 private:
  void run();
  void handle(int wd);

  std::string root_;
  std::vector<std::string> bdfs_;
  int fd_ = -1;
  int rescan_wd_ = -1;
  std::map<int, std::string> remove_wd_;  // watch -> bdf
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qlx::sim

#endif
