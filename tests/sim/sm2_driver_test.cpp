// labels: sim
// The co-processor SM2 driver on a simulated machine (kernel ccp driver,
// queue mode) against OpenSSL: signatures and ciphertexts both ways on
// version 5 and 6 devices in the legacy and the key-information descriptor
// form; the published signature example through the engine's k list;
// synchronous and asynchronous ciphertexts equal for one k; K_INVALID
// repetitions; the asynchronous protocol through the real scheduler and
// dequeue; the mended faults (failed submission, cleanup while a request
// is outstanding, oversized asynchronous requests, tampered C3).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg.h"
#include "foundation/shared_cfg_layout.h"
#include "qlx_ccp.h"
#include "soft/pk/sm2/sm2_oracle.h"
#include "tests/sim/sm2_ossl.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/ccp/async_sched_support.h"
#include "tests/sim/ccp_sim_checks.h"
#include "tests/sim/sm2_device_fixture.h"

namespace {

using qlx::test::CountOf;
using qlx::test::SimMachine;

using sm2test::OsslDecrypt;
using sm2test::OsslEncrypt;
using sm2test::OsslSign;
using sm2test::OsslVerify;

std::vector<uint8_t> Hex(const char *h) { return sm2test::HexBytes(h); }

struct Form {
  int version;
  bool key_info;
};

void ExpectNoChunkTaken() {
  for (int v = 0; v < CCP_MAX_VQ; v++) {
    if (ccp_vq_queue(v) == nullptr) continue;
    for (int c = 0; c < CCP_ASYNC_CHUNKS; c++) EXPECT_EQ(qlx_shared_cfg->vq_chunk_pos[v][c], -1) << v;
  }
}

// A started library on a one-device machine in the given form, with an
// SM2 context holding an OpenSSL key pair.
class Sm2Driver : public qlx::test::Sm2DeviceTest<Form> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMachine(GetParam().version, GetParam().key_info));
    ASSERT_EQ(qlx::test::InitWithNewKey(&ctx_, d_, pub_), 0);
    ccp_cmd_queue *q = ccp_get_queue();
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->key_info, GetParam().key_info ? 1 : 0);
    ccp_put_queue(q);
  }
  uint64_t Sm2Runs() { return qlx::test::SimCcpCounter(*m_, 0, "engine.8"); }

  uint8_t d_[32], pub_[64];
};

TEST_P(Sm2Driver, SignaturesCheckWithOpenSslBothWays) {
  for (int i = 0; i < 4; ++i) {
    uint8_t e[32], sig[64], ors[64];
    size_t siglen = 64;
    RAND_bytes(e, 32);
    ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &siglen), 0);
    EXPECT_EQ(siglen, 64u);
    EXPECT_TRUE(OsslVerify(pub_, e, sig));
    ASSERT_TRUE(OsslSign(d_, pub_, e, ors));
    EXPECT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, ors, 64), 0);
    for (int bit : {0, 200, 300}) {
      uint8_t bad[64];
      std::memcpy(bad, ors, 64);
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, bad, 64), -74) << bit;
    }
    e[5] ^= 4;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, ors, 64), -74);
  }
  uint8_t e[32] = {}, sig[64];
  size_t siglen = 64;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 31, sig, &siglen), -22);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, nullptr), -22);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, sig, 63), -22);
  // A signature buffer below 64 bytes: -22, the needed size, nothing written.
  for (size_t have : {size_t{0}, size_t{10}, size_t{63}}) {
    std::memset(sig, 0xA5, sizeof sig);
    siglen = have;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &siglen), -22) << have;
    EXPECT_EQ(siglen, 64u) << have;
    for (uint8_t b : sig) ASSERT_EQ(b, 0xA5) << have;
  }
}

