// labels: unit
// The harness's builders, random-chunk feeders, SM4 feeder, job driver and
// thread runner over OpenSSL's own implementations (the default provider)
// and the library's software SM4. Oracles: one-call OpenSSL results.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/async.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <string>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "qlx_sm4.h"
#include "support/text_count.h"
#include "tools/test_util/backtrace.h"
#include "tools/test_util/runners.h"
#include "tools/test_util/testutil.h"

namespace qlx::test {
namespace {

using Bytes = std::vector<unsigned char>;

// Fresh bytes on each run, so the tests compare against an oracle and not against stored values. A
// size of zero skips RAND_bytes and gives an empty vector.
Bytes Random(size_t n) {
  Bytes b(n);
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

// The buffer starts at the largest digest size and is cut to the length OpenSSL reports, 32 for
// SM3 and 64 for SHA-512. Comparing two such vectors therefore checks the length as well as the
// bytes.
Bytes OneDigest(const EVP_MD *md, const Bytes &m) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

// Ends the digest but does not free |c|, which stays with the caller. If the final call fails, |n|
// is still 0 unless OpenSSL set it, and the result is cut to that length.
Bytes FinalDigest(EVP_MD_CTX *c) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(c, out.data(), &n), 1);
  out.resize(n);
  return out;
}

// ---- Feeders --------------------------------------------------------------

TEST(HarnessFeeders, DigestAndHmacChunksEqualOneCall) {
  for (const EVP_MD *md : {EVP_sm3(), EVP_sha256(), EVP_sha512()}) {
    // 63 and 64 lie on either side of a full 64-byte block of SM3 and SHA-256. 10007 is 156 such
    // blocks and 23 bytes, so many blocks are followed by a partial one.
    for (size_t len : {1u, 63u, 64u, 1000u, 10007u}) {
      const Bytes m = Random(len);
      EVP_MD_CTX *c = new_md_ctx(md, nullptr, 0);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(digest_multi_update(c, m.data(), m.size()), 1);
      EXPECT_EQ(FinalDigest(c), OneDigest(md, m)) << len;
      EVP_MD_CTX_free(c);

      // At 20 bytes the key is shorter than a block of each of the three digests, so HMAC pads it
      // and does not hash it first.
      const Bytes key = Random(20);
      Bytes want(EVP_MAX_MD_SIZE), got(EVP_MAX_MD_SIZE);
      unsigned wn = 0, gn = 0;
      ASSERT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), m.data(), m.size(), want.data(), &wn), nullptr);
      HMAC_CTX *h = HMAC_CTX_new();
      ASSERT_EQ(HMAC_Init_ex(h, key.data(), static_cast<int>(key.size()), md, nullptr), 1);
      EXPECT_EQ(hmac_multi_update(h, m.data(), m.size()), 1);
      ASSERT_EQ(HMAC_Final(h, got.data(), &gn), 1);
      HMAC_CTX_free(h);
      // Only the reported lengths are compared, since both buffers have room for the longest
      // digest. Slices of different length compare unequal, so a wrong |gn| fails too.
      EXPECT_EQ(Bytes(got.begin(), got.begin() + gn), Bytes(want.begin(), want.begin() + wn)) << len;
    }
  }
}

