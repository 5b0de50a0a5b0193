/*
 * Turns the JSON text of a simulated machine into a MachineCfg, lays that machine out as plain
 * files and links under a root directory, and keeps the hugepage counters there in step with the
 * page files present. ParseMachine comes first and does the checking; BuildTrees trusts its ranges
 * and names and turns them directly into paths. BuildTrees writes starting counters and then runs
 * SyncHugepages, which can be run again whenever page files or counters have changed. The counter
 * files are themselves the state: programs may write nr_hugepages, and the next sync reads it
 * back, caps it and recomputes the free counts.
 */
#include "sim/server/machine.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <algorithm>
#include <map>
#include <set>

namespace qlx::sim {
namespace {

namespace fs = std::filesystem;

// Numbers are read either as JSON numbers or as text ("0x1d94"). A number
// that is not a whole number in the target's range (negative, fractional,
// too large for it, not finite, or text that does not parse) refuses the
// whole description: the first such key is kept as the error.
class NumReader {
 public:
  // Read: true with *out set when |key| holds a good number; false when it
  // is absent (nothing noted) or bad (noted).
  bool Read(const cJSON *obj, const char *key, uint64_t max, uint64_t *out) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (v == nullptr) return false;
    uint64_t got = 0;
    bool good = false;
    if (cJSON_IsNumber(v)) {
      const double d = v->valuedouble;
      // 2^64 is exact as a double; anything from there on does not fit.
      good = std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d;
      if (good) got = static_cast<uint64_t>(d);
    } else if (cJSON_IsString(v)) {
      // Base 0 lets the text choose its base: "0x1d94" reads as 7572, "010" as 8. The whole string
      // must be consumed, so "12kB" is refused, and errno catches values past 64 bits. A leading
      // minus needs its own test because strtoull turns "-1" into 2^64-1 without reporting an
      // error.
      const char *t = v->valuestring;
      char *end = nullptr;
      errno = 0;
      got = std::strtoull(t, &end, 0);
      good = errno == 0 && end != t && *end == '\0' && t[0] != '-';
    }
    // A key that is present but of another type, null included, arrives here with good still false
    // and is refused; only an absent key counts as not given.
    if (!good || got > max) {
      Bad(key, max);
      return false;
    }
    *out = got;
    return true;
  }

  // Takes the upper limit from the target type, so an int field accepts 0 to 2147483647 and the
  // cast cannot change the value. On an absent or bad key *out keeps what it held, which is how
  // the defaults of the configuration structs survive.
  template <typename T>
  void To(const cJSON *obj, const char *key, T *out) {
    uint64_t v;
    if (Read(obj, key, static_cast<uint64_t>(std::numeric_limits<T>::max()), &v)) *out = static_cast<T>(v);
  }

  // Failed: true (with |err| set) once a bad number was seen.
  bool Failed(std::string *err) const {
    if (error_.empty()) return false;
    *err = error_;
    return true;
  }

 private:
  // Later bad numbers do not replace the first message. Parsing carries on after a bad number, so
  // callers have to ask Failed before they rely on what was read.
  void Bad(const char *key, uint64_t max) {
    if (error_.empty())
      error_ = std::string(key) + " must be a whole number from 0 to " + std::to_string(max);
  }
  std::string error_;
};

// Unlike numbers, a value of the wrong type is ignored here and in text(): the field keeps its
// default and no error is raised.
void boolean(const cJSON *obj, const char *key, bool *out) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (cJSON_IsBool(v)) *out = cJSON_IsTrue(v);
}

void text(const cJSON *obj, const char *key, std::string *out) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (cJSON_IsString(v)) *out = v->valuestring;
}

// write_file replaces |p| whole (a reader sees the old or the new text).
bool write_file(const fs::path &p, const std::string &content) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  // The temporary file sits beside its target because a rename replaces a file in one step only
  // within one filesystem. The inner block closes the stream first, so buffered text has been
  // handed over before the new name appears. The result is a new inode: a descriptor opened
  // earlier still shows the old text.
  fs::path tmp = p;
  tmp += ".qlxsim-new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

// Creating a symlink fails if the name exists, so an earlier link is removed first; remove takes
// the link itself, not what it points to. The target is stored as given, which means a relative
// one is resolved from the directory holding the link.
bool link_to(const fs::path &link, const fs::path &target) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::remove(link, ec);
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

// The width counts digits after the 0x and pads with zeros: hex(0x12, 4) gives "0x0012" and a
// newline, the form sysfs uses for ids.
std::string hex(uint64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llx\n", width, static_cast<unsigned long long>(v));
  return b;
}

// Accepted names become single path components under the root and parts of line-based files, hence
// no slash, no newline and neither "." nor "..".
bool valid_name(const std::string &s) {
  if (s.empty() || s.size() > 63 || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\0' || c == '\n') return false;
  return true;
}

}  // namespace