TEST_P(Sm2Driver, CiphertextsCheckWithOpenSslBothWays) {
  for (size_t len : {1u, 32u, 33u, 100u, 255u, 256u, 257u, 4096u}) {
    std::vector<uint8_t> msg(len), ct(len + 96), back(len);
    RAND_bytes(msg.data(), static_cast<int>(len));
    size_t outlen = 0;
    ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), len, ct.data(), &outlen), 0) << len;
    ASSERT_EQ(outlen, len + 96);
    std::vector<uint8_t> m2;
    ASSERT_TRUE(OsslDecrypt(d_, pub_, ct, &m2)) << len;
    EXPECT_EQ(m2, msg);
    std::vector<uint8_t> oct = OsslEncrypt(pub_, msg);
    ASSERT_EQ(oct.size(), len + 96);
    ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, oct.data(), oct.size(), back.data(), &outlen), 0) << len;
    EXPECT_EQ(outlen, len);
    EXPECT_EQ(back, msg);
    // A tampered C3: -11 and out untouched.
    oct[70] ^= 1;
    std::vector<uint8_t> untouched(len, 0xA5);
    outlen = 7;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, oct.data(), oct.size(), untouched.data(), &outlen), -11);
    EXPECT_EQ(untouched, std::vector<uint8_t>(len, 0xA5));
    EXPECT_EQ(outlen, 7u);
  }
  uint8_t b[200] = {};
  size_t n = 0;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, b, 0, b, &n), -22);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, b, 96, b, &n), -22);
}

TEST_P(Sm2Driver, PublishedSignatureExampleThroughTheKList) {
  const std::vector<uint8_t> d = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  const std::vector<uint8_t> e = Hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
  std::memcpy(ctx_.d_key, d.data(), 32);
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21"), 0);
  uint8_t sig[64];
  size_t siglen = 64;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e.data(), 32, sig, &siglen), 0);
  EXPECT_EQ(std::vector<uint8_t>(sig, sig + 64),
            Hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
                "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA"));
}

// The standard's encryption example on the recommended curve (message
// "encryption standard") with its fixed k: C1, C3 and C2 as published.
TEST_P(Sm2Driver, PublishedEncryptionExampleThroughTheKList) {
  const std::vector<uint8_t> d = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  sm2test::Oracle o;
  sm2test::Bn dd(BN_bin2bn(d.data(), 32, nullptr)), x(BN_new()), y(BN_new());
  EC_POINT *pb = EC_POINT_new(o.g);
  ASSERT_EQ(EC_POINT_mul(o.g, pb, dd.get(), nullptr, nullptr, o.ctx), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(o.g, pb, x.get(), y.get(), o.ctx), 1);
  EC_POINT_free(pb);
  std::memcpy(ctx_.d_key, d.data(), 32);
  BN_bn2binpad(x.get(), ctx_.e_key, 32);
  BN_bn2binpad(y.get(), ctx_.e_key + 32, 32);
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21"), 0);
  const char msg[] = "encryption standard";
  std::vector<uint8_t> ct(19 + 96), back(19);
  size_t n = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, reinterpret_cast<const uint8_t *>(msg), 19, ct.data(), &n), 0);
  EXPECT_EQ(ct, Hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                    "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
                    "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
                    "21886CA989CA9C7D58087307CA93092D651EFA"));
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), back.data(), &n), 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), msg);
}

TEST_P(Sm2Driver, KInvalidRepetitions) {
  struct Case {
    int zeros;
    int rc;
  } cases[] = {{1, 0}, {11, 0}, {12, -5}};
  for (const Case &c : cases) {
    std::string line = "ccp 0 sm2 k";
    for (int i = 0; i < c.zeros; ++i) line += " 0";
    ASSERT_EQ(m_->Ctl(line), 0);
    const uint64_t before = Sm2Runs();
    const size_t lines0 = CountOf(qlx::test::ReadSyslog(*m_), "CCP_STATUS_K_INVALID, retry");
    uint8_t e[32] = {1}, sig[64];
    size_t siglen = 64;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &siglen), c.rc) << c.zeros;
    EXPECT_EQ(Sm2Runs() - before, static_cast<uint64_t>(c.zeros == 12 ? 12 : c.zeros + 1)) << c.zeros;
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(*m_), "CCP_STATUS_K_INVALID, retry") - lines0,
              static_cast<size_t>(c.zeros == 12 ? 11 : c.zeros));
    if (c.rc == 0) {
      EXPECT_TRUE(OsslVerify(pub_, e, sig));
    }
    // Encryption's kG repeats the same way.
    ASSERT_EQ(m_->Ctl(line), 0);
    const uint64_t b2 = Sm2Runs();
    const size_t kg0 = CountOf(qlx::test::ReadSyslog(*m_), "KG failed because of invalid random number, retry");
    uint8_t msg[5] = {1, 2, 3, 4, 5}, ct[101];
    EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 5, ct, &siglen), c.rc) << c.zeros;
    EXPECT_EQ(Sm2Runs() - b2, static_cast<uint64_t>(c.zeros == 12 ? 12 : c.zeros + 2)) << c.zeros;
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(*m_), "KG failed because of invalid random number, retry") -
                  kg0,
              static_cast<size_t>(c.zeros == 12 ? 11 : c.zeros));
    ASSERT_EQ(m_->Ctl("ccp 0 sm2 k clear"), 0);
  }
}