TEST(HarnessFeeders, RefuseNothingToFeed) {
  EVP_MD_CTX *c = new_md_ctx(EVP_sm3(), nullptr, 0);
  const unsigned char b = 1;
  // A zero length, null data and a null context must each be answered with 0. The first two use a
  // live context, which is finished below to show that the refused calls left no trace in it.
  EXPECT_EQ(digest_multi_update(c, &b, 0), 0);
  EXPECT_EQ(digest_multi_update(c, nullptr, 1), 0);
  EXPECT_EQ(digest_multi_update(nullptr, &b, 1), 0);
  // Nothing reached the context: it still digests the empty message.
  EXPECT_EQ(FinalDigest(c), OneDigest(EVP_sm3(), Bytes()));
  EVP_MD_CTX_free(c);
  int outl = 7;
  unsigned char out[32];
  // The output buffer also serves as key and IV. All four calls below must be refused, so no
  // ciphertext is compared and the key does not matter.
  EVP_CIPHER_CTX *cc = new_cipher_ctx(EVP_sm4_ctr(), nullptr, out, out, 1, 0);
  EXPECT_EQ(cipher_multi_update(cc, out, &outl, &b, 0), 0);
  EXPECT_EQ(cipher_multi_update(cc, nullptr, &outl, &b, 1), 0);
  EXPECT_EQ(cipher_multi_update(cc, out, nullptr, &b, 1), 0);
  EXPECT_EQ(cipher_multi_update(nullptr, out, &outl, &b, 1), 0);
  EVP_CIPHER_CTX_free(cc);
}

// SM4-CBC (no padding), CTR and CFB over random chunks equal one
// EVP_CipherUpdate.
TEST(HarnessFeeders, CipherChunksEqualOneCall) {
  const Bytes key = Random(16), iv = Random(16);
  // The input is 1000 bytes, 62 blocks and 8 bytes over. Without padding the CBC ciphers give out
  // 992 bytes and hold the last 8 back, while CTR and CFB give out all 1000, so |wn| depends on
  // the cipher. No final call follows: with 8 bytes pending and padding off, CBC would fail there.
  for (const EVP_CIPHER *ci : {EVP_sm4_cbc(), EVP_sm4_ctr(), EVP_sm4_cfb128(), EVP_aes_128_cbc()}) {
    for (int enc : {1, 0}) {
      const Bytes in = Random(1000);
      Bytes want(1100), got(1100);
      int wn = 0, gn = 0;
      EVP_CIPHER_CTX *one = new_cipher_ctx(ci, nullptr, key.data(), iv.data(), static_cast<uint8_t>(enc), 0);
      EVP_CIPHER_CTX *many = new_cipher_ctx(ci, nullptr, key.data(), iv.data(), static_cast<uint8_t>(enc), 0);
      ASSERT_NE(one, nullptr);
      ASSERT_NE(many, nullptr);
      // Both contexts need the same setting before the first update, or the two runs could hold
      // back different amounts of data.
      EVP_CIPHER_CTX_set_padding(one, 0);
      EVP_CIPHER_CTX_set_padding(many, 0);
      ASSERT_EQ(EVP_CipherUpdate(one, want.data(), &wn, in.data(), 1000), 1);
      ASSERT_EQ(cipher_multi_update(many, got.data(), &gn, in.data(), 1000), 1);
      // The feeder must report the sum over its chunks, not the output of its last update.
      EXPECT_EQ(gn, wn);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + gn), Bytes(want.begin(), want.begin() + wn));
      EVP_CIPHER_CTX_free(one);
      EVP_CIPHER_CTX_free(many);
    }
  }
}