constexpr uint64_t kMaxPageKb = 16ull * 1024 * 1024;  // 16 GiB pages
constexpr uint64_t kMaxPages = 1ull << 32;

// Sections are read in a fixed order because later checks use earlier results: cpu sets the guest
// flag that guest_phys_offset needs, and psp must be known before device addresses are compared.
// On failure *cfg may already be partly filled, so the caller should discard it. The cJSON tree is
// freed on return; strings are copied out of it.
bool ParseMachine(const std::string &json, MachineCfg *cfg, std::string *err) {
  std::unique_ptr<cJSON, void (*)(cJSON *)> doc(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!doc || !cJSON_IsObject(doc.get())) {
    *err = "machine.json is not a JSON object";
    return false;
  }
  const cJSON *root = doc.get();
  NumReader nums;
  if (const cJSON *cpu = cJSON_GetObjectItemCaseSensitive(root, "cpu")) {
    boolean(cpu, "hypervisor", &cfg->guest);
    if (const cJSON *names = cJSON_GetObjectItemCaseSensitive(cpu, "model_names")) {
      if (!cJSON_IsArray(names)) {
        *err = "cpu.model_names must be an array of strings";
        return false;
      }
      // A given list replaces the default names, and an empty array leaves none. Newlines are
      // refused because each name becomes one line of proc/cpuinfo.
      cfg->model_names.clear();
      const cJSON *n = nullptr;
      cJSON_ArrayForEach(n, names) {
        if (!cJSON_IsString(n) || std::strchr(n->valuestring, '\n') != nullptr) {
          *err = "cpu.model_names must be an array of one-line strings";
          return false;
        }
        cfg->model_names.emplace_back(n->valuestring);
      }
    }
  }
  if (const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, "vfio")) {
    boolean(v, "present", &cfg->vfio);
    boolean(v, "noiommu", &cfg->noiommu);
  }
  if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, "module")) {
    boolean(m, "present", &cfg->module);
    boolean(m, "mig", &cfg->module_mig);
    nums.To(m, "mig_first_index", &cfg->mig_first_index);
    text(m, "version", &cfg->module_version);
    nums.To(m, "sme_mask", &cfg->sme_mask);
  }
  if (const cJSON *h = cJSON_GetObjectItemCaseSensitive(root, "hugepages")) {
    // One pool (an object) or several (an array).
    std::vector<const cJSON *> pools;
    if (cJSON_IsArray(h)) {
      const cJSON *e = nullptr;
      cJSON_ArrayForEach(e, h) pools.push_back(e);
    } else {
      pools.push_back(h);
    }
    // Once the key is present the default pools are gone, so an empty array describes a machine
    // without hugepages.
    cfg->hugepages.clear();
    for (const cJSON *e : pools) {
      HugeCfg hc;
      nums.To(e, "size_kb", &hc.size_kb);
      nums.To(e, "total", &hc.total);
      // Checked before the range tests, so that a malformed number is reported under its own key
      // and not as a pool with a default size.
      if (nums.Failed(err)) return false;
      // Page counts are kept in bytes too (size_kb * 1024, total * page).
      if (hc.size_kb > kMaxPageKb || hc.total > kMaxPages) {
        *err = "hugepages: size_kb up to " + std::to_string(kMaxPageKb) + " and total up to " +
               std::to_string(kMaxPages) + " wanted";
        return false;
      }
      // The default directory follows the page size: 1048576 kB (1 GiB) and larger go to
      // /mnt/huge_1GB, smaller sizes to /mnt/huge. An explicit dir overrides it. The directory is
      // later joined below the root, and a ".." in it could lead outside.
      hc.dir = hc.size_kb >= 1048576 ? "/mnt/huge_1GB" : "/mnt/huge";
      text(e, "dir", &hc.dir);
      if (hc.size_kb == 0 || hc.dir.empty() || hc.dir[0] != '/' || hc.dir.find("..") != std::string::npos) {
        *err = "hugepages: size_kb > 0 and an absolute dir without .. wanted";
        return false;
      }
      cfg->hugepages.push_back(hc);
    }
  }
  if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(root, "psp")) {
    PspCfg &pc = cfg->psp;
    // The mere presence of the psp object turns it on; "present": false inside it turns it off
    // again while keeping the other settings.
    pc.present = true;
    boolean(p, "present", &pc.present);
    nums.To(p, "fw_build", &pc.fw_build);
    boolean(p, "offset_mode", &pc.offset_mode);
    boolean(p, "nodes", &pc.nodes);
    boolean(p, "sev", &pc.sev);
    boolean(p, "sme", &pc.sme);
    boolean(p, "null_fw", &pc.null_fw);
    boolean(p, "cert", &pc.cert);
    text(p, "ikek", &pc.ikek);
    text(p, "chip_id", &pc.chip_id);
    // Two digits make one byte, so an odd count is refused. An empty string passes, which allows
    // chip_id to be left out; ikek is either empty or exactly 16 bytes.
    auto hex_ok = [](const std::string &h, size_t max_bytes) {
      if (h.size() % 2 != 0 || h.size() > 2 * max_bytes) return false;
      for (char c : h)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      return true;
    };
    if (!(pc.ikek.empty() || (pc.ikek.size() == 32 && hex_ok(pc.ikek, 16))) || !hex_ok(pc.chip_id, 64)) {
      *err = "psp: ikek must be 32 hex digits and chip_id at most 128";
      return false;
    }
  }
  nums.To(root, "guest_phys_offset", &cfg->guest_phys_offset);
  if (cfg->guest_phys_offset % 4096 != 0 || (cfg->guest_phys_offset != 0 && !cfg->guest)) {
    *err = "guest_phys_offset must be a multiple of 4096, on a guest (cpu.hypervisor)";
    return false;
  }
  text(root, "cmdline", &cfg->cmdline);
  if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "topology")) {
    const cJSON *nodes = cJSON_GetObjectItemCaseSensitive(t, "nodes");
    // Only the number of entries matters, their contents are not looked at. An empty or missing
    // array keeps the default node count.
    if (cJSON_IsArray(nodes) && cJSON_GetArraySize(nodes) > 0) cfg->numa_nodes = cJSON_GetArraySize(nodes);
    if (cfg->numa_nodes > 64) {
      *err = "topology: at most 64 nodes";
      return false;
    }
  }
  if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, "hugepage_node_max")) {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, m) {
      if (!cJSON_IsNumber(e) || e->valuedouble < 0 || e->valuedouble > static_cast<double>(kMaxPages)) {
        *err = "hugepage_node_max: page counts wanted";
        return false;
      }
      // The position in the array is the node number. Nodes past the end of the list have no
      // maximum.
      cfg->hugepage_node_max.push_back(static_cast<uint64_t>(e->valuedouble));
    }
  }
  if (const cJSON *r = cJSON_GetObjectItemCaseSensitive(root, "reserved")) {
    nums.To(r, "start", &cfg->reserved_start);
    nums.To(r, "size", &cfg->reserved_size);
    // The range checks below would otherwise judge a default value and hide the message about the
    // malformed number. The 2^40 floor leaves room for page files: starting at 4 GiB with 1 GiB
    // each, 1020 of them fit beneath it.
    if (nums.Failed(err)) return false;
    // Page files take physical addresses from 4 GiB on, 1 GiB each.
    if (cfg->reserved_size == 0 || cfg->reserved_start % 4096 != 0 || cfg->reserved_size % 4096 != 0 ||
        cfg->reserved_start < (1ULL << 40) + cfg->guest_phys_offset || cfg->reserved_size > (1ULL << 36)) {
      *err = "reserved: start from 2^40 (host-physical) and a size up to 64 GiB, both 4 KiB multiples, wanted";
      return false;
    }
  }
  uint64_t spin = 0;
  // Read is used directly because the limit, one second in microseconds, is tighter than that of
  // the field's type.
  if (nums.Read(root, "executor_spin_us", 1000000, &spin)) cfg->executor_spin_us = static_cast<uint32_t>(spin);
  if (nums.Failed(err)) return false;
  const cJSON *devs = cJSON_GetObjectItemCaseSensitive(root, "devices");
  const cJSON *d = nullptr;
  // Holds device addresses and mdev uuids together, since both name files in the same directory
  // (see VfioDeviceFile) and would collide there.
  std::set<std::string> names;
  cJSON_ArrayForEach(d, devs) {
    DevCfg dev;
    text(d, "bdf", &dev.bdf);
    // Applies on a guest as well, although BuildTrees creates no PSP functions there.
    for (const PspFunction &f : kPspFunctions)
      if (cfg->psp.present && dev.bdf == f.bdf) {
        *err = "device " + dev.bdf + " takes the address of a PSP function";
        return false;
      }
    nums.To(d, "vendor", &dev.vendor);
    nums.To(d, "device", &dev.device);
    nums.To(d, "subsystem_vendor", &dev.subsystem_vendor);
    nums.To(d, "subsystem_device", &dev.subsystem_device);
    nums.To(d, "class", &dev.cls);
    text(d, "driver", &dev.driver);
    nums.To(d, "numa_node", &dev.numa_node);
    nums.To(d, "version", &dev.version);
    nums.To(d, "iommu_group", &dev.group);
    nums.To(d, "ccp_node", &dev.ccp_node);
    boolean(d, "user_mode", &dev.ccp_user_mode);
    if (nums.Failed(err)) return false;
    if (!valid_name(dev.bdf) || !names.insert(dev.bdf).second) {
      *err = "device needs a unique bdf: " + dev.bdf;
      return false;
    }
    if (dev.version != 5 && dev.version != 6) {
      *err = "device version must be 5 or 6";
      return false;
    }
    // The group number names the iommu_groups directory and the node under dev/vfio, so a device
    // on this driver cannot do without one. In the same way ccp_node below becomes the number in
    // dev/ccpN.
    if (dev.driver == "vfio-pci" && dev.group < 0) {
      *err = "vfio-pci device " + dev.bdf + " needs an iommu_group";
      return false;
    }
    if (dev.driver == "ccp" && (dev.ccp_node < 0 || dev.ccp_node > 47)) {
      *err = "ccp device " + dev.bdf + " needs ccp_node 0..47";
      return false;
    }
    const cJSON *m = nullptr;
    int next_idx = 0;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(d, "mdevs")) {
      MdevCfg md;
      text(m, "uuid", &md.uuid);
      nums.To(m, "iommu_group", &md.group);
      // The running index counts entries, not the values given: with "idx" 7 on the first mdev and
      // none on the second, they get 7 and 1. The default is set before the key is read so that an
      // explicit value wins.
      md.idx = next_idx++;
      nums.To(m, "idx", &md.idx);
      nums.To(m, "use", &md.use);
      if (nums.Failed(err)) return false;
      if (!valid_name(md.uuid) || md.group < 0 || !names.insert(md.uuid).second) {
        *err = "mdev needs a unique uuid and an iommu_group";
        return false;
      }
      dev.mdevs.push_back(md);
    }
    // The order of the array is kept, because BuildTrees derives a device's index, and from it the
    // BAR address, from its position.
    cfg->devices.push_back(dev);
  }
  return !nums.Failed(err);
}

