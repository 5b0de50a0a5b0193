// labels: sim
// The co-processor start and stop of the key-management layer, and the
// software SM2 key-pair batch: each d*G (OpenSSL on the SM2 curve) is the
// record's public key, keys differ, the count rule holds.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qlx_ccp.h"
#include "qlx_zor_helpers.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using namespace qlx::test::hash;

TEST(ZorNc, InitAndDestroy) {
  qlx::test::SimMachine m(OneDeviceMachine(Kind::kVfio, 5));
  ASSERT_EQ(zor_nc_init(), 0);
  EXPECT_EQ(qlx_ccp_state & 0xFF, 2);
  EXPECT_EQ(zor_nc_init(), 0);  // already up
  EXPECT_EQ(zor_nc_destroy(), 0);
  EXPECT_EQ(qlx_ccp_state & 0xFF, 0);
  EXPECT_EQ(zor_nc_destroy(), 0);  // nothing to stop
}

// OnCurveMultiple: whether pub (x || y) is d*G on the SM2 curve.
bool IsDG(const uint8_t d[32], const uint8_t pub[64]) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *bd = BN_bin2bn(d, 32, nullptr), *x = BN_new(), *y = BN_new();
  bool ok = EC_POINT_mul(g, p, bd, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_get_affine_coordinates(g, p, x, y, nullptr) == 1;
  uint8_t want[64];
  ok = ok && BN_bn2binpad(x, want, 32) == 32 && BN_bn2binpad(y, want + 32, 32) == 32 &&
       std::memcmp(want, pub, 64) == 0 && !BN_is_zero(bd);
  BN_free(bd);
  BN_free(x);
  BN_free(y);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return ok;
}

TEST(ZorNc, KeyPairsAreDTimesG) {
  std::vector<ccp_sm2_keypair_req> r(128);
  for (auto &x : r) x.status = 7;
  ASSERT_EQ(ccp_sm2_keypair_gen_batch(r.data(), 128), 0);
  std::set<std::string> seen;
  for (const auto &x : r) {
    EXPECT_EQ(x.status, 0);
    EXPECT_TRUE(IsDG(x.priv_key, x.pub_key));
    seen.insert(std::string(reinterpret_cast<const char *>(x.priv_key), 32));
  }
  EXPECT_EQ(seen.size(), 128u);
  r[0].status = 7;
  EXPECT_EQ(ccp_sm2_keypair_gen_batch(r.data(), 129), -22);
  EXPECT_EQ(ccp_sm2_keypair_gen_batch(r.data(), 0), -22);
  EXPECT_EQ(ccp_sm2_keypair_gen_batch(nullptr, 1), -22);
  EXPECT_EQ(r[0].status, 7);
}

}  // namespace