// DigestSign / DigestVerify over chunks against the one-shot calls (an
// ECDSA signature differs each time: each side verifies the other's).
TEST(HarnessFeeders, SignAndVerifyChunksMatchOneShot) {
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_KEY_generate_key(ec), 1);
  EVP_PKEY *k = EVP_PKEY_new();
  ASSERT_EQ(EVP_PKEY_set1_EC_KEY(k, ec), 1);
  // EVP_PKEY_set1_EC_KEY takes a reference of its own, so the key lives on in |k| after this
  // release.
  EC_KEY_free(ec);
  const Bytes m = Random(3000);
  Bytes sig(128);
  // |sn| goes in as the room in |sig| and comes back as the real length. A DER signature on this
  // curve takes at most 72 bytes, so 128 is enough, and the resize below drops the rest.
  size_t sn = sig.size();
  EVP_MD_CTX *s = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, k), 1);
  ASSERT_EQ(digest_sign_multi_update(s, m.data(), m.size()), 1);
  ASSERT_EQ(EVP_DigestSignFinal(s, sig.data(), &sn), 1);
  EVP_MD_CTX_free(s);
  sig.resize(sn);
  EVP_MD_CTX *v = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, k), 1);
  EXPECT_EQ(EVP_DigestVerify(v, sig.data(), sig.size(), m.data(), m.size()), 1);
  EVP_MD_CTX_free(v);
  // XOR with 0 leaves the message as it was signed, and XOR with 1 flips one bit of byte 1500.
  // Feeding succeeds in both rounds, because only the final call compares: it answers 1 for the
  // intact message and 0 for the changed one.
  for (int damaged : {0, 1}) {
    Bytes t = m;
    t[1500] ^= static_cast<unsigned char>(damaged);
    EVP_MD_CTX *w = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(w, nullptr, EVP_sha256(), nullptr, k), 1);
    ASSERT_EQ(digest_verify_multi_update(w, t.data(), t.size()), 1);
    EXPECT_EQ(EVP_DigestVerifyFinal(w, sig.data(), sig.size()), damaged ? 0 : 1);
    EVP_MD_CTX_free(w);
  }
  EVP_PKEY_free(k);
}

// ---- Builders with and without the copy -----------------------------------

TEST(HarnessBuilders, CopiesDigestAndEncryptAsTheOriginal) {
  // The 32-byte key fits AES-256, and the ciphers with 128-bit keys read its first 16 bytes. 777
  // bytes are 48 blocks and 9 bytes, so CBC output is padded to 784 while GCM output keeps the
  // length 777.
  const Bytes m = Random(777), key = Random(32), iv = Random(16);
  for (const EVP_MD *md : {EVP_sm3(), EVP_sha256()}) {
    for (uint8_t cpy : {0, 1}) {
      EVP_MD_CTX *c = new_md_ctx(md, nullptr, cpy);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(EVP_DigestUpdate(c, m.data(), m.size()), 1);
      EXPECT_EQ(FinalDigest(c), OneDigest(md, m));
      EVP_MD_CTX_free(c);
    }
  }
  struct Case {
    const EVP_CIPHER *cipher;
    // Picks the GCM builder and the reading of the tag.
    bool gcm;
  };
  for (Case k : {Case{EVP_sm4_cbc(), false}, Case{EVP_aes_256_cbc(), false}, Case{EVP_aes_256_gcm(), true},
                 Case{EVP_aes_128_gcm(), true}}) {
    Bytes outs[2];
    Bytes tags[2];
    // |cpy| is also the index of the result, so slot 0 holds the run without the copy and slot 1
    // the run with it.
    for (uint8_t cpy : {0, 1}) {
      EVP_CIPHER_CTX *c = k.gcm ? new_gcm_cipher_ctx(k.cipher, nullptr, key.data(), iv.data(), 1, cpy)
                                : new_cipher_ctx(k.cipher, nullptr, key.data(), iv.data(), 1, cpy);
      ASSERT_NE(c, nullptr);
      Bytes out(m.size() + 32);
      int n1 = 0, n2 = 0;
      ASSERT_EQ(EVP_EncryptUpdate(c, out.data(), &n1, m.data(), static_cast<int>(m.size())), 1);
      ASSERT_EQ(EVP_EncryptFinal_ex(c, out.data() + n1, &n2), 1);
      out.resize(static_cast<size_t>(n1 + n2));
      outs[cpy] = out;
      // The tag exists only after the final call, so it is read here and not earlier. For CBC both
      // tag slots stay empty and compare equal below.
      if (k.gcm) {
        tags[cpy].resize(16);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tags[cpy].data()), 1);
      }
      EVP_CIPHER_CTX_free(c);
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(tags[0], tags[1]);
    // The oracle: OpenSSL's one-shot run with the same IV (12 bytes for GCM).
    EVP_CIPHER_CTX *o = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(o, k.cipher, nullptr, key.data(), iv.data()), 1);
    Bytes want(m.size() + 32);
    int w1 = 0, w2 = 0;
    ASSERT_EQ(EVP_EncryptUpdate(o, want.data(), &w1, m.data(), static_cast<int>(m.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(o, want.data() + w1, &w2), 1);
    want.resize(static_cast<size_t>(w1 + w2));
    EVP_CIPHER_CTX_free(o);
    // |outs[1]| was found equal to |outs[0]| above, so this one comparison ties both runs to the
    // oracle. The tags are compared only with each other.
    EXPECT_EQ(outs[0], want);
  }
}

