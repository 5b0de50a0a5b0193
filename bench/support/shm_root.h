// shm_root.h - a private simulated-machine root for a benchmark program
// that needs only its shared-memory objects: a fresh directory (under
// /dev/shm when writable, else /tmp) with dev/shm inside, QLX_SIM_ROOT
// pointed at it, and the lock-owner table attached; removed again by the
// destructor.
#ifndef QLX_BENCH_SUPPORT_SHM_ROOT_H
#define QLX_BENCH_SUPPORT_SHM_ROOT_H

#include <string>

namespace qlx::bench {

class ShmRoot {
 public:
  // |prog| names the directory ("bench_sdf_pool" -> /dev/shm/bench_sdf_pool.XXXXXX).
  explicit ShmRoot(const char *prog);
  ~ShmRoot();
  ShmRoot(const ShmRoot &) = delete;
  ShmRoot &operator=(const ShmRoot &) = delete;
  bool ok() const { return !root_.empty(); }

 private:
  std::string root_;
};

}  // namespace qlx::bench

#endif
