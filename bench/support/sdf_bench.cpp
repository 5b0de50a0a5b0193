/*
 * Prepares an SDF session for a benchmark: the configuration file is written first, then device
 * and session are opened, each step running only if the one before succeeded.
 */
#include "bench/support/sdf_bench.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qlx_sdf.h"

namespace qlx::bench {

bool WriteSdfConfig() {
  const char *root = std::getenv("QLX_SIM_ROOT");
  if (root == nullptr) return false;
  const std::string dir = std::string(root) + "/etc";
  // The result is ignored because the directory may exist already; if it is really missing,
  // opening the file fails instead.
  mkdir(dir.c_str(), 0755);
  std::ofstream f(dir + "/qlx_config", std::ios::trunc);
  f << R"({"filekey_index": 1, "filekey_auth": "file-key-pass", "balance_policy": "cis", "optimize_nc": "on"})";
  return static_cast<bool>(f);
}

bool OpenSdfSession(const char *prog, void **dev, void **session) {
  *dev = nullptr;
  *session = nullptr;
  if (WriteSdfConfig() && SDF_OpenDevice(dev) == SDR_OK) {
    if (SDF_OpenSession(*dev, session) == SDR_OK) return true;
    SDF_CloseDevice(*dev);
    *dev = nullptr;
  }
  std::fprintf(stderr, "%s: cannot open an SDF session on the simulated machine\n", prog);
  return false;
}

}  // namespace qlx::bench
