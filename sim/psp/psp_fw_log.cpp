// psp_fw_log.cpp - the log areas the firmware writes into host memory: the
// PMU log (0x303) and the user log (0x80-0x83), and the control lines that
// make the model write records and text or bend the headers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp {
namespace {

constexpr uint32_t kUserArea = 0x40000;
constexpr uint32_t kPmuMax = 0x200000;
constexpr uint32_t kRecord = 16;

// U32: the next word as a number (decimal, 0x hex or 0 octal).
bool U32(std::istringstream &in, uint32_t *v) {
  std::string s;
  if (!(in >> s) || s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || x > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

}  // namespace

uint16_t PspDevice::PmuLog(const Cmd &c) {
  uint8_t b[0x1C];
  if (!Phys(c.pa, b, sizeof b, false)) return kStAddr;
  PeriState &p = *peri_;
  std::lock_guard<std::mutex> g(p.mu);
  const uint32_t op = Get<uint32_t>(b, 0x14);
  if (op == 0) {
    const uint64_t at = Get<uint64_t>(b, 8);
    const uint32_t size = Get<uint32_t>(b, 0x10);
    if (size < 2 * kRecord || size > kPmuMax) return kStSize;
    uint8_t last = 0;
    if (!Phys(at + size - 1, &last, 1, false)) return kStAddr;
    // Header: write 0, read 0, records from 16, wrap at the capacity.
    uint8_t h[16] = {};
    Put<uint32_t>(h, 8, kRecord);
    Put<uint32_t>(h, 12, (size - kRecord) / kRecord);
    if (!Phys(at, h, sizeof h, true)) return kStAddr;
    p.pmu_area = at;
    p.pmu_size = size;
    p.pmu_arg = Get<uint32_t>(b, 0x18);
    p.pmu_written = 0;
    return kStOk;
  }
  if (op != 1) return kStSize;
  Put<uint32_t>(b, 0, p.pmu_written);
  Put<uint32_t>(b, 4, p.pmu_arg);
  p.pmu_area = 0;
  return Phys(c.pa, b, 8, true) ? kStOk : kStAddr;
}

uint16_t PspDevice::UserLog(const Cmd &c) {
  uint8_t b[12];
  if (!Phys(c.pa, b, sizeof b, false)) return kStAddr;
  PeriState &p = *peri_;
  std::lock_guard<std::mutex> g(p.mu);
  switch (c.id) {
    case kCmdLogRegister: {
      const uint64_t at = Get<uint64_t>(b, 0);
      if (Get<uint32_t>(b, 8) != kUserArea) return kStSize;
      uint8_t h[8];
      if (!Phys(at + kUserArea - 1, h, 1, false) || !Phys(at, h, 8, false)) return kStAddr;
      // Split mode (bit 0 of byte 4, the library's): the model's part
      // count goes into bits 1-8 of the u16 at 4; every write offset 0.
      const bool split = h[4] & 1;
      const uint32_t n = split ? (p.user_parts == 0 ? 1 : p.user_parts) : 1;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t zero = 0;
        if (!Phys(at + i * (kUserArea / n), &zero, 4, true)) return kStAddr;
      }
      if (split) {
        uint16_t w = static_cast<uint16_t>((p.user_parts & 0xFF) << 1 | 1);
        if (!Phys(at + 4, &w, 2, true)) return kStAddr;
      }
      p.user_area = at;
      p.user_streams.assign(256, 0);
      return kStOk;
    }
    case kCmdLogUnregister:
      p.user_area = 0;
      return kStOk;
    case kCmdLogSetLevel:
      p.user_level = Get<uint32_t>(b, 0);
      return kStOk;
    default:  // kCmdLogGetLevel
      Put<uint32_t>(b, 0, p.user_level);
      return Phys(c.pa, b, 4, true) ? kStOk : kStAddr;
  }
}

int PspDevice::LogControl(std::istringstream &in, std::string *reply) {
  std::string which, what;
  in >> which >> what;
  PeriState &p = *peri_;
  std::lock_guard<std::mutex> g(p.mu);
  if (which == "pmu") {
    if (p.pmu_area == 0) return -ENOENT;
    uint32_t h[4];
    if (!Phys(p.pmu_area, h, sizeof h, false)) return -EIO;
    if (what == "show") {
      std::ostringstream o;
      o << h[0] << " " << h[1] << " " << h[2] << " " << h[3] << "\n";
      *reply = o.str();
      return 0;
    }
    if (what == "header") {
      // Raw header words: write, read, record offset, wrap (corrupt ones too).
      uint32_t v[4];
      if (!U32(in, &v[0]) || !U32(in, &v[1]) || !U32(in, &v[2]) || !U32(in, &v[3])) return -EINVAL;
      return Phys(p.pmu_area, v, sizeof v, true) ? 0 : -EIO;
    }
    if (what == "write") {
      // N records at the write index (the wrap index stands for slot 0):
      // u32 sequence, s32 its negation, u64 sequence << 32 | 0xabcd.
      uint32_t n = 0;
      if (!U32(in, &n) || n > (1u << 24)) return -EINVAL;
      const uint32_t cap = (p.pmu_size - h[2]) / kRecord;
      if (h[2] < kRecord || h[2] > p.pmu_size || h[3] == 0 || h[3] > cap || h[0] > h[3]) return -EINVAL;
      uint32_t w = h[0];
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t slot = w == h[3] ? 0 : w;
        uint8_t rec[kRecord];
        const uint32_t seq = p.pmu_written++;
        Put<uint32_t>(rec, 0, seq);
        Put<int32_t>(rec, 4, -static_cast<int32_t>(seq & 0x7FFFFFFF));
        Put<uint64_t>(rec, 8, uint64_t{seq} << 32 | 0xABCD);
        if (!Phys(p.pmu_area + h[2] + uint64_t{slot} * kRecord, rec, sizeof rec, true)) return -EIO;
        w = slot + 1;
      }
      return Phys(p.pmu_area, &w, 4, true) ? 0 : -EIO;
    }
    return -EINVAL;
  }
  if (which != "user") return -EINVAL;
  if (what == "parts") {
    // The part count the firmware announces (0-255; live when registered).
    uint32_t n = 0;
    if (!U32(in, &n) || n > 255) return -EINVAL;
    p.user_parts = n;
    if (p.user_area == 0) return 0;
    uint16_t w = 0;
    if (!Phys(p.user_area + 4, &w, 2, false)) return -EIO;
    w = static_cast<uint16_t>((w & 1) | n << 1);
    return Phys(p.user_area + 4, &w, 2, true) ? 0 : -EIO;
  }
  if (p.user_area == 0) return -ENOENT;
  uint8_t h[8];
  if (!Phys(p.user_area, h, 8, false)) return -EIO;
  const uint32_t raw = (Get<uint16_t>(h, 4) >> 1) & 0xFF;
  const uint32_t n = (h[4] & 1) ? (raw == 0 ? 1 : raw) : 1;
  const uint32_t part_size = kUserArea / n, cap = part_size - 8;
  uint32_t part = 0, v = 0;
  if (!U32(in, &part) || !U32(in, &v) || part >= n) return -EINVAL;
  const uint64_t base = p.user_area + uint64_t{part} * part_size;
  if (what == "woff") return Phys(base, &v, 4, true) ? 0 : -EIO;  // raw, corrupt ones too
  if (what != "write" || v > cap) return -EINVAL;
  // v bytes at the part's write offset, wrapping at its capacity; byte k
  // of a part's stream is (part * 31 + k) & 0xFF.
  uint32_t w = 0;
  if (!Phys(base, &w, 4, false) || w >= cap) return -EINVAL;
  std::vector<uint8_t> data(v);
  for (uint32_t i = 0; i < v; ++i) data[i] = static_cast<uint8_t>(part * 31 + p.user_streams[part]++);
  const uint32_t first = std::min(v, cap - w);
  if (!Phys(base + 8 + w, data.data(), first, true) || !Phys(base + 8, data.data() + first, v - first, true))
    return -EIO;
  w = (w + v) % cap;
  return Phys(base, &w, 4, true) ? 0 : -EIO;
}

}  // namespace qlx::sim::psp