TEST(HarnessBuilders, DecryptionContextsRoundTrip) {
  const Bytes key = Random(16), iv = Random(16), m = Random(100);
  // Both contexts are built through the copy, which must carry the direction along with the key
  // and IV. 100 bytes encrypt to 96 from the update and 16 from the final call. Decryption holds
  // the last block back, so it gives 96 and then the remaining 4 bytes without the padding.
  EVP_CIPHER_CTX *enc = new_cipher_ctx(EVP_sm4_cbc(), nullptr, key.data(), iv.data(), 1, 1);
  EVP_CIPHER_CTX *dec = new_cipher_ctx(EVP_sm4_cbc(), nullptr, key.data(), iv.data(), 0, 1);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  Bytes ct(128), pt(160);
  int a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(EVP_EncryptUpdate(enc, ct.data(), &a, m.data(), 100), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(enc, ct.data() + a, &b), 1);
  ASSERT_EQ(EVP_DecryptUpdate(dec, pt.data(), &c, ct.data(), a + b), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(dec, pt.data() + c, &d), 1);
  EXPECT_EQ(Bytes(pt.begin(), pt.begin() + c + d), m);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

TEST(HarnessBuilders, InitFailureGivesNullAndItsLine) {
  // No cipher or digest to initialise with.
  struct Case {
    int builder;  // 0 cipher, 1 GCM cipher, 2 digest
    // Selects which of the two init messages is expected. The digest builder takes no direction,
    // so its case leaves this at 0.
    uint8_t enc;
    const char *line;
  };
  const unsigned char key[32] = {0}, iv[16] = {0};
  for (Case k : {Case{0, 1, "EVP_EncryptInit_ex error !"}, Case{0, 0, "EVP_DecryptInit_ex error !"},
                 Case{1, 1, "EVP_EncryptInit_ex error !"}, Case{2, 0, "EVP_DigestInit_ex fail"}}) {
    for (uint8_t cpy : {0, 1}) {
      // Capture starts and ends inside each round, so the line searched for must come from this
      // builder call and not from an earlier one.
      testing::internal::CaptureStderr();
      if (k.builder == 0) {
        EXPECT_EQ(new_cipher_ctx(nullptr, nullptr, key, iv, k.enc, cpy), nullptr);
      } else if (k.builder == 1) {
        EXPECT_EQ(new_gcm_cipher_ctx(nullptr, nullptr, key, iv, k.enc, cpy), nullptr);
      } else {
        EXPECT_EQ(new_md_ctx(nullptr, nullptr, cpy), nullptr);
      }
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(k.line), std::string::npos) << err;
    }
  }
}

// ---- The SM4 feeder over the library's software SM4 ------------------------

int SwInit(QLX_SM4_CIPHER_CTX *c, const uint8_t *k, qlx_crypto_cipher_algorithm a, int enc) {
  // The feeder's callback passes an enum and an int where the library takes unsigned values, hence
  // the casts. The library's result is handed on unchanged.
  return qlx_sw_sm4_cipher_init(c, k, static_cast<unsigned>(a), static_cast<unsigned>(enc));
}
int SwDo(QLX_SM4_CIPHER_CTX *c, uint8_t *o, uint8_t *iv, const uint8_t *i, size_t n) {
  return qlx_sw_sm4_cipher_do_cipher(c, o, iv, i, n);
}
int SwCleanup(QLX_SM4_CIPHER_CTX *c) { return qlx_sw_sm4_cipher_cleanup(c); }