TEST_P(Sm2Driver, AsyncOperationsThroughTheScheduler) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 1;
  uint8_t e[32], sig[64];
  size_t siglen = 64;
  RAND_bytes(e, 32);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &siglen), 0);
  EXPECT_EQ(ctx_.task_pause, 1);
  EXPECT_EQ(ctx_.accel_meth, 0);
  Drive();
  EXPECT_EQ(ctx_.accel_meth, 1);
  // Positions are unsigned: a ring above 2 GiB gives positions with bit 31
  // set, which are valid (only 0xFFFFFFFF means none).
  ccp_async_ctx *a = ccp_get_async_ctx_by_idx(ctx_.ccp_async_ctx_idx);
  ASSERT_NE(a, nullptr);
  a->pos |= 0x80000000u;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_EQ(siglen, 64u);
  EXPECT_TRUE(OsslVerify(pub_, e, sig));
  // Verify: good and bad.
  ASSERT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, sig, 64), 0);
  Drive();
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_finish(ctx_.ccp_async_ctx_idx), 0);
  sig[3] ^= 1;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, sig, 64), 0);
  Drive();
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_finish(ctx_.ccp_async_ctx_idx), -74);
  // Encryption: two finishes; the same k gives the synchronous ciphertext.
  const char *k = "1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF";
  ASSERT_EQ(m_->Ctl(std::string("ccp 0 sm2 k ") + k + " " + k), 0);
  std::vector<uint8_t> msg(77), ct(77 + 96), sct(77 + 96), back(77);
  RAND_bytes(msg.data(), 77);
  size_t outlen = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), 77, ct.data(), &outlen), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 1);  // the lP command is queued
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_EQ(outlen, 77u + 96);
  ctx_.async = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), 77, sct.data(), &outlen), 0);
  EXPECT_EQ(ct, sct);
  std::vector<uint8_t> m2;
  ASSERT_TRUE(OsslDecrypt(d_, pub_, ct, &m2));
  EXPECT_EQ(m2, msg);
  // Decryption, and a tampered C3 leaves out untouched.
  ctx_.async = 1;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), back.data(), &outlen), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(back, msg);
  ct[64] ^= 0x80;
  std::vector<uint8_t> untouched(77, 0x5A);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), untouched.data(), &outlen), 0);
  Drive();
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt_finish(ctx_.ccp_async_ctx_idx), -11);
  EXPECT_EQ(untouched, std::vector<uint8_t>(77, 0x5A));
  // No chunk stays taken.
  ExpectNoChunkTaken();
}

TEST_P(Sm2Driver, AsyncKInvalidRequeuesSignAndRestartsEncryption) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 1;
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 0"), 0);
  uint8_t e[32] = {9}, sig[64];
  size_t siglen = 64;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &siglen), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 1);  // queued again with a fresh k
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_TRUE(OsslVerify(pub_, e, sig));
  // Twelve unusable draws in a row: eleven re-queues, then -5 (as the
  // synchronous path), not an endless chain.
  std::string zeros = "ccp 0 sm2 k";
  for (int i = 0; i < 12; ++i) zeros += " 0";
  ASSERT_EQ(m_->Ctl(zeros), 0);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &siglen), 0);
  int requeues = 0, rc = 0;
  for (;;) {
    Drive();
    rc = qlx_ccp_sm2_akcipher_sign_finish(ctx_.ccp_async_ctx_idx);
    if (rc != 0 || ctx_.task_pause == 0) break;
    ++requeues;
  }
  EXPECT_EQ(requeues, 11);
  EXPECT_EQ(rc, -5);
  EXPECT_EQ(ctx_.task_pause, 0);
  // Encryption's kG with K_INVALID completes synchronously in the finish.
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 0"), 0);
  uint8_t msg[3] = {1, 2, 3}, ct[99];
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 3, ct, &siglen), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_EQ(ctx_.async, 0);
  std::vector<uint8_t> m2;
  ASSERT_TRUE(OsslDecrypt(d_, pub_, std::vector<uint8_t>(ct, ct + 99), &m2));
  EXPECT_EQ(m2, std::vector<uint8_t>(msg, msg + 3));
}