namespace {

// A missing file and one that does not begin with a number both give |dflt|.
uint64_t ReadCount(const fs::path &p, uint64_t dflt) {
  std::ifstream f(p);
  unsigned long long v;
  return (f >> v) ? v : dflt;
}

// Relative on purpose: joining an absolute path to an fs::path drops the left side, and with it
// the root. The same reason is behind the substr(1) calls on configured directories.
std::string NodePool(int n) {
  return "sys/bus/node/devices/node" + std::to_string(n) + "/hugepages/hugepages-2048kB/";
}

// The 2 MiB pool by NUMA node: each node's nr_hugepages (capped by the
// machine's maximum), page files attributed to nodes in the order they
// appear (a new file goes to the first node with a page to spare, as the
// kernel takes a free page where there is one), free counts per node.
// Returns the pool's total, the sum of the nodes'.
uint64_t SyncNodePools(const fs::path &root, const MachineCfg &cfg, const HugeCfg &h, uint64_t nr, uint64_t *used) {
  const int nodes = cfg.numa_nodes;
  // Without node directories the pool is not split. |nr| goes back unchanged and *used keeps the
  // caller's own count.
  if (!fs::exists(root / NodePool(0))) return nr;
  const size_t nn = static_cast<size_t>(nodes);
  std::vector<uint64_t> nrs(nn), in_use(nn, 0);
  for (size_t n = 0; n < nn; ++n) nrs[n] = ReadCount(root / (NodePool(static_cast<int>(n)) + "nr_hugepages"), 0);
  // The values as read are kept so that only node files whose number really changes are rewritten.
  const std::vector<uint64_t> read = nrs;
  // A program that wrote the pool's total (not a node's) changes node 0 by
  // the difference, as the last total written here tells.
  static std::map<std::string, uint64_t> last_total;  // by root; under SyncHugepages' lock
  // Example with nodes of 512 and 512 and a last total of 1024: a program writes 1536 to the pool
  // file, the difference is +512 and node 0 becomes 1024. If it writes 256, the difference of -768
  // exceeds node 0, which stops at 0, and node 1 keeps its 512. A program that changes a node file
  // leaves |nr| equal to the last total, so no difference is applied. On the first call for a root
  // there is no last total, and the nodes' own numbers decide.
  auto last = last_total.find(root.string());
  if (last != last_total.end() && nr != last->second) {
    const int64_t delta = static_cast<int64_t>(nr) - static_cast<int64_t>(last->second);
    nrs[0] = delta < 0 && static_cast<uint64_t>(-delta) > nrs[0] ? 0 : nrs[0] + static_cast<uint64_t>(delta);
  }
  uint64_t total = 0;
  for (size_t n = 0; n < nn; ++n) {
    uint64_t v = nrs[n];
    // The cap comes after the difference, so growth asked for through the pool file is limited
    // too. With 1024 wanted on node 0 and a maximum of 768, its file is set back to 768 and the
    // total shrinks to match.
    if (n < cfg.hugepage_node_max.size() && v > cfg.hugepage_node_max[n]) v = cfg.hugepage_node_max[n];
    nrs[n] = v;
    total += v;
    if (v != read[n]) write_file(root / (NodePool(static_cast<int>(n)) + "nr_hugepages"), std::to_string(v) + "\n");
  }
  // Page files by node: known ones where they were, new ones (by name) on
  // the first node with pages to spare; a file of several pages counts
  // them all.
  std::map<std::string, int> known;
  {
    std::ifstream f(root / std::string(kHugepageNodesFile).substr(1));
    std::string path;
    int node;
    // An entry naming a node outside the present count is dropped, since it would index past the
    // per-node vectors; its file is then placed afresh.
    while (f >> path >> node)
      if (node >= 0 && node < nodes) known[path] = node;
  }
  const uint64_t page = h.size_kb * 1024;
  // Built only from files found in the directory, so deleted page files fall out of the saved list
  // and give their pages back.
  std::map<std::string, int> now;
  std::vector<std::pair<std::string, uint64_t>> fresh;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(root / h.dir.substr(1), ec)) {
    std::error_code fe;
    if (!e.is_regular_file(fe)) continue;
    const uint64_t sz = e.file_size(fe);
    if (fe) continue;
    // Rounds up: with 2 MiB pages a 3 MiB file takes 2 pages and an empty file takes none.
    const uint64_t pages = (sz + page - 1) / page;
    const std::string sys = h.dir + "/" + e.path().filename().string();
    auto k = known.find(sys);
    if (k != known.end()) {
      now[sys] = k->second;
      in_use[static_cast<size_t>(k->second)] += pages;
    } else {
      fresh.emplace_back(sys, pages);
    }
  }
  // Directory order is unspecified; sorting by name makes the placement repeatable. New files wait
  // until all known ones are counted, as only then is it clear which nodes have pages to spare.
  std::sort(fresh.begin(), fresh.end());
  for (const auto &[sys, pages] : fresh) {
    // If every node is full the file goes to node 0. A file is never split: one spare page is
    // enough for a node to receive a file of several pages, which can push its use above its
    // count.
    size_t node = 0;
    for (size_t n = 0; n < nn; ++n)
      if (in_use[n] < nrs[n]) {
        node = n;
        break;
      }
    now[sys] = static_cast<int>(node);
    in_use[node] += pages;
  }
  std::string list;
  for (const auto &[path, node] : now) list += path + " " + std::to_string(node) + "\n";
  write_file(root / std::string(kHugepageNodesFile).substr(1), list);
  *used = 0;
  for (size_t n = 0; n < nn; ++n) {
    const uint64_t a = nrs[n], u = in_use[n];
    *used += u;
    // Use above the node's count shows as 0 free instead of wrapping around to a huge number.
    const std::string want = std::to_string(a > u ? a - u : 0) + "\n";
    std::ifstream cur(root / (NodePool(static_cast<int>(n)) + "free_hugepages"));
    std::string have((std::istreambuf_iterator<char>(cur)), std::istreambuf_iterator<char>());
    if (have != want) write_file(root / (NodePool(static_cast<int>(n)) + "free_hugepages"), want);
  }
  // Writes the total back when caps or node changes made it differ from what the pool file says.
  // Recording the same total afterwards keeps the next sync from taking this write for a program's
  // request.
  if (total != nr)
    write_file(root / ("sys/kernel/mm/hugepages/hugepages-" + std::to_string(h.size_kb) + "kB/nr_hugepages"),
               std::to_string(total) + "\n");
  last_total[root.string()] = total;
  return total;
}

}  // namespace