TEST(HarnessSm4Feeder, StreamModesOverChunksEqualOpenSsl) {
  struct Case {
    qlx_crypto_cipher_algorithm alg;
    const EVP_CIPHER *cipher;
  };
  // 1031 bytes are 64 blocks and 7 bytes, so the data ends inside a block. The stream modes keep
  // the length, which is why |got| and |want| are just as long as the input.
  const Bytes key = Random(16), in = Random(1031);
  for (Case k : {Case{QLX_CRYPTO_CIPHER_SM4_CTR, EVP_sm4_ctr()}, Case{QLX_CRYPTO_CIPHER_SM4_OFB, EVP_sm4_ofb()},
                 Case{QLX_CRYPTO_CIPHER_SM4_CFB, EVP_sm4_cfb128()}}) {
    for (int enc : {1, 0}) {
      Bytes iv = Random(16), want(in.size()), got(in.size());
      int n = 0;
      EVP_CIPHER_CTX *o = EVP_CIPHER_CTX_new();
      // OpenSSL runs first and keeps its own copy of the IV. The feeder gets the same buffer
      // through a writable pointer afterwards, so nothing it does there can change the expected
      // output.
      ASSERT_EQ(EVP_CipherInit_ex(o, k.cipher, nullptr, key.data(), iv.data(), enc), 1);
      ASSERT_EQ(EVP_CipherUpdate(o, want.data(), &n, in.data(), static_cast<int>(in.size())), 1);
      EVP_CIPHER_CTX_free(o);
      // Success is 0 here, unlike the EVP feeders above, which answer 1.
      EXPECT_EQ(sm4_multiple_do_cipher(SwInit, SwDo, SwCleanup, k.alg, enc, iv.data(), key.data(), got.data(),
                                       in.data(), in.size()),
                0);
      EXPECT_EQ(got, want) << k.alg << " enc " << enc;
    }
  }
}

// Counts the calls of CountCleanup. Its address also serves as the key under which the async jobs
// below register their wait descriptors; there only the address matters, not the value.
std::atomic<int> g_cleanups{0};
// FailInit and FailDo stand in for a failing init and a failing cipher call. Whatever nonzero code
// they return, the feeder is expected to answer 1.
int FailInit(QLX_SM4_CIPHER_CTX *, const uint8_t *, qlx_crypto_cipher_algorithm, int) { return -22; }
int FailDo(QLX_SM4_CIPHER_CTX *, uint8_t *, uint8_t *, const uint8_t *, size_t) { return -22; }
// Succeeds without touching the context, so a run gets past the init step and reaches FailDo.
int OkInit(QLX_SM4_CIPHER_CTX *, const uint8_t *, qlx_crypto_cipher_algorithm, int) { return 0; }
int CountCleanup(QLX_SM4_CIPHER_CTX *) {
  ++g_cleanups;
  return 0;
}

TEST(HarnessSm4Feeder, FailuresCleanUp) {
  struct Case {
    cipher_init_fn_t init;
    cipher_do_cipher_fn_t run;
    const char *line;
  };
  uint8_t key[16] = {0}, iv[16] = {0}, buf[64] = {0};
  for (Case k : {Case{FailInit, SwDo, "init error!"}, Case{OkInit, FailDo, "do cipher error!"}}) {
    // Reset for each case, so the check for exactly 1 catches both a missed cleanup and a second
    // one. Cleanup is expected even when init itself failed.
    g_cleanups = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sm4_multiple_do_cipher(k.init, k.run, CountCleanup, QLX_CRYPTO_CIPHER_SM4_CTR, 1, iv, key, buf, buf,
                                     sizeof buf),
              1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(k.line), std::string::npos) << k.line;
    EXPECT_EQ(g_cleanups.load(), 1);
  }
}

