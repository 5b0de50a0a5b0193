// aes_sim.h - a started library on a simulated co-processor for the AES
// driver tests, and readers of what the simulator saw.
//
// AesSimTest<P>: a machine with one co-processor function of the version
// VersionOf(param) (5 or 6), qlx_ccp_init in SetUp, qlx_ccp_destroy and the
// machine's removal in TearDown (also when the test failed).
#ifndef QLX_TESTS_CCP_ALG_AES_AES_SIM_H
#define QLX_TESTS_CCP_ALG_AES_AES_SIM_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ccp/alg/aes/ccp_aes.h"
#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "qlx_ccp_aes.h"
#include "support/aes_ref.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"

namespace qlx::test::aes {

inline std::string OneDevice(int version) {
  return R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
         std::to_string(version) + "}]}";
}

// One executed descriptor of the simulator's trace.
struct TraceDesc {
  uint32_t eng = 0, fn = 0, len = 0, lsb = 0;
  uint64_t src = 0, dst = 0, key = 0;
  bool init = false, eom = false;
};

// The last |n| descriptors the device ran, oldest first.
inline std::vector<TraceDesc> DescTrace(const SimMachine &m, int n = 100) {
  std::string reply;
  std::vector<TraceDesc> out;
  if (m.Ctl("ccp 0 trace desc " + std::to_string(n), &reply) != 0) return out;
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    TraceDesc d;
    unsigned long long src = 0, dst = 0, key = 0;
    const char *p = std::strstr(line.c_str(), "eng=");
    if (p == nullptr ||
        std::sscanf(p, "eng=%u fn=0x%x len=%u src=0x%llx/%*u dst=0x%llx/%*u key=0x%llx/%*u lsb=%u", &d.eng, &d.fn,
                    &d.len, &src, &dst, &key, &d.lsb) != 7)
      continue;
    d.src = src;
    d.dst = dst;
    d.key = key;
    d.init = line.find(" init") != std::string::npos;
    d.eom = line.find(" eom") != std::string::npos;
    out.push_back(d);
  }
  return out;
}

inline void ClearTrace(const SimMachine &m) { (void)m.Ctl("ccp 0 trace clear"); }

// Every present queue record of the process.
inline std::vector<ccp_cmd_queue *> Queues() {
  std::vector<ccp_cmd_queue *> qs;
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq)
    if (ccp_cmd_queue *q = ccp_vq_queue(vq)) qs.push_back(q);
  return qs;
}

// The staging size of the queues (all alike), 0 without queues.
inline uint64_t StagingSize() {
  const auto qs = Queues();
  return qs.empty() ? 0 : qs[0]->usr_half_size;
}

// Capacity of the data area for a key of |key_len| bytes.
inline uint64_t Capacity(uint32_t key_len) { return StagingSize() - key_len - 96; }

// True when no queue's lock word names an owner (1: given back after a
// time-out, re-program before use).
inline bool AllQueuesFree() {
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq)
    if (ccp_vq_queue(vq) != nullptr && ccp_get_state(vq) > 1) return false;
  return true;
}

// Shrinks every queue's staging area to |size| bytes for the scope.
struct SmallStaging {
  explicit SmallStaging(uint64_t size) {
    for (ccp_cmd_queue *q : Queues()) {
      saved.push_back(q->usr_half_size);
      q->usr_half_size = size;
    }
  }
  ~SmallStaging() {
    size_t i = 0;
    for (ccp_cmd_queue *q : Queues()) q->usr_half_size = saved[i++];
  }
  std::vector<uint64_t> saved;
};

inline __aes_ccp_cipher_ctx *Drv(QLX_AES_CIPHER_CTX *c) { return static_cast<__aes_ccp_cipher_ctx *>(c->ccp_ctx); }

// A caller context set up for |alg|; cleaned up at scope end.
struct Ctx {
  QLX_AES_CIPHER_CTX c{};
  Ctx() = default;
  Ctx(const Bytes &key, qlx_crypto_cipher_aes_algorithm alg, bool enc) { rc = Init(key, alg, enc); }
  int Init(const Bytes &key, qlx_crypto_cipher_aes_algorithm alg, bool enc) {
    return qlx_ccp_aes_cipher_init(&c, key.data(), static_cast<int>(key.size()), alg, enc ? 1 : 0);
  }
  // What the AES-GCM interface does before an operation: IV pointer, AAD
  // copy, init 1, rem 0.
  void GcmOperation(const uint8_t *iv12, const Bytes &aad) {
    __aes_ccp_cipher_ctx *d = Drv(&c);
    std::free(d->aad);
    d->aad = nullptr;
    d->aad_len = aad.size();
    if (!aad.empty()) {
      d->aad = static_cast<uint8_t *>(std::malloc(aad.size()));
      std::memcpy(d->aad, aad.data(), aad.size());
    }
    d->gcm_iv = const_cast<uint8_t *>(iv12);
    d->init = 1;
    d->rem = 0;
  }
  ~Ctx() {
    if (c.ccp_ctx != nullptr) (void)qlx_ccp_aes_cipher_cleanup(&c);
  }
  int rc = 0;
};

class AesSimTest : public ::testing::TestWithParam<int> {
 protected:
  static int Version(int param) { return param % 2 == 0 ? 5 : 6; }
  void SetUp() override {
    machine_ = std::make_unique<SimMachine>(OneDevice(Version(GetParam())));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ASSERT_GT(StagingSize(), 4096u);
  }
  void TearDown() override {
    qlx_ccp_destroy();
    machine_.reset();
  }
  const SimMachine &m() const { return *machine_; }
  uint64_t Doorbells() const { return SimCcpCounter(m(), 0, "doorbells"); }
  std::unique_ptr<SimMachine> machine_;
};

inline std::string VersionName(const ::testing::TestParamInfo<int> &i) {
  return i.param % 2 == 0 ? "v5" : "v6";
}

}  // namespace qlx::test::aes

#endif
