// sm2_device_fixture.h - the frame the co-processor SM2 driver tests share:
// a machine with one device behind the kernel ccp driver, the library up,
// one SM2 context, and a teardown that also takes down the thread's
// asynchronous pool when a test used one; Drive() runs the scheduler and
// the dequeue until a request came back. Also: a context holding a fresh
// OpenSSL key pair (the multi-process tests' workers make their own).
#ifndef QLX_TESTS_SIM_SM2_DEVICE_FIXTURE_H
#define QLX_TESTS_SIM_SM2_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/async/ccp_async.h"
#include "qlx_ccp.h"
#include "support/sim_machine.h"
#include "tests/ccp/async_sched_support.h"
#include "tests/sim/ccp_sim_checks.h"
#include "tests/sim/sm2_ossl.h"

namespace qlx::test {

// One device of |version| behind the kernel ccp driver (queue mode).
inline std::string OneKernelCcpDevice(int version) {
  return std::string(R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": )") +
         std::to_string(version) + R"(, "device": "0x14b9"}]})";
}

// *ctx zeroed, then holding a fresh OpenSSL key pair (also left in d and
// pub), then initialised: qlx_ccp_sm2_akcipher_init's result.
inline int InitWithNewKey(QLX_SM2_AKCIPHER_CTX *ctx, uint8_t d[32], uint8_t pub[64]) {
  sm2test::OsslKeyPair(d, pub);
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->d_key, d, 32);
  std::memcpy(ctx->e_key, pub, 64);
  return qlx_ccp_sm2_akcipher_init(ctx);
}

template <class Param>
class Sm2DeviceTest : public ::testing::TestWithParam<Param> {
 protected:
  // The machine, in the legacy descriptor form unless |key_info|, and the
  // library started; ctx_ zeroed (the test fills and initialises it).
  void StartMachine(int version, bool key_info) {
    m_ = std::make_unique<SimMachine>(OneKernelCcpDevice(version));
    if (!key_info) LegacyDescriptorForm(*m_);
    ASSERT_EQ(qlx_ccp_init(0), 0);
    std::memset(&ctx_, 0, sizeof ctx_);
  }
  void TearDown() override {
    ctx_.task_pause = 0;
    if (ctx_.ccp_ctx != nullptr) {
      EXPECT_EQ(qlx_ccp_sm2_akcipher_cleanup(&ctx_), 0);
    }
    if (ccp_get_thread_async_buffer() != nullptr) {
      ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
      ccp_set_thread_async_buffer(nullptr);
      ccp_set_thread_idx(-1);
    }
    qlx_ccp_destroy();
    m_.reset();
  }
  // Runs the scheduler and the dequeue until a request came back from the
  // device (a bound against hangs only).
  void Drive() {
    for (int i = 0; i < 2000000; ++i) {
      (void)ccp_enqueue_prepared_async_ctx(async::OnVq);
      if (async::Collect([](ccp_async_ctx *) {}) > 0) return;
    }
    FAIL() << "request never came back";
  }

  std::unique_ptr<SimMachine> m_;
  QLX_SM2_AKCIPHER_CTX ctx_;
};

}  // namespace qlx::test

#endif