TEST(HarnessSm4Feeder, PartialBlockPositionCopies) {
  __sm4_ccp_cipher_ctx ccp{};
  sm4_key_t sw{};
  QLX_SM4_CIPHER_CTX a{}, b{};
  a.ccp_ctx = &ccp;
  b.sw_ctx = &sw;
  // The two positions start out different, so a copy shows. Flag 1 takes the software position of
  // |b| into the CCP context of |a|, turning 3 into 11. Flag 0 goes the other way, so the 7 set
  // below reaches |sw|.
  sw.rem = 11;
  ccp.rem = 3;
  sm4_ctx_multi_do_cipher_status_copy(&a, &b, 1);
  EXPECT_EQ(ccp.rem, 11);
  EXPECT_EQ(sw.rem, 11);
  ccp.rem = 7;
  sm4_ctx_multi_do_cipher_status_copy(&a, &b, 0);
  EXPECT_EQ(sw.rem, 7);
  // Missing pieces: nothing happens.
  QLX_SM4_CIPHER_CTX empty{};
  // |ccp| now holds 1 and |sw| still holds 7, so a stray copy in either direction would change one
  // of them. The three calls lack the software source, the CCP source and the whole first context.
  ccp.rem = 1;
  sm4_ctx_multi_do_cipher_status_copy(&a, &empty, 1);
  sm4_ctx_multi_do_cipher_status_copy(&empty, &b, 0);
  sm4_ctx_multi_do_cipher_status_copy(nullptr, &b, 1);
  EXPECT_EQ(ccp.rem, 1);
  EXPECT_EQ(sw.rem, 7);
}

// ---- The job driver without an engine --------------------------------------

int Finish(void *arg) { return *static_cast<int *>(arg); }

// Pauses |n| times without a wait descriptor, then answers 5.
int PauseWithoutFd(void *arg) {
  const int n = *static_cast<int *>(arg);
  // Each pause returns control to the driver, which must resume the job although there is no
  // descriptor to wait on. With |n| at 3 the job is entered four times: one start and three
  // resumes.
  for (int i = 0; i < n; ++i) ASYNC_pause_job();
  return 5;
}

// Sets a wait descriptor that never becomes ready and pauses.
int PauseForever(void *arg) {
  const int fd = *static_cast<int *>(arg);
  ASYNC_JOB *job = ASYNC_get_current_job();
  ASYNC_WAIT_CTX *w = ASYNC_get_wait_ctx(job);
  // The null cleanup callback leaves closing the descriptor to whoever opened it.
  ASYNC_WAIT_CTX_set_wait_fd(w, &g_cleanups, fd, nullptr, nullptr);
  // Pauses again however often it is resumed, so the return below is not reached and only the
  // driver's time limit can end the wait.
  for (;;) ASYNC_pause_job();
  return 1;
}

// Writes to its descriptor, so the wait sees it ready, then finishes.
int PauseOnReadyFd(void *arg) {
  // The two ends of a pipe: [0] is the read end the driver waits on, [1] the write end.
  const int *fds = static_cast<int *>(arg);
  ASYNC_WAIT_CTX *w = ASYNC_get_wait_ctx(ASYNC_get_current_job());
  ASYNC_WAIT_CTX_set_wait_fd(w, &g_cleanups, fds[0], nullptr, nullptr);
  // The byte is in the pipe before the job pauses, so the read end is already ready when the
  // driver starts to wait. It is not read back.
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  ASYNC_pause_job();
  // Takes the descriptor out of the wait context before the job ends, as the test closes the pipe
  // afterwards.
  ASYNC_WAIT_CTX_clear_fd(w, &g_cleanups);
  return 9;
}

