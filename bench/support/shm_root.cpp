// shm_root.cpp - a benchmark program's private shared-memory root.
#include "bench/support/shm_root.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "foundation/lock_owner.h"

namespace qlx::bench {

ShmRoot::ShmRoot(const char *prog) {
  // /tmp/ is tried only when no directory could be made under /dev/shm/.
  for (const std::string base : {"/dev/shm/", "/tmp/"}) {
    std::string t = base + prog + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
      root_ = buf.data();
      break;
    }
  }
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/dev/shm", ec);
  setenv("QLX_SIM_ROOT", root_.c_str(), 1);
  (void)qlx_device_state_table_init();
}

ShmRoot::~ShmRoot() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

}  // namespace qlx::bench