void SyncHugepages(const std::string &root_s, const MachineCfg &cfg) {
  static std::mutex mu;  // one writer of the counter files at a time
  // Held for the whole pass. It also guards the static map of last totals inside SyncNodePools.
  std::lock_guard<std::mutex> lk(mu);
  fs::path root(root_s);
  std::error_code ec;
  std::string meminfo = "MemTotal:       16384000 kB\nMemFree:        12000000 kB\n";
  bool first = true;
  for (const HugeCfg &h : cfg.hugepages) {
    std::string hp = "sys/kernel/mm/hugepages/hugepages-" + std::to_string(h.size_kb) + "kB/";
    // The configured total stands in when the pool's file is missing or holds no number; otherwise
    // what a program wrote there wins.
    uint64_t nr = h.total;
    {
      std::ifstream f(root / (hp + "nr_hugepages"));
      unsigned long long v;
      if (f >> v) nr = v;
    }
    const uint64_t page = h.size_kb * 1024;
    uint64_t used = 0;
    for (const auto &e : fs::directory_iterator(root / h.dir.substr(1), ec)) {
      std::error_code fe;
      if (!e.is_regular_file(fe)) continue;
      uint64_t sz = e.file_size(fe);
      if (!fe) used += (sz + page - 1) / page;
    }
    // Has to come before the free count: it may lower or raise |nr| to the sum of the nodes and
    // replaces |used| with their total.
    if (h.size_kb == 2048) nr = SyncNodePools(root, cfg, h, nr, &used);
    // With 1024 pages and 3 in use, 1021 are free; when more pages are in use than the pool has,
    // the result is 0.
    uint64_t free = nr > used ? nr - used : 0;
    std::string want = std::to_string(free) + "\n";
    std::ifstream cur(root / (hp + "free_hugepages"));
    std::string have((std::istreambuf_iterator<char>(cur)), std::istreambuf_iterator<char>());
    if (have != want) write_file(root / (hp + "free_hugepages"), want);
    // The meminfo text has room for one page size, so only the first configured pool is reported
    // there; its position in the description therefore matters.
    if (first) {
      char b[512];
      std::snprintf(b, sizeof b,
                    "HugePages_Total: %6llu\nHugePages_Free:  %6llu\nHugePages_Rsvd:       0\n"
                    "HugePages_Surp:       0\nHugepagesize:    %6llu kB\n",
                    static_cast<unsigned long long>(nr), static_cast<unsigned long long>(free),
                    static_cast<unsigned long long>(h.size_kb));
      meminfo += b;
      first = false;
    }
  }
  std::ifstream cur(root / "proc/meminfo");
  std::string have((std::istreambuf_iterator<char>(cur)), std::istreambuf_iterator<char>());
  // Like the other counters, the file is left alone when its text is already right, which avoids
  // replacing its inode for nothing.
  if (have != meminfo) write_file(root / "proc/meminfo", meminfo);
}