TEST(HarnessAsyncJob, JobsFinishWithTheirResult) {
  int v = 42;
  EXPECT_EQ(TEST_process_async_job(Finish, &v, sizeof v), 42);
  // A negative job result comes back as 0, the same answer as for a job that was given up.
  v = -1;
  EXPECT_EQ(TEST_process_async_job(Finish, &v, sizeof v), 0);
  int pauses = 3;
  EXPECT_EQ(TEST_process_async_job(PauseWithoutFd, &pauses, sizeof pauses), 5);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The array is passed with its whole size, so the job sees both ends of the pipe.
  EXPECT_EQ(TEST_process_async_job(PauseOnReadyFd, fds, sizeof fds), 9);
  close(fds[0]);
  close(fds[1]);
}

// The driver gives the stuck job up (OpenSSL cannot free a paused job):
// in a child of its own, which ends without the leak check.
TEST(HarnessAsyncJob, ACompletionThatNeverComesFailsWithinTheBound) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    // Set only in the child, so the parent keeps its own limit for the other tests.
    async_job_pass_limit_ms = 200;
    testing::internal::CaptureStderr();
    const int ret = TEST_process_async_job(PauseForever, &fds[0], sizeof fds[0]);
    const std::string err = testing::internal::GetCapturedStderr();
    // Exit status 0 needs both the driver's result 0 and its message. Status 1 means one of them
    // was missing, and 2 above means there was no pipe.
    _exit(ret == 0 && err.find("failure in the select") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Proactive mode without the engine's poll functions: the program ends by
// SIGTERM on itself (status 15 through the crash report), and only itself.
TEST(HarnessAsyncJob, MissingPollFunctionsEndOnlyTheProgram) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Comes first, because the crash report is what turns the signal into an ordinary exit with
    // status 15. Status 100 means it could not be set up, and 101 below means the driver returned
    // instead of ending the program.
    if (backtrace_init() != 0) _exit(100);
    // With no engine there is nothing to take poll functions from, while proactive mode asks for
    // them. Both globals change only in the child.
    e = nullptr;
    test_proactive = 1;
    int v = 1;
    TEST_process_async_job(Finish, &v, sizeof v);
    _exit(101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed directly by the signal would fail here, since an exit through the report is
  // required. That the parent still runs to check it shows the signal went to the child alone.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 15);
}

// ---- The thread runner -----------------------------------------------------

struct Counted {
  // Shared by all threads of a run, so it has to be atomic.
  std::atomic<int> calls{0};
  // The default -1 matches no call, as the count starts at 0.
  int fail_call = -1;  // this call (counted from 0) fails
};

int CountCall(void *arg) {
  Counted *c = static_cast<Counted *>(arg);
  // fetch_add gives the count before the increment, so each call gets a number of its own and at
  // most one matches. With |fail_call| at 2, the third call to arrive returns 0, whichever thread
  // makes it.
  return c->calls.fetch_add(1) == c->fail_call ? 0 : 1;
}

TEST(HarnessThreads, RunsEveryThreadAndReportsTheFailingOne) {
  struct Case {
    int threads, rounds, fail_call;
    int want, calls;
    // How often the failure line must appear on stderr.
    size_t failed_lines;
  };
  // No threads count as success with no calls. Four threads of two rounds make 8 calls. In the
  // last two cases one call fails and the result is 0, yet every call is still made: 4 in the
  // first, and 3 in the second, where the lone thread goes on to its third round after failing in
  // the second.
  for (Case k : {Case{0, 3, -1, 1, 0, 0}, Case{1, 3, -1, 1, 3, 0}, Case{4, 2, -1, 1, 8, 0}, Case{4, 1, 2, 0, 4, 1},
                 Case{1, 3, 1, 0, 3, 1}}) {
    Counted c;
    c.fail_call = k.fail_call;
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_multi_threads_test(CountCall, &c, k.threads, k.rounds), k.want) << k.threads;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.calls.load(), k.calls);
    EXPECT_EQ(CountOf(err, "test failed!"), k.failed_lines) << err;
  }
}

}  // namespace
}  // namespace qlx::test
