// zip_support.h - what the compression driver tests share: machines with
// compression engines (or without), a started library in a child process,
// zlib as the oracle, the model's descriptor trace and captured log lines.
#ifndef QLX_TESTS_SIM_ZIP_ZIP_SUPPORT_H
#define QLX_TESTS_SIM_ZIP_ZIP_SUPPORT_H

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ccp/ccp_dev.h"
#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "qlx_zip.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace qlx::ziptest {

using qlx::test::SimMachine;

// The smallest DMA size: about 205 KiB per queue half, so pieces and
// drains show with inputs of a few hundred KiB.
constexpr uint64_t kSmallDma = 2u << 20;

// Bare metal, one co-processor function of |version| behind the kernel
// ccp driver (device 0 of the model).
inline std::string ZipMachineJson(int version = 6) {
  return R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 0, "version": )" +
         std::to_string(version) + R"(, "device": "0x14b9"}]})";
}

// Runs |body| in a child with a started library on a fresh machine.
inline void InZipMachine(const std::function<void(SimMachine &)> &body, int version = 6,
                         uint64_t dma = kSmallDma, int timeout_ms = 240000) {
  const std::string json = ZipMachineJson(version);
  EXPECT_EQ(qlx::test::RunInChild(
                [&]() -> std::string {
                  SimMachine m(json);
                  if (qlx_ccp_init(dma) != 0) return "qlx_ccp_init failed";
                  body(m);
                  qlx_ccp_destroy();
                  return ::testing::Test::HasFailure() ? "failed (see the lines above)" : "";
                },
                timeout_ms),
            "");
}

inline std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  if (n) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

inline std::vector<uint8_t> Text(size_t n) {
  static const char kWords[] = "lorem ipsum dolor sit amet, consectetur adipiscing elit; sed do eiusmod ";
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(kWords[(i * 5 + i / 77) % (sizeof kWords - 1)]);
  return b;
}

// The synchronous DMA half of the queues (all queues of one device share
// the size).
inline size_t SyncBufSize() {
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) return 0;
  const size_t n = static_cast<size_t>(q->usr_half_size);
  ccp_put_queue(q);
  return n;
}

// zlib raw inflate of a whole stream; false unless it ends exactly at the
// end of |in|.
inline bool ZInflate(const uint8_t *in, size_t len, size_t cap, std::vector<uint8_t> *out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(cap + 1, 0);
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(len);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&z, Z_FINISH);
  out->resize(z.total_out);
  const bool whole = z.avail_in == 0;
  inflateEnd(&z);
  return rc == Z_STREAM_END && whole;
}

inline std::vector<uint8_t> ZDeflate(const std::vector<uint8_t> &in, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 16);
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One descriptor of the model's trace.
struct TraceDesc {
  unsigned engine = 0, function = 0, length = 0;
  bool init = false, eom = false;
};

// The descriptors of |engine| since the last ClearTrace (oldest first).
inline std::vector<TraceDesc> Trace(const SimMachine &m, unsigned engine) {
  std::string reply;
  std::vector<TraceDesc> v;
  if (m.Ctl("ccp 0 trace desc 4000", &reply) != 0) return v;
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    TraceDesc d;
    const size_t e = line.find("eng="), f = line.find("fn="), l = line.find("len=");
    if (e == std::string::npos || f == std::string::npos || l == std::string::npos) continue;
    d.engine = static_cast<unsigned>(std::strtoul(line.c_str() + e + 4, nullptr, 10));
    d.function = static_cast<unsigned>(std::strtoul(line.c_str() + f + 3, nullptr, 16));
    d.length = static_cast<unsigned>(std::strtoul(line.c_str() + l + 4, nullptr, 10));
    d.init = line.find(" init") != std::string::npos;
    d.eom = line.find(" eom") != std::string::npos;
    if (d.engine == engine) v.push_back(d);
  }
  return v;
}

inline void ClearTrace(const SimMachine &m) { EXPECT_EQ(m.Ctl("ccp 0 trace clear"), 0); }

// Standard error of one call (the log site's console half).
template <typename Fn>
std::string LogOf(Fn fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace qlx::ziptest

#endif
