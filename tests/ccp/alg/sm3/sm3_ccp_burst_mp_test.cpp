// labels: sim;mp
// Two processes each run SM3 and SM3-HMAC batches (800 streams fed over
// three calls, so 80 groups a call) beside synchronous SM3 streams (slot
// mode for short runs, queue mode for long ones) on the same vqs of a
// mediated-device machine: every digest and MAC checks with OpenSSL, and
// afterwards no queue lock word and no vq DMA slot is left taken.
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <vector>

#include "ccp/alg/sm3/sm3_burst.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/mp_tally.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/hash_machines.h"
#include "tests/sim/ccp_sim_checks.h"

namespace {

using namespace qlx::test::hash;
using qlx::test::SimMachine;
using qlx::test::Tally;

constexpr int kProcs = 2, kBatch = 800, kRounds = 2, kSyncThreads = 2, kSyncOps = 12;

std::vector<uint8_t> Hmac(const std::vector<uint8_t> &key, const uint8_t *p, size_t n) {
  std::vector<uint8_t> out(32);
  size_t len = 0;
  char md[] = "SM3";
  OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md, 0), OSSL_PARAM_construct_end()};
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  if (EVP_MAC_init(c, key.data(), key.size(), ps) != 1 || EVP_MAC_update(c, p, n) != 1 ||
      EVP_MAC_final(c, out.data(), &len, 32) != 1)
    out.clear();
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

// Streams of 0..299 bytes in three requests (first, middle, final), every
// other one keyed.
void BatchWorker(Tally *t) {
  std::vector<std::vector<uint8_t>> msg(kBatch), key(kBatch), md(kBatch, std::vector<uint8_t>(32));
  std::vector<sm3_burst_req> r(kBatch);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      msg[i] = Random(static_cast<size_t>((i * 37 + round) % 300));
      key[i] = i % 2 ? Random(1 + static_cast<size_t>(i % 64)) : std::vector<uint8_t>();
      r[i] = sm3_burst_req{};
      r[i].key = i % 2 ? key[i].data() : nullptr;
      r[i].key_len = key[i].size();
      r[i].md = md[i].data();
    }
    for (int step = 0; step < 3; ++step) {
      for (int i = 0; i < kBatch; ++i) {
        const size_t third = msg[i].size() / 3, from = third * static_cast<size_t>(step);
        const size_t n = step == 2 ? msg[i].size() - from : third;
        r[i].first = step == 0;
        r[i].final = step == 2;
        r[i].data = n ? msg[i].data() + from : nullptr;
        r[i].len = static_cast<uint32_t>(n);
      }
      if (qlx_ccp_sm3_hmac_digest_burst(r.data(), kBatch) != 0) t->bad++;
    }
    for (int i = 0; i < kBatch; ++i) {
      const std::vector<uint8_t> want =
          i % 2 ? Hmac(key[i], msg[i].data(), msg[i].size()) : Digest(EVP_sm3(), msg[i].data(), msg[i].size());
      if (md[i] == want) t->ok++;
      else t->bad++;
    }
  }
}

// Synchronous SM3 streams on the same vqs: short (slot mode) and long.
void SyncWorker(Tally *t, int seed) {
  for (int i = 0; i < kSyncOps; ++i) {
    const std::vector<uint8_t> msg = Random((i + seed) % 2 ? 100 : 300000);
    QLX_SM3_DIGEST_CTX ctx = {};
    std::vector<uint8_t> md(32);
    if (qlx_ccp_sm3_digest_init(&ctx) == 0 && qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()) == 0 &&
        qlx_ccp_sm3_digest_final(&ctx, md.data()) == 0 && md == Digest(EVP_sm3(), msg.data(), msg.size()))
      t->ok++;
    else
      t->bad++;
    if (qlx_ccp_sm3_digest_cleanup(&ctx) != 0) t->bad++;
  }
}

TEST(Sm3CcpBurstProcesses, BatchesBesideSynchronousStreams) {
  SimMachine m(qlx::test::MdevMachine(6));
  // Thread 0 of each child runs the batches, the others the streams.
  qlx::test::SharedTallies res(kProcs, 1 + kSyncThreads);
  ASSERT_TRUE(res.mapped());
  const std::vector<int> rcs = qlx::test::RunThreadedChildren(
      res, [](int t, Tally *tally) { t == 0 ? BatchWorker(tally) : SyncWorker(tally, t); }, 480000);
  qlx::test::ExpectTallies(rcs, res, [](int t) { return t == 0 ? kRounds * kBatch : kSyncOps; });
  qlx::test::ExpectQueuesAndSlotsFree();
}

}  // namespace
