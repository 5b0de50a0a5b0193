// Control lines ("qlxsim ctl ..." and the test fixture's calls).
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/server/device_host.h"
#include "sim/server/server.h"

namespace qlx::sim {
namespace {

// Base 0 accepts decimal, "0x" hex and leading-zero octal. The empty string is refused explicitly,
// since strtoull would turn it into 0 without an error.
bool parse_u64(const std::string &s, uint64_t *v) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

}  // namespace

// The first word picks the command; the result is 0 or a negative errno, and an unknown word gives
// -EINVAL.
int Server::control(const std::string &line, std::string *reply) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "ping") {
    *reply = "pong";
    return 0;
  }
  if (cmd == "reboot") return Reboot();
  if (cmd == "stop") {
    Shutdown();
    *reply = "stopping";
    return 0;
  }
  if (cmd == "reset") {
    std::string how;
    in >> how;
    if (how == "einval") reset_clears_ = false;
    else if (how == "clear") reset_clears_ = true;
    else return -EINVAL;
    return 0;
  }
  if (cmd == "dmafault") {
    std::string sub, a, b;
    in >> sub >> a >> b;
    // The list and any_faults_ change under one lock, and the flag is stored after the list so
    // that it matches the contents.
    std::lock_guard<std::mutex> lk(fault_mu_);
    if (sub == "clear") {
      dma_faults_.clear();
      any_faults_.store(false, std::memory_order_release);
      return 0;
    }
    uint64_t start, len;
    // Empty ranges and ranges that wrap past 2^64 are refused. "add 0x1000 0x200" stores the pair
    // 0x1000, 0x1200, the second being one past the last byte.
    if (sub != "add" || !parse_u64(a, &start) || !parse_u64(b, &len) || len == 0 || start + len < start)
      return -EINVAL;
    dma_faults_.emplace_back(start, start + len);
    any_faults_.store(true, std::memory_order_release);
    return 0;
  }
  if (cmd == "ccpnode") {
    std::string sub, n;
    uint64_t v;
    in >> sub >> n;
    // Parsed before the subcommand is looked at, so each form needs a valid number.
    if (!parse_u64(n, &v)) return -EINVAL;
    // A value above 1 falls through to the eagain test, which refuses it: "openfail 2" gives
    // -EINVAL.
    if (sub == "openfail" && v <= 1) {
      ccp_open_fail_ = v == 1;
      return 0;
    }
    if (sub == "queryfail" && v <= 1) {
      ccp_query_fail_ = v == 1;
      return 0;
    }
    if (sub != "eagain" || v > 100000) return -EINVAL;
    ccp_eagain_ = static_cast<int>(v);
    return 0;
  }
  if (cmd == "counters") {
    std::ostringstream o;
    size_t mappings = 0, containers = 0;
    // Open files without a container are skipped; mappings sums the containers' own maps, and the
    // shared one is reported separately.
    for (auto &of : ofds_)
      if (of->container) {
        ++containers;
        mappings += of->container->dma.Count();
      }
    o << "containers " << containers << "\nmappings " << mappings << "\nshared_mappings "
      << shared_iommu_->Count() << "\n";
    for (auto &[k, v] : counters_) o << k << " " << v << "\n";
    *reply = o.str();
    return 0;
  }
  if (cmd == "hugepages") {
    SyncHugepages(root_, cfg_);  // at once, rather than at the next tick
    return 0;
  }
  if (cmd == "irq") {
    std::string dev, q;
    uint64_t d, qi;
    in >> dev >> q;
    // The device index is checked before it is used, and the queue bound keeps the cast to int
    // lossless.
    if (!parse_u64(dev, &d) || d >= devices_.size() || !parse_u64(q, &qi) || qi >= SimDevice::kQueues)
      return -EINVAL;
    devices_[d]->Raise(static_cast<int>(qi));
    return 0;
  }
  if (cmd == "ioctl_delay") {
    std::string ms;
    uint64_t v;
    in >> ms;
    // The delay is in milliseconds, so the limit is ten seconds.
    if (!parse_u64(ms, &v) || v > 10000) return -EINVAL;
    ioctl_delay_ms_.store(static_cast<int>(v), std::memory_order_relaxed);
    return 0;
  }
  if (cmd == "dma") {
    // "dma <dev> read <addr> <len>" -> hex; "dma <dev> write <addr> <hex>":
    // the device's own view of memory, for tests.
    std::string dev, dir, a, b;
    uint64_t d, addr, len;
    in >> dev >> dir >> a >> b;
    if (!parse_u64(dev, &d) || d >= devices_.size() || !parse_u64(a, &addr)) return -EINVAL;
    if (dir == "read") {
      if (!parse_u64(b, &len) || len == 0 || len > 4096) return -EINVAL;
      std::vector<uint8_t> buf(len);
      // The buffer is filled before any digit is added, so a failed read leaves the reply
      // untouched.
      if (!devices_[d]->Read(addr, buf.data(), len)) return -EFAULT;
      static const char kHex[] = "0123456789abcdef";
      for (uint8_t c : buf) {
        reply->push_back(kHex[c >> 4]);
        reply->push_back(kHex[c & 15]);
      }
      return 0;
    }
    if (dir == "write") {
      // 8192 digits are 4096 bytes, the same limit as for a read.
      if (b.empty() || b.size() % 2 != 0 || b.size() > 8192) return -EINVAL;
      std::vector<uint8_t> buf(b.size() / 2);
      for (size_t i = 0; i < buf.size(); ++i) {
        uint64_t v;
        // The prefix forces hex under base 0: "10" becomes "0x10", 16 rather than 10. All pairs
        // are decoded before the device write, so a bad digit writes nothing.
        if (!parse_u64("0x" + b.substr(2 * i, 2), &v)) return -EINVAL;
        buf[i] = static_cast<uint8_t>(v);
      }
      return devices_[d]->Write(addr, buf.data(), buf.size()) ? 0 : -EFAULT;
    }
    return -EINVAL;
  }
  // Passes on everything after the first "psp", including the space that follows it.
  if (cmd == "psp") return psp_control(line.substr(line.find("psp") + 3), reply);
  if (cmd == "ccp") {
    std::string dev;
    uint64_t d;
    in >> dev;
    // A bad device here is -ENODEV, unlike the -EINVAL of irq and dma.
    if (!parse_u64(dev, &d) || d >= devices_.size()) return -ENODEV;
    std::string rest;
    std::getline(in, rest);
    // getline keeps the separating space, so leading spaces are cut: "ccp 0 foo bar" hands "foo
    // bar" to the model. With nothing left the model gets an empty string.
    size_t p = rest.find_first_not_of(' ');
    rest = p == std::string::npos ? "" : rest.substr(p);
    return devices_[d]->model()->Control(rest, reply);
  }
  return -EINVAL;
}

}  // namespace qlx::sim