// Mended: a submission that writes no command (an unknown encryption
// state) is reported as -22 by the finish, which still gives the chunk
// back; cleanup refuses while a request is outstanding; a request too large
// for every vq chunk is -11 at entry.
TEST_P(Sm2Driver, FailedSubmissionCleanupAndOversizedRequests) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 1;
  uint8_t msg[8] = {}, ct[104];
  size_t n = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 8, ct, &n), 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_cleanup(&ctx_), -16);
  ccp_async_ctx *a = ccp_get_async_ctx_by_idx(ctx_.ccp_async_ctx_idx);
  ASSERT_NE(a, nullptr);
  static_cast<sm2enc_async_ctx *>(a->algo_ctx)->state = 3;
  Drive();
  EXPECT_NE(a->failed, 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), -22);
  EXPECT_EQ(ctx_.task_pause, 0);
  ExpectNoChunkTaken();
  const size_t big = vq_dma_mem_min_slot_size;  // 3 * big + 320 reaches any slot
  std::vector<uint8_t> m(big), out(big + 96);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, m.data(), big, out.data(), &n), -11);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_cleanup(&ctx_), 0);
}

// Secrets do not stay in DMA memory: after synchronous and asynchronous
// calls no queue's DMA slice holds d, the message or the drawn k.
TEST_P(Sm2Driver, SecretsAreWipedFromDmaMemory) {
  uint8_t e[32] = {3}, sig[64];
  size_t n = 64;
  std::vector<uint8_t> msg(300), ct(396), back(300);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(0xC3 ^ i);
  const char *k = "00000000000000000000000000000000000000000000000000000000DEADBEEF";
  ASSERT_EQ(m_->Ctl(std::string("ccp 0 sm2 k ") + k + " " + k), 0);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &n), 0);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), msg.size(), ct.data(), &n), 0);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), back.data(), &n), 0);
  ASSERT_EQ(back, msg);
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 1;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), msg.size(), ct.data(), &n), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), back.data(), &n), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  ASSERT_EQ(back, msg);
  const uint8_t kk[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  for (int v = 0; v < CCP_MAX_VQ; v++) {
    ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q == nullptr) continue;
    const auto *p = reinterpret_cast<const uint8_t *>(q->usr_va);
    const size_t len = 2 * q->usr_half_size;
    EXPECT_EQ(memmem(p, len, d_, 32), nullptr) << "d in vq " << v;
    EXPECT_EQ(memmem(p, len, msg.data(), 64), nullptr) << "M in vq " << v;
    EXPECT_EQ(memmem(p, len, kk, 4), nullptr) << "k in vq " << v;
  }
}

// Engine status errors reach the caller as the operation says: sign -5
// with the decoder's line, encryption and decryption -11.
TEST_P(Sm2Driver, StatusErrors) {
  sm2test::Oracle o;
  const EC_POINT *g = EC_GROUP_get0_generator(o.g);
  sm2test::Bn gx(BN_new()), ev(BN_new());
  ASSERT_EQ(EC_POINT_get_affine_coordinates(o.g, g, gx.get(), nullptr, o.ctx), 1);
  struct Case {
    int e_minus;       // e = n - Gx - e_minus (with k = 1)
    bool bad_d;        // d = n - 1
    const char *line;  // the decoder's line
  } cases[] = {{0, false, "CCP_STATUS_SIGN_R_0"}, {1, false, "CCP_STATUS_R_ADD_K_0"}, {5, true, "CCP_STATUS_S_INVALID"}};
  for (const Case &c : cases) {
    BN_mod_sub(ev.get(), o.n, gx.get(), o.n, o.ctx);
    BN_sub_word(ev.get(), static_cast<BN_ULONG>(c.e_minus));
    uint8_t e[32], sig[64] = {}, d[32];
    BN_bn2binpad(ev.get(), e, 32);
    std::memcpy(ctx_.d_key, d_, 32);
    if (c.bad_d) {
      sm2test::Bn dn(BN_dup(o.n));
      BN_sub_word(dn.get(), 1);
      BN_bn2binpad(dn.get(), d, 32);
      std::memcpy(ctx_.d_key, d, 32);
    }
    ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 1"), 0);
    const size_t before = CountOf(qlx::test::ReadSyslog(*m_), c.line);
    size_t n = 99;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &n), -5) << c.line;
    EXPECT_EQ(n, 99u);  // untouched on failure
    EXPECT_EQ(CountOf(qlx::test::ReadSyslog(*m_), c.line) - before, 1u) << c.line;
  }
  std::memcpy(ctx_.d_key, d_, 32);
  // A C1 off the curve (decryption) and a public key off the curve
  // (encryption's lP): INF_POINT, -11.
  std::vector<uint8_t> msg(20, 7), ct(116), out(20);
  size_t n = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), 20, ct.data(), &n), 0);
  ct[63] ^= 1;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), out.data(), &n), -11);
  ctx_.e_key[10] ^= 1;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), 20, ct.data(), &n), -11);
  std::memcpy(ctx_.e_key, pub_, 64);
}

