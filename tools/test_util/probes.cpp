// The accelerator probes, the asynchronous-mode decision, the algorithm-id
// translations, the engine's algorithm question and the SM2 key-context
// shim.
#include "tools/test_util/accel.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/path.h"
#include "tools/test_util/harness_log.h"
#include "tools/test_util/testutil.h"

namespace {

// Bounds the probe to the nodes /dev/ccp0 to /dev/ccp47.
constexpr int kMaxCcpNodes = 48;

}  // namespace

// A directory listing normally starts with "." and "..", so a third entry means that at least one
// device is present. Counting stops there, as the exact number does not matter. A path that cannot
// be mapped or opened counts as no device.
extern "C" bool _is_qlx_mdev_mode(void) {
  char path[4096];
  if (qlx_plat_path("/sys/bus/mdev/devices/", path, sizeof path) != 0) return false;
  DIR *dir = opendir(path);
  if (dir == nullptr) return false;
  int entries = 0;
  while (entries < 3 && readdir(dir) != nullptr) ++entries;
  closedir(dir);
  return entries >= 3;
}

// Missing nodes are skipped, so gaps in the numbering do no harm. The first node that exists but
// cannot be opened or queried settles the answer as false, while one in another mode lets the
// search go on.
extern "C" bool _is_ccp_dev_user_space_mode(void) {
  for (int i = 0; i < kMaxCcpNodes; ++i) {
    char node[4096], real[4096];
    snprintf(node, sizeof node, "/dev/ccp%d", i);
    struct stat st;
    if (qlx_plat_path(node, real, sizeof real) != 0 || stat(real, &st) != 0) continue;
    const int fd = qlx_plat_dev_open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    int mode = _KERNEL_SPACE_USED;
    const int rc = qlx_plat_dev_ioctl(fd, QLX_CCP_MODE_QUERY, &mode);
    qlx_plat_dev_close(fd);
    if (rc < 0) return false;
    if (mode == _USER_SPACE_USED) return true;
  }
  return false;
}

// The device nodes are opened only when the mdev probe finds nothing.
extern "C" bool _is_async_mode_support(void) { return _is_qlx_mdev_mode() || _is_ccp_dev_user_space_mode(); }

// Only the prefix is compared, so "qlx-1" also selects asynchronous mode. A null or other name
// leaves the decision to the hardware probes.
extern "C" bool _run_async_mode(const char *mode) {
  if (mode != nullptr && strncmp(mode, "qlx", 3) == 0) return true;
  if (mode != nullptr && strncmp(mode, "vfio-pci", 8) == 0) return false;
  return _is_async_mode_support();
}

extern "C" int _qlx_cis_support(int bit) {
  // Keeps the shift below within the 32 bits of the register word.
  if (bit < 0 || bit > 31) return 0;
  uint32_t r[4];
  qlx_plat_cpuid(QLX_CPU_MAKER_LEAF_BASE, 0, r);
  // The base leaf reports the highest leaf of its range. A value below the wanted leaf, or outside
  // the range, means the leaf cannot be asked for, and the feature counts as absent.
  if (r[0] < QLX_CPU_MAKER_LEAF || r[0] > QLX_CPU_MAKER_LEAF_BASE + 0xFFFF) return 0;
  qlx_plat_cpuid(QLX_CPU_MAKER_LEAF, 0, r);
  return (r[3] >> bit) & 1u;
}

extern "C" crypto_alg_type qlx_aes_alg_type(qlx_crypto_cipher_aes_algorithm alg) {
  switch (alg) {
    case QLX_CRYPTO_CIPHER_AES_ECB:
      return CCP_AES_ECB;
    case QLX_CRYPTO_CIPHER_AES_CBC:
      return CCP_AES_CBC;
    case QLX_CRYPTO_CIPHER_AES_GCM:
      return CCP_AES_GCM;
    default:
      HARNESS_LOG(HARNESS_LOG_ERR, "Unkonwn alg %d", static_cast<int>(alg));
      // Marks an unknown algorithm with a value cast from -1; callers have to test for it before
      // using the result.
      return static_cast<crypto_alg_type>(-1);
  }
}

extern "C" crypto_alg_type qlx_sha_alg_type(ccp_sha2_type type) {
  switch (type) {
    case CCP_SHA2_TYPE_256:
      return CCP_SHA2_256;
    case CCP_SHA2_TYPE_512:
      return CCP_SHA2_512;
    default:
      HARNESS_LOG(HARNESS_LOG_ERR, "Unkonwn alg %d", static_cast<int>(type));
      return static_cast<crypto_alg_type>(-1);
  }
}

// The engine is looked up anew on each call and stored in the shared variable e, replacing what
// was there. A result of 0 covers both an engine that cannot be found and a query that fails.
extern "C" int check_crypto_alg_support(crypto_alg_type alg) {
  ENGINE_load_builtin_engines();
  e = ENGINE_by_id(engine_id);
  if (e == nullptr) {
    harness_check_failed(__func__, __LINE__, "e != NULL");
    HARNESS_LOG(HARNESS_LOG_ERR, "Loading engine error!");
    return 0;
  }
  // The final 0 makes the command mandatory: an engine that does not know it gives a failure
  // instead of a silent success.
  const int ret = ENGINE_ctrl_cmd(e, "find_algo_in_qlx", static_cast<long>(alg), nullptr, nullptr, 0);
  ENGINE_free(e);
  return ret;
}

extern "C" EVP_PKEY_CTX *PKEY_CTX_new_id_pkey(EVP_PKEY *pkey, int id, ENGINE *eng) {
  (void)id;
#ifdef QLX_OSSL11
  // The context picks its method by the key's type, so the type has to be settled before the
  // context is created.
  if (qlx_pkey_set_alias_type(pkey, NID_sm2) != 1) return nullptr;
#endif
  return EVP_PKEY_CTX_new(pkey, eng);
}
