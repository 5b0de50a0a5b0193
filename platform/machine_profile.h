/* machine_profile.h - the simulated machine's CPU and topology description.
 *
 * With QLX_SIM_ROOT set, <root>/machine.json describes the machine. This
 * module reads its "cpu" and "topology" sections once per process:
 *
 *   "cpu": {
 *     "hypervisor": true,          guest (CPUID.1:ECX[31]) or bare metal
 *     "family": 24, "model": 4,    reported family/model (display values)
 *     "stepping": 1,
 *     "maker_sm3": false,          the maker's SM3 instructions
 *     "maker_sm4": false,          the maker's SM4 instructions
 *     "maker_ulv": false,          the maker's key-management instructions
 *                                  (self-test C4 E3 F9 8E, SM4 block 8C/8D)
 *     "ulv_zf": false,             flags the self-test instruction reports
 *     "ulv_cf": false,             (zero flag, carry flag)
 *     "maker_leaf_only": false,    the maker's leaf reports maker_sm3/sm4
 *                                  but the instructions trap (another
 *                                  maker's CPU answering the leaf): the
 *                                  emulator is not loaded
 *     "mask": ["avx512f", ...],    host features reported absent
 *     "rdrand": true,              RDRAND present
 *     "sme": true                  memory encryption in CPUID 0x8000001F
 *                                  (absent: the host's answer)
 *   },
 *   "topology": {
 *     "cpus": 8,                   online CPUs 0..cpus-1
 *     "nodes": ["0-3", "4-7"],     CPUs of each NUMA node
 *     "distance": [[10,32],[32,10]],
 *     "l3": ["0-3", "4-7"],        CPUs sharing each L3 cache
 *     "packages": ["0-7"],         CPUs of each package
 *     "node_mem_mb": [1024, 0]     memory of each node (default 1024 MiB)
 *   }
 *
 * Missing keys take the host's values (features, RDRAND) or a one-node
 * topology of the host's online CPUs. Feature names for "mask": sse2 ssse3
 * sse41 aesni pclmul avx avx2 bmi1 bmi2 adx rdrand avx512f avx512bw
 * avx512dq avx512vl gfni vpclmulqdq vaes. */
#ifndef QLX_PLATFORM_MACHINE_PROFILE_H
#define QLX_PLATFORM_MACHINE_PROFILE_H

#include <cstdint>
#include <vector>

namespace qlx::plat {

inline constexpr int kMaxSimCpus = 1024;

struct MachineProfile {
  bool hypervisor = false;
  bool hypervisor_set = false;
  int family = -1;  // -1: host value
  int model = -1;
  int stepping = -1;
  bool maker_sm3 = false;
  bool maker_sm4 = false;
  bool maker_leaf_only = false;
  bool maker_ulv = false;
  bool ulv_zf = false;
  bool ulv_cf = false;
  bool rdrand = true;
  bool sme = false;
  bool sme_set = false;
  uint64_t feature_mask = 0;  // bits of qlx_cpu_feature reported absent
  int cpus = 0;               // 0: host topology
  std::vector<std::vector<int>> nodes;
  std::vector<std::vector<int>> distance;
  std::vector<std::vector<int>> l3;
  std::vector<std::vector<int>> packages;
  std::vector<int> node_mem_mb;  // "node_mem_mb": MiB per node (missing: 1024)
};

// Profile returns the simulated machine's profile, or nullptr on the real
// machine. Parsed once per process; a missing or malformed file gives the
// defaults above (and one line on standard error). Thread-safe.
const MachineProfile *Profile();

// ResetProfileForTest forgets the cached profile (and the sim root), so a
// test can point QLX_SIM_ROOT at another machine in the same process.
void ResetProfileForTest();
// ProfileGeneration: grows with each ResetProfileForTest, so answers
// derived from the profile (or from the real processor when there is none)
// can be cached and dropped when a test switches machines.
uint64_t ProfileGeneration();

// ParseCpuList turns "0-3,6,8-9" into {0,1,2,3,6,8,9}; false on bad text.
bool ParseCpuList(const char *text, std::vector<int> *out);

}  // namespace qlx::plat

#endif