// A key stream of zeros (C2 would equal M) draws a new k, synchronously and
// asynchronously.
TEST_P(Sm2Driver, ZeroKeyStreamRedrawsK) {
  // A k whose first key-stream byte for this key is 0 and one whose first
  // byte is not, found with OpenSSL: the redraw takes the second, so the
  // run counts do not depend on a drawn k (which is 0 there once in 256).
  sm2test::Oracle o;
  EC_POINT *pb = EC_POINT_new(o.g), *r = EC_POINT_new(o.g);
  sm2test::Bn x(BN_bin2bn(pub_, 32, nullptr)), y(BN_bin2bn(pub_ + 32, 32, nullptr)), k(BN_new());
  ASSERT_EQ(EC_POINT_set_affine_coordinates(o.g, pb, x.get(), y.get(), o.ctx), 1);
  uint8_t kz[32] = {}, kn[32] = {};
  bool found = false, other = false;
  for (BN_ULONG i = 1; i < 100000 && !(found && other); ++i) {
    BN_set_word(k.get(), i);
    EC_POINT_mul(o.g, r, nullptr, pb, k.get(), o.ctx);
    uint8_t blk[68], md[32];
    BIGNUM *x2 = BN_new(), *y2 = BN_new();
    EC_POINT_get_affine_coordinates(o.g, r, x2, y2, o.ctx);
    BN_bn2binpad(x2, blk, 32);
    BN_bn2binpad(y2, blk + 32, 32);
    BN_free(x2);
    BN_free(y2);
    blk[64] = blk[65] = blk[66] = 0;
    blk[67] = 1;
    unsigned int mdlen = 0;
    EVP_Digest(blk, sizeof blk, md, &mdlen, EVP_sm3(), nullptr);
    if (md[0] == 0 && !found) {
      BN_bn2binpad(k.get(), kz, 32);
      found = true;
    } else if (md[0] != 0 && !other) {
      BN_bn2binpad(k.get(), kn, 32);
      other = true;
    }
  }
  EC_POINT_free(pb);
  EC_POINT_free(r);
  ASSERT_TRUE(found && other);
  char zhex[65], nhex[65];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(zhex + 2 * i, 3, "%02x", kz[i]);
    std::snprintf(nhex + 2 * i, 3, "%02x", kn[i]);
  }
  const std::string hex = std::string(zhex) + " " + nhex;
  uint8_t msg[1] = {0x42}, ct[97];
  size_t n = 0;
  // Synchronous: kG, lP (zero key stream), then kG, lP with the next k.
  ASSERT_EQ(m_->Ctl(std::string("ccp 0 sm2 k ") + hex), 0);
  uint64_t before = Sm2Runs();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 1, ct, &n), 0);
  EXPECT_EQ(Sm2Runs() - before, 4u);
  EXPECT_NE(ct[96], msg[0]);
  std::vector<uint8_t> m2;
  ASSERT_TRUE(OsslDecrypt(d_, pub_, std::vector<uint8_t>(ct, ct + 97), &m2));
  EXPECT_EQ(m2, std::vector<uint8_t>(msg, msg + 1));
  // Asynchronous: the second finish restarts the request synchronously.
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 1;
  ASSERT_EQ(m_->Ctl(std::string("ccp 0 sm2 k ") + hex), 0);
  before = Sm2Runs();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 1, ct, &n), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_EQ(Sm2Runs() - before, 4u);
  EXPECT_NE(ct[96], msg[0]);
  ASSERT_TRUE(OsslDecrypt(d_, pub_, std::vector<uint8_t>(ct, ct + 97), &m2));
  EXPECT_EQ(m2, std::vector<uint8_t>(msg, msg + 1));
}

