// The queue rules of the compression drivers: a command that leaves the
// ring index at 0 bumps the queue's lap counter once; an engine that does
// not finish ends the call after the watchdog with -110 and the queue's
// buffer is used again only after the device has passed the command.
#include <string>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "support/ccp_copy.h"
#include "tests/sim/zip/zip_support.h"

namespace {

using namespace qlx::ziptest;

// Moves |q|'s ring index to |target| with single pass-through descriptors
// (memory -> the queue's LSB slot), run in batches.
bool AdvanceRing(ccp_cmd_queue *q, uint32_t target) {
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot < 0 ? 0 : q->lsb_pt_slot) * 32u;
  while (q->ring_idx != target) {
    for (int i = 0; i < 512 && q->ring_idx != target; ++i) {
      ccp_passthru_param p = {q->usr_va, lsb, 0, 0, 32, 1};
      q->ccp->actions->passthru(&p, q, 0, 0);
    }
    ccp_crypto_run(q);
    if (ccp_check_queue_busy_simple(q) != 0) return false;
  }
  return true;
}

TEST(ZipQueueRules, CommandAtTheRingsLastSlotBumpsTheLapOnce) {
  InZipMachine([](SimMachine &) {
    int vqs[CCP_MAX_VQ];
    const int n = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
    ASSERT_GE(n, 2);
    // Hold every queue; prepare the first, give only it back.
    std::vector<ccp_cmd_queue *> held;
    for (int i = 0; i < n; ++i) {
      ccp_cmd_queue *q = ccp_get_specific_queue(vqs[i], 0);
      ASSERT_NE(q, nullptr);
      held.push_back(q);
    }
    ccp_cmd_queue *q = held[0];
    ASSERT_TRUE(AdvanceRing(q, CCP_RING_ENTRIES - 1));
    ccp_put_queue(q);
    const int vq = q->vq_idx;
    const uint32_t lap0 = ccp_vq_lap_read(vq);
    const std::vector<uint8_t> data = Text(5000);
    std::vector<uint8_t> out(6000);
    size_t outlen = out.size();
    ASSERT_EQ(qlx_ccp_deflate_compress_high_reliability(nullptr, data.data(), data.size(), out.data(), &outlen), 0);
    EXPECT_EQ(q->ring_idx, 0u) << "the driver ran on the prepared queue";
    EXPECT_EQ(ccp_vq_lap_read(vq), lap0 + 1);
    QLX_INFLATE_CTX ictx{0};
    std::vector<uint8_t> back(6000);
    size_t backlen = back.size();
    ASSERT_EQ(qlx_ccp_inflate_uncompress_normal(&ictx, 2, out.data() + 6, outlen - 6, back.data(), &backlen), 0);
    back.resize(backlen);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ccp_vq_lap_read(vq), lap0 + 1) << "once";
    for (size_t i = 1; i < held.size(); ++i) ccp_put_queue(held[i]);
  });
}

TEST(ZipQueueRules, EngineThatDoesNotFinishEndsTheCall) {
  InZipMachine([](SimMachine &m) {
    const std::vector<uint8_t> plain = Text(30000), z = ZDeflate(plain);
    for (int q = 0; q < 5; ++q) ASSERT_EQ(m.Ctl("ccp 0 stall " + std::to_string(q)), 0);
    QLX_INFLATE_CTX ctx{0};
    std::vector<uint8_t> out(plain.size());
    size_t outlen = out.size();
    const std::string log = LogOf([&] {
      EXPECT_EQ(qlx_ccp_inflate_uncompress_normal(&ctx, 2, z.data(), z.size(), out.data(), &outlen), -110);
    });
    EXPECT_EQ(outlen, 0u);
    EXPECT_NE(log.find("engine did not finish"), std::string::npos) << log;
    for (int q = 0; q < 5; ++q) ASSERT_EQ(m.Ctl("ccp 0 unstall " + std::to_string(q)), 0);
    // The device runs the stalled command; then every call works again.
    outlen = out.size();
    ASSERT_EQ(qlx_ccp_inflate_uncompress_normal(&ctx, 2, z.data(), z.size(), out.data(), &outlen), 0);
    EXPECT_EQ(outlen, plain.size());
    EXPECT_TRUE(out == plain);
  });
}

}  // namespace
