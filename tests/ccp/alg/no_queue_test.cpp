// labels: sim
// A driver call that can take no hardware queue at all returns -19
// (logged) instead of touching a queue record: SHA-256 and SM3 update and
// final after qlx_ccp_destroy (in a forked process that started the
// library on its own machine), and SHA-256, SM3, the ECC calls and SM2's
// k*G and l*P while the queue pool has no queue to give.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "azn.h"
#include "ccp/alg/ecc/ecc_ccp.h"
#include "ccp/alg/sha2/sha2_ccp.h"
#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/alg/sm2/sm2_raw.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using qlx::test::SimMachine;
using Bytes = std::vector<uint8_t>;

std::string Machine() { return qlx::test::hash::OneDeviceMachine(qlx::test::hash::Kind::kVfio, 5); }

// One driver call: |setup| makes its context while the library runs (0 on
// success), |call| runs it once no queue can be taken.
struct Case {
  const char *name;
  std::function<int()> setup, call;
};

Bytes g_data(65536, 0x5a);  // more than a context buffers: a device run
uint8_t g_md[64], g_k[32] = {1}, g_out[64];
size_t g_out_len = 0;
QLX_SHA2_DIGEST_CTX g_sha;
QLX_SM3_DIGEST_CTX g_sm3;
ECC_CCP_PKEY_CTX g_ecc;
QLX_SM2_AKCIPHER_CTX g_sm2;

const std::vector<Case> &Hashes() {
  static const std::vector<Case> c = {
      {"sha256 update", [] { return qlx_ccp_sha2_digest_init(&g_sha, CCP_SHA2_TYPE_256); },
       [] { return qlx_ccp_sha2_digest_update(&g_sha, g_data.data(), g_data.size()); }},
      {"sha256 final", [] { return qlx_ccp_sha2_digest_init(&g_sha, CCP_SHA2_TYPE_256); },
       [] { return qlx_ccp_sha2_digest_final(&g_sha, g_md); }},
      {"sm3 update", [] { return qlx_ccp_sm3_digest_init(&g_sm3); },
       [] { return qlx_ccp_sm3_digest_update(&g_sm3, g_data.data(), g_data.size()); }},
      {"sm3 final", [] { return qlx_ccp_sm3_digest_init(&g_sm3); }, [] { return qlx_ccp_sm3_digest_final(&g_sm3, g_md); }},
  };
  return c;
}

const std::vector<Case> &PublicKey() {
  static const std::vector<Case> c = {
      {"ecc key pair", [] { return qlx_ccp_ecc_akcipher_init(&g_ecc); },
       [] { return qlx_ccp_ecc_gen_keypair(&g_ecc, g_md, 32, g_out, &g_out_len); }},
      {"ecc k*G", [] { return qlx_ccp_ecc_akcipher_init(&g_ecc); },
       [] { return qlx_ccp_ecc_akcipher_get_kg(&g_ecc, g_k, 32, g_out, &g_out_len); }},
      {"sm2 k*G", [] { return qlx_ccp_sm2_akcipher_init(&g_sm2); },
       [] { return qlx_ccp_sm2_akcipher_get_kg(&g_sm2, g_k, 32, g_out, &g_out_len); }},
      {"sm2 l*P", [] { return qlx_ccp_sm2_akcipher_init(&g_sm2); },
       [] { return qlx_ccp_sm2_akcipher_get_lp(&g_sm2, g_k, 32, g_out, &g_out_len); }},
  };
  return c;
}

// The library stopped: the contexts of the hash drivers stay usable and
// their calls find no queue.
TEST(NoQueue, HashCallsAfterStop) {
  for (const Case &c : Hashes()) {
    SCOPED_TRACE(c.name);
    qlx::test::InStartedMachine(Machine(), [&c](SimMachine &) {
      ASSERT_EQ(c.setup(), 0);
      qlx_ccp_destroy();
      EXPECT_EQ(c.call(), -19);
    });
  }
}

// A running library whose queue pool has nothing to give.
TEST(NoQueue, CallsWithoutAQueueToTake) {
  SimMachine m(Machine());
  ASSERT_EQ(qlx_ccp_init(0), 0);
  std::vector<Case> all = Hashes();
  all.insert(all.end(), PublicKey().begin(), PublicKey().end());
  for (const Case &c : all) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.setup(), 0);
    const int32_t saved = ccp_vq_count;
    ccp_vq_count = 0;
    const int rc = c.call();
    ccp_vq_count = saved;
    EXPECT_EQ(rc, -19);
  }
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&g_sha), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&g_sm3), 0);
  EXPECT_EQ(qlx_ccp_ecc_akcipher_cleanup(&g_ecc), 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_cleanup(&g_sm2), 0);
  qlx_ccp_destroy();
}

}  // namespace