// async 2: the completion notification is requested before the command's
// doorbell (the register trace orders both), the command asks for the
// completion interrupt, and a failed request is logged while the operation
// still completes.
TEST_P(Sm2Driver, Async2NotifiesBeforeTheCommand) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 2;
  uint8_t e[32] = {5}, sig[64];
  size_t n = 64;
  ASSERT_EQ(m_->Ctl("ccp 0 trace clear"), 0);
  const uint64_t irqs = qlx::test::SimCcpCounter(*m_, 0, "irqs");
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &n), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_TRUE(OsslVerify(pub_, e, sig));
  ccp_async_ctx *a = ccp_get_async_ctx_by_idx(ctx_.ccp_async_ctx_idx);
  ASSERT_NE(a, nullptr);
  ccp_cmd_queue *q = ccp_vq_queue(a->vq);
  ASSERT_NE(q, nullptr);
  std::string regs;
  ASSERT_EQ(m_->Ctl("ccp 0 trace regs 400", &regs), 0);
  const std::string notify = "queue=" + std::to_string(q->id) + "\n";
  char tail[32];
  std::snprintf(tail, sizeof tail, "off=0x%x ", static_cast<unsigned>(0x1000 * (q->id + 1) + 4));
  const size_t np = regs.rfind(notify), tp = regs.rfind(tail);
  ASSERT_NE(np, std::string::npos) << regs;
  ASSERT_NE(tp, std::string::npos) << regs;
  EXPECT_LT(np, tp);  // requested before the doorbell of its command
  std::string desc;
  ASSERT_EQ(m_->Ctl("ccp 0 trace desc 5", &desc), 0);
  EXPECT_NE(desc.find(" notify"), std::string::npos) << desc;
  EXPECT_GT(qlx::test::SimCcpCounter(*m_, 0, "irqs"), irqs);
  // A refused request: logged, and the signature still comes.
  ASSERT_EQ(m_->Ctl("ccp 0 notify fail 1"), 0);
  const size_t lines = CountOf(qlx::test::ReadSyslog(*m_), "pwrite failed, errno");
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &n), 0);
  Drive();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_finish(ctx_.ccp_async_ctx_idx), 0);
  EXPECT_TRUE(OsslVerify(pub_, e, sig));
  EXPECT_EQ(CountOf(qlx::test::ReadSyslog(*m_), "pwrite failed, errno") - lines, 1u);
}

// Status words the engine reports on verify and decryption (the
// simulator's status knob): the operation's rule decides.
TEST_P(Sm2Driver, InjectedStatusWords) {
  uint8_t e[32] = {6}, sig[64];
  size_t n = 64;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &n), 0);
  ASSERT_EQ(m_->Ctl("ccp 0 status 8 0x0 1 0x40"), 0);  // function 0: verify, both forms
  const size_t lines = CountOf(qlx::test::ReadSyslog(*m_), "CCP_STATUS_R_INVALID");
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, sig, 64), -5);
  EXPECT_EQ(CountOf(qlx::test::ReadSyslog(*m_), "CCP_STATUS_R_INVALID") - lines, 1u);
  ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify(&ctx_, e, 32, sig, 64), 0);
  // Decryption's lP: -11, out untouched.
  std::vector<uint8_t> msg(40, 9), ct(136), out(40, 0xEE);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg.data(), 40, ct.data(), &n), 0);
  ASSERT_EQ(m_->Ctl("ccp 0 status 8 any 1 0x1"), 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct.data(), ct.size(), out.data(), &n), -11);
  EXPECT_EQ(out, std::vector<uint8_t>(40, 0xEE));
  ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, Sm2Driver,
                         ::testing::Values(Form{5, false}, Form{5, true}, Form{6, false}, Form{6, true}),
                         [](const auto &i) {
                           std::string name = "V";  // appended in steps (a Release build's -Wrestrict)
                           name += std::to_string(i.param.version);
                           name += i.param.key_info ? "KeyInfo" : "Legacy";
                           return name;
                         });

}  // namespace