// A path as seen inside the machine, with a leading slash; BuildTrees strips that slash to place
// the file under the root.
std::string VfioDeviceFile(const std::string &name) { return "/run/qlxsim/vfio-dev/" + name; }

bool BuildTrees(const std::string &root_s, const MachineCfg &cfg, std::string *err) {
  fs::path root(root_s);
  std::error_code ec;
  for (const char *d : {"etc", "var/log/qlx", "var/run", "run/qlxsim/vfio-dev", "dev/shm", "dev/vfio",
                        "sys/bus/pci/devices", "sys/bus/pci/drivers/vfio-pci", "sys/bus/mdev/devices",
                        "sys/kernel/iommu_groups", "sys/module/vfio/parameters", "proc"})
    fs::create_directories(root / d, ec);
  for (const HugeCfg &h : cfg.hugepages) fs::create_directories(root / h.dir.substr(1), ec);
  // Results are gathered with &=, which still evaluates its right side, so one failed write does
  // not stop the others and a single error is reported at the end.
  bool ok = true;
  ok &= write_file(root / "sys/module/vfio/parameters/enable_unsafe_noiommu_mode",
                   cfg.noiommu ? "Y\n" : "N\n");
  ok &= write_file(root / "sys/bus/pci/rescan", "");
  ok &= write_file(root / "sys/bus/pci/drivers/vfio-pci/new_id", "");
  ok &= write_file(root / "sys/bus/pci/drivers/vfio-pci/bind", "");
  ok &= write_file(root / "sys/bus/pci/drivers/vfio-pci/unbind", "");
  // Hugepages.
  std::string mounts = "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
                       "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n";
  for (const HugeCfg &h : cfg.hugepages) {
    std::string hp = "sys/kernel/mm/hugepages/hugepages-" + std::to_string(h.size_kb) + "kB/";
    ok &= write_file(root / (hp + "nr_hugepages"), std::to_string(h.total) + "\n");
    // Starts with every page free; SyncHugepages further down subtracts page files that are
    // already in the directory.
    ok &= write_file(root / (hp + "free_hugepages"), std::to_string(h.total) + "\n");
    ok &= write_file(root / (hp + "resv_hugepages"), "0\n");
    ok &= write_file(root / (hp + "surplus_hugepages"), "0\n");
    // The mount option wants the short form: 2048 kB becomes 2M and 1048576 kB becomes 1G.
    std::string ps = h.size_kb >= 1048576 ? std::to_string(h.size_kb / 1048576) + "G"
                                          : std::to_string(h.size_kb / 1024) + "M";
    mounts += "hugetlbfs " + h.dir + " hugetlbfs rw,relatime,pagesize=" + ps + " 0 0\n";
  }
  ok &= write_file(root / "proc/mounts", mounts);
  for (const HugeCfg &h : cfg.hugepages) {
    if (h.size_kb != 2048) continue;
    for (int n = 0; n < cfg.numa_nodes; ++n) {
      fs::create_directories(root / NodePool(n), ec);
      // All pages begin on node 0, so the nodes add up to the pool's total. These files must exist
      // before SyncHugepages runs: it takes the total from their sum, and skips the split if node
      // 0 has no directory.
      ok &= write_file(root / (NodePool(n) + "nr_hugepages"), std::to_string(n == 0 ? h.total : 0) + "\n");
      ok &= write_file(root / (NodePool(n) + "free_hugepages"), std::to_string(n == 0 ? h.total : 0) + "\n");
    }
  }
  fs::create_directories(root / "run/qlxsim", ec);
  SyncHugepages(root_s, cfg);
  ok &= write_file(root / "proc/cmdline", cfg.cmdline + "\n");
  std::string cpuinfo;
  for (size_t i = 0; i < cfg.model_names.size(); ++i)
    cpuinfo += "processor\t: " + std::to_string(i) + "\nvendor_id\t: QlxSimulated\nmodel name\t: " +
               cfg.model_names[i] + "\nflags\t\t: fpu sse2 rdrand\n\n";
  ok &= write_file(root / "proc/cpuinfo", cpuinfo);
  std::string iomem = "00000000-00000fff : Reserved\n00100000-bfffffff : System RAM\n";
  // Device nodes: plain files, one shared file per node.
  if (cfg.vfio) ok &= write_file(root / "dev/vfio/vfio", "");
  if (cfg.module) {
    ok &= write_file(root / "dev/qlx_share", "");
    ok &= write_file(root / "dev/ccp_share", "");
    ok &= write_file(root / "dev/qlx_noiommu", "");
    if (cfg.module_mig) ok &= write_file(root / "dev/qlx_mig", "");
  }
  // Several functions can share an IOMMU group, while a group has one node under dev/vfio; the set
  // lets only the first of them create it.
  std::set<int> groups;
  int index = 0;
  for (const DevCfg &d : cfg.devices) {
    fs::path dir = root / "sys/bus/pci/devices" / d.bdf;
    ok &= write_file(dir / "vendor", hex(d.vendor, 4));
    ok &= write_file(dir / "device", hex(d.device, 4));
    ok &= write_file(dir / "subsystem_vendor", hex(d.subsystem_vendor, 4));
    ok &= write_file(dir / "subsystem_device", hex(d.subsystem_device, 4));
    ok &= write_file(dir / "class", hex(d.cls, 6));
    ok &= write_file(dir / "numa_node", std::to_string(d.numa_node) + "\n");
    ok &= write_file(dir / "remove", "");
    ok &= write_file(dir / "driver_override", "\n");
    // resource: BAR 2 (memory, 64-bit) at a per-device physical address.
    std::string res;
    // One MiB per device: index 2 gets 0xf0200000 to 0xf02fffff. The last address is inclusive,
    // both in the resource file and in proc/iomem.
    uint64_t bar = 0xf0000000ULL + static_cast<uint64_t>(index) * 0x100000ULL;
    // The position of a line is its BAR number, so the unused BARs need their lines of zeros to
    // keep BAR 2 on the third line.
    for (int i = 0; i < 6; ++i) {
      char line[96];
      if (i == 2)
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                      static_cast<unsigned long long>(bar),
                      static_cast<unsigned long long>(bar + 0xfffff), 0x140204ULL);
      else
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", 0ULL, 0ULL, 0ULL);
      res += line;
    }
    ok &= write_file(dir / "resource", res);
    char io[96];
    std::snprintf(io, sizeof io, "  %08llx-%08llx : %s\n", static_cast<unsigned long long>(bar),
                  static_cast<unsigned long long>(bar + 0xfffff), d.bdf.c_str());
    iomem += io;
    if (d.driver != "none") {
      std::string drv = d.driver == "ccp" ? "ccp" : d.driver;
      fs::create_directories(root / "sys/bus/pci/drivers" / drv, ec);
      // Links are relative so that they stay inside the tree wherever the root is. From the
      // device's own directory four steps up lead to sys.
      ok &= link_to(dir / "driver", fs::path("../../../../bus/pci/drivers") / drv);
      // The driver's directory lists its functions, as the kernel's does.
      ok &= link_to(root / "sys/bus/pci/drivers" / drv / d.bdf, fs::path("../../devices") / d.bdf);
    }
    if (d.driver == "vfio-pci") {
      // Linked both ways: the device points to its group, and the group's devices directory points
      // back to the device.
      ok &= link_to(dir / "iommu_group", fs::path("../../../../kernel/iommu_groups") / std::to_string(d.group));
      fs::path g = root / "sys/kernel/iommu_groups" / std::to_string(d.group) / "devices";
      fs::create_directories(g, ec);
      ok &= link_to(g / d.bdf, fs::path("../../../../bus/pci/devices") / d.bdf);
      std::string node = cfg.noiommu ? "noiommu-" + std::to_string(d.group) : std::to_string(d.group);
      if (groups.insert(d.group).second) ok &= write_file(root / "dev/vfio" / node, "");
      ok &= write_file(root / VfioDeviceFile(d.bdf).substr(1), "");
    }
    if (d.driver == "ccp") ok &= write_file(root / ("dev/ccp" + std::to_string(d.ccp_node)), "");
    for (const MdevCfg &m : d.mdevs) {
      fs::path md = root / "sys/bus/mdev/devices" / m.uuid;
      fs::create_directories(md / "vendor", ec);
      // Holds the parent's position in the device list; its bus address goes into vendor/address.
      ok &= write_file(md / "vendor/id", std::to_string(index) + "\n");
      ok &= write_file(md / "vendor/idx", std::to_string(m.idx) + "\n");
      ok &= write_file(md / "vendor/use", std::to_string(m.use) + "\n");
      ok &= write_file(md / "vendor/address", d.bdf + "\n");
      fs::create_directories(root / "sys/bus/mdev/drivers/qlx_mdev", ec);
      ok &= link_to(md / "driver", "../../../../bus/mdev/drivers/qlx_mdev");
      ok &= link_to(md / "iommu_group", fs::path("../../../../kernel/iommu_groups") / std::to_string(m.group));
      fs::create_directories(root / "sys/kernel/iommu_groups" / std::to_string(m.group) / "devices", ec);
      if (groups.insert(m.group).second) ok &= write_file(root / "dev/vfio" / std::to_string(m.group), "");
      ok &= write_file(root / VfioDeviceFile(m.uuid).substr(1), "");
    }
    ++index;
  }
  if (cfg.reserved_size != 0) {
    char io[96];
    // The end is inclusive: a start of 0x10000000000 with 1 GiB ends at 0x1003fffffff.
    std::snprintf(io, sizeof io, "%llx-%llx : Reserved\n", static_cast<unsigned long long>(cfg.reserved_start),
                  static_cast<unsigned long long>(cfg.reserved_start + cfg.reserved_size - 1));
    iomem += io;
    // /dev/mem: a sparse file whose offsets are physical addresses.
    ok &= write_file(root / "dev/mem", "");
    std::error_code se;
    // Extends the empty file to the end of the range, over 1 TiB in apparent length, without using
    // disk blocks until something is written. The filesystem under the root must allow files of
    // that length.
    fs::resize_file(root / "dev/mem", cfg.reserved_start + cfg.reserved_size, se);
    ok &= !se;
  }
  if (cfg.psp.present && !cfg.guest) {
    // The PSP functions (a guest sees none: it reaches the PSP by hypercall): ids, enable (0 until a program writes 1), BAR 2 a
    // 1 MiB memory resource, and resource2 (the master's is the live BAR,
    // served by the server; the others read as zeros).
    for (int i = 0; i < 4; ++i) {
      const PspFunction &f = kPspFunctions[i];
      fs::path dir = root / "sys/bus/pci/devices" / f.bdf;
      ok &= write_file(dir / "vendor", hex(QLX_PCI_VENDOR_ID, 4));
      ok &= write_file(dir / "device", hex(f.device, 4));
      ok &= write_file(dir / "class", hex(0x108000, 6));
      ok &= write_file(dir / "numa_node", "0\n");
      ok &= write_file(dir / "enable", "0\n");
      // Spaced 1 MiB apart like the device BARs, from a base of their own: function 1 gets
      // 0xfe500000.
      const uint64_t bar = 0xfe400000ULL + static_cast<uint64_t>(i) * 0x100000ULL;
      std::string res;
      for (int r = 0; r < 6; ++r) {
        char line[96];
        const bool b2 = r == 2;
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                      static_cast<unsigned long long>(b2 ? bar : 0), static_cast<unsigned long long>(b2 ? bar + 0xfffff : 0),
                      static_cast<unsigned long long>(b2 ? 0x40200 : 0));
        res += line;
      }
      ok &= write_file(dir / "resource", res);
      if (i != kPspMaster) {
        // Truncating before the resize discards bytes from an earlier run, so the full 1 MiB reads
        // as zeros.
        std::ofstream z(dir / "resource2", std::ios::binary | std::ios::trunc);
        z.close();
        std::error_code rc;
        fs::resize_file(dir / "resource2", 0x100000, rc);
        ok &= !rc;
      }
      char io[96];
      std::snprintf(io, sizeof io, "  %08llx-%08llx : %s\n", static_cast<unsigned long long>(bar),
                    static_cast<unsigned long long>(bar + 0xfffff), f.bdf);
      iomem += io;
    }
    if (cfg.psp.nodes) {
      ok &= write_file(root / "dev/vaqel_psp_config", "");
      ok &= write_file(root / "dev/vaqel_psp_resource2", "");
    }
    if (cfg.psp.sev) ok &= write_file(root / "dev/sev", "");
  }
  // Written last because the devices, the reserved range and the PSP functions have each added
  // lines to the text.
  ok &= write_file(root / "proc/iomem", iomem);
  if (!ok) *err = "cannot write the machine's trees under " + root_s;
  return ok;
}

}  // namespace qlx::sim
