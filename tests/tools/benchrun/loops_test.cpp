// labels: sim
// The measurement loops through the engine's test copy on a simulated
// machine, stopped by a short alarm as the benchmark stops them: each
// counts at least one operation, returns 0 when entered with `run` 0 (the
// SM2 encryption loops 1), and -1 when the engine fails; run_benchmark
// with 8 and 64 jobs through the engine, driven by select and proactively.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <openssl/async.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "tools/benchrun/bench_state.h"
#include "tools/benchrun/ecc_data.h"
#include "tools/benchrun/loops.h"
#include "tools/speedlib/apps.h"

namespace {

using qlx::test::SimMachine;

// Process-wide setup that the tests below share. SetUp builds the simulated machine, loads the
// engine into the global `e`, and installs a SIGALRM handler that clears `run`. Measure then sets
// `run`, arms a timer and calls run_benchmark, so the alarm is what ends a loop. TearDown undoes
// this in reverse: the engine goes first, the machine last.
class BenchEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<SimMachine>();
    // libcrypto consults OPENSSL_ENGINES when it loads an engine by name, so the variable has to
    // be in place before setup_engine. The final 1 replaces an inherited value.
    setenv("OPENSSL_ENGINES", QLX_ENGINES_FAULTS_DIR, 1);
    bio_err = dup_bio_err(FORMAT_TEXT);
    e = setup_engine("qlx", 0);
    ASSERT_NE(e, nullptr);
    struct sigaction sa = {};
    // The store is relaxed because `run` is just a stop flag; no other data is handed over with
    // it.
    sa.sa_handler = [](int) { run.store(0, std::memory_order_relaxed); };
    sigaction(SIGALRM, &sa, nullptr);
  }
  void TearDown() override {
    // `e` is null here when SetUp stopped at its assertion, as gtest still runs TearDown then. The
    // unregister calls come before the release because libcrypto's default tables can hold
    // references to the engine of their own.
    if (e != nullptr) {
      ENGINE_unregister_ciphers(e);
      ENGINE_unregister_digests(e);
      ENGINE_unregister_RAND(e);
      ENGINE_unregister_pkey_meths(e);
      release_engine(e);
      e = nullptr;
    }
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so nothing is
    // loaded just to be shut down. The dlclose gives back the count this dlopen took. The call has
    // to precede machine_.reset(), so that it still runs with the simulated machine alive.
    if (void *lib = dlopen("libqlx.so.3", RTLD_NOW | RTLD_NOLOAD); lib != nullptr) {
      if (auto stop = reinterpret_cast<void (*)()>(dlsym(lib, "qlx_ccp_destroy")); stop != nullptr) stop();
      dlclose(lib);
    }
    machine_.reset();
  }
  // Valid only between SetUp and TearDown; outside that span machine_ is empty.
  static SimMachine &Machine() { return *machine_; }

 private:
  static inline std::unique_ptr<SimMachine> machine_;
};

// The initialiser registers the environment before main starts the tests. gtest takes ownership of
// the object, so nothing here deletes it.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new BenchEnv);

// The zero after the null arguments makes the command mandatory: a name the engine does not know
// counts as a failure instead of being passed over.
bool Cmd(const char *c) { return ENGINE_ctrl_cmd(e, c, 0, nullptr, nullptr, 0) == 1; }

// Job records with zeroed 16 KiB buffers (+64), wait contexts with jobs.
class Records {
 public:
  // The vector gets its full size here and is never resized, so the pointer from get() stays good
  // for the object's life. Without |jobs| wait_ctx stays null, which suits direct calls with a job
  // count of 0.
  Records(int n, bool jobs) : recs_(static_cast<size_t>(n)) {
    for (auto &r : recs_) {
      r = loopargs_t{};
      r.buf = r.buf_malloc = static_cast<unsigned char *>(calloc(1, 16384 + 64));
      r.buf2 = r.buf2_malloc = static_cast<unsigned char *>(calloc(1, 16384 + 64));
      r.testnum = 3;  // 1024 bytes
      if (jobs) r.wait_ctx = ASYNC_WAIT_CTX_new();
    }
  }
  // Members a test never filled are still null from loopargs_t{}, and these free functions ignore
  // null, so a partly prepared record can be destroyed too.
  ~Records() {
    for (auto &r : recs_) {
      free(r.buf_malloc);
      free(r.buf2_malloc);
      EVP_CIPHER_CTX_free(r.ctx);
      ASYNC_WAIT_CTX_free(r.wait_ctx);
      // The digest contexts carry key contexts they do not own.
      if (r.sm2_ctx[0] != nullptr) EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(r.sm2_ctx[0]));
      if (r.sm2_vfy_ctx[0] != nullptr) EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(r.sm2_vfy_ctx[0]));
      // The digest contexts go after the lines above, which still read the key contexts out of
      // them.
      EVP_MD_CTX_free(r.sm2_ctx[0]);
      EVP_MD_CTX_free(r.sm2_vfy_ctx[0]);
      EVP_PKEY_CTX_free(r.sm2_pctx[0]);
      EVP_PKEY_free(r.sm2_pkey[0]);
      EVP_PKEY_CTX_free(r.ecc_ctx);
      EVP_PKEY_free(r.ecc_pkey);
      EC_KEY_free(r.ecc_eckey);
    }
  }
  loopargs_t *get() { return recs_.data(); }
  loopargs_t &operator[](size_t i) { return recs_[i]; }
  size_t size() const { return recs_.size(); }

 private:
  std::vector<loopargs_t> recs_;
};

// run_benchmark with `run` set and cleared by an alarm 30 ms later.
int Measure(int jobs, int (*loop)(void *), loopargs_t *recs) {
  // `run` is set before the timer is armed. The other way round, an early alarm could be
  // overwritten by this 1 and the loop would never be told to stop.
  run.store(1);
  // The zero it_interval makes the timer fire once.
  itimerval t = {};
  t.it_value.tv_usec = 30000;
  setitimer(ITIMER_REAL, &t, nullptr);
  const int count = run_benchmark(jobs, loop, recs);
  // An all-zero it_value disarms the timer. A loop that fails returns long before 30 ms, and its
  // pending alarm would otherwise clear `run` in a later measurement.
  t.it_value.tv_usec = 0;
  setitimer(ITIMER_REAL, &t, nullptr);
  run.store(0);
  return count;
}

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A fresh SM4-CBC context (the engine's, as the default) in every record.
void CipherContexts(Records &r, int enc) {
  for (size_t i = 0; i < r.size(); ++i) {
    // Freeing the old context lets a test call this repeatedly on the same records.
    EVP_CIPHER_CTX_free(r[i].ctx);
    r[i].ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_CipherInit_ex(r[i].ctx, EVP_sm4_cbc(), nullptr, kKey, iv, enc), 1);
    // With padding on, decryption would hold back the last block and check it as padding. The
    // 1024-byte inputs are 64 whole 16-byte blocks, so none is needed.
    EVP_CIPHER_CTX_set_padding(r[i].ctx, 0);
  }
}

class BenchLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    decrypt = 0;
    proactive_poll = 0;
    evp_md = EVP_sm3();
    // The engine is shared and JobsThroughTheEngine sends it other mode commands, so each test
    // issues its own starting command.
    ASSERT_TRUE(Cmd("use_qlx_auto_sel"));
  }
  void TearDown() override {
    // Environment variables outlive a test; EngineFailuresGiveMinusOne sets this one and leaves
    // the removal to this line.
    unsetenv("QLX_ENGINE_FAULT");
    decrypt = 0;
    proactive_poll = 0;
  }
};

TEST_F(BenchLoops, SymmetricLoopsCountUntilTheAlarm) {
  const struct {
    const char *name;
    int (*loop)(void *);
    int dec;
    bool cipher;
  } kLoops[] = {{"EVP_Update enc", EVP_Update_loop, 0, true}, {"EVP_Update dec", EVP_Update_loop, 1, true},
                {"EVP_Digest", EVP_Digest_loop, 0, false},     {"RAND_bytes", RAND_bytes_loop, 0, false},
                {"SM3_hmac", SM3_hmac_loop, 0, false},         {"IPSec enc", IPSec_hmac_sm4_loop, 0, false},
                {"IPSec dec", IPSec_hmac_sm4_loop, 1, false}};
  for (const auto &k : kLoops) {
    SCOPED_TRACE(k.name);
    Records r(1, false);
    decrypt = k.dec;
    if (k.cipher) CipherContexts(r, !k.dec);
    run.store(0);
    EXPECT_EQ(run_benchmark(0, k.loop, r.get()), 0);
    // The measured run gets new contexts instead of the ones the first call was given.
    if (k.cipher) CipherContexts(r, !k.dec);
    EXPECT_GE(Measure(0, k.loop, r.get()), 1);
  }
}

// With testnum 0 the loop takes its length from lengths[0]. 100 is 6 blocks of 16 and 4 bytes
// over, so it is refused; 112 is exactly 7 blocks.
TEST_F(BenchLoops, IpsecNeedsWholeBlocks) {
  static const int k100[1] = {100}, k112[1] = {112};
  Records r(1, false);
  r[0].testnum = 0;
  lengths = k100;
  EXPECT_EQ(Measure(0, IPSec_hmac_sm4_loop, r.get()), -1);
  lengths = k112;
  EXPECT_GE(Measure(0, IPSec_hmac_sm4_loop, r.get()), 1);
  // The fixture does not reset `lengths`, so it is put back here. The checks above are EXPECTs,
  // which let the test reach this line after a failure.
  lengths = lengths_list;
}

// SM2 key pair made by the engine, with signing, verifying and encryption
// contexts in record |r| as the benchmark makes them.
void Sm2Record(loopargs_t &r) {
  static const char kId[] = "1234567812345678";
  EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_id(NID_sm2, e);
  ASSERT_NE(kc, nullptr);
  ASSERT_GT(EVP_PKEY_keygen_init(kc), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kc, NID_sm2), 0);
  ASSERT_EQ(EVP_PKEY_keygen(kc, &r.sm2_pkey[0]), 1);
  EVP_PKEY_CTX_free(kc);
  r.sm2_ctx[0] = EVP_MD_CTX_new();
  r.sm2_vfy_ctx[0] = EVP_MD_CTX_new();
  EVP_PKEY_CTX *sc = EVP_PKEY_CTX_new(r.sm2_pkey[0], nullptr);
  EVP_PKEY_CTX *vc = EVP_PKEY_CTX_new(r.sm2_pkey[0], nullptr);
  // The length 16 leaves out the string's terminating zero.
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(sc, kId, 16), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_id(vc, kId, 16), 1);
  // Attaching does not hand over ownership: sc and vc stay the record's to free, which ~Records
  // does by fetching them back from the digest contexts.
  EVP_MD_CTX_set_pkey_ctx(r.sm2_ctx[0], sc);
  EVP_MD_CTX_set_pkey_ctx(r.sm2_vfy_ctx[0], vc);
  ASSERT_GT(EVP_PKEY_sign_init(sc), 0);
  ASSERT_GT(EVP_PKEY_verify_init(vc), 0);
  r.sm2_pctx[0] = EVP_PKEY_CTX_new(r.sm2_pkey[0], e);
  ASSERT_GT(EVP_PKEY_encrypt_init(r.sm2_pctx[0]), 0);
  r.testnum = 0;
  r.sigsize = 72;
}

// The fixed P-256 key in record |r|, its context set up for |verify| or signing.
void EccRecord(loopargs_t &r, bool verify) {
  // The frees let PublicKeyLoops call this a second time to turn the record from signing to
  // verifying.
  EVP_PKEY_CTX_free(r.ecc_ctx);
  EVP_PKEY_free(r.ecc_pkey);
  EC_KEY_free(r.ecc_eckey);
  r.ecc_eckey = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_KEY_oct2priv(r.ecc_eckey, ecc_pkey_data, 32), 1);
  // 65 bytes are an uncompressed point: one form byte and two coordinates of 32 bytes.
  ASSERT_EQ(EC_KEY_oct2key(r.ecc_eckey, ecc_key_data, 65, nullptr), 1);
  r.ecc_pkey = EVP_PKEY_new();
  // set1 takes a reference of its own, so the record still owns ecc_eckey and frees both objects.
  ASSERT_EQ(EVP_PKEY_set1_EC_KEY(r.ecc_pkey, r.ecc_eckey), 1);
  r.ecc_ctx = EVP_PKEY_CTX_new(r.ecc_pkey, nullptr);
  ASSERT_GT(verify ? EVP_PKEY_verify_init(r.ecc_ctx) : EVP_PKEY_sign_init(r.ecc_ctx), 0);
}

// A new SM2 context of the record's key in sm2_pctx, set up to decrypt
// (or encrypt).
void DecryptionContext(loopargs_t &r, bool enc = false) {
  // Needs the key that Sm2Record put in sm2_pkey. A context is initialised for one operation, so
  // changing direction means building a new one.
  EVP_PKEY_CTX_free(r.sm2_pctx[0]);
  r.sm2_pctx[0] = EVP_PKEY_CTX_new(r.sm2_pkey[0], e);
  ASSERT_GT(enc ? EVP_PKEY_encrypt_init(r.sm2_pctx[0]) : EVP_PKEY_decrypt_init(r.sm2_pctx[0]), 0);
}
void EncryptionContext(loopargs_t &r) { DecryptionContext(r, true); }

// The order of the calls carries data: decryption works on what the encryption before it left in
// the record, and verification on the signature of the signing run.
TEST_F(BenchLoops, PublicKeyLoops) {
  Records r(1, false);
  Sm2Record(r[0]);
  EccRecord(r[0], false);
  // An ASSERT inside a helper returns from that helper alone, so the test has to ask whether one
  // failed.
  ASSERT_FALSE(HasFatalFailure());
  unsigned char plain[16];
  memcpy(plain, r[0].buf, 16);
  run.store(0);
  EXPECT_EQ(run_benchmark(0, SM2_sign_loop, r.get()), 0);
  EXPECT_EQ(run_benchmark(0, ECC_sign_loop, r.get()), 0);
  EXPECT_EQ(run_benchmark(0, SM2_enc_loop, r.get()), 1);  // one operation whatever `run` says
  EXPECT_EQ(memcmp(r[0].buf, plain, 16), 0);
  DecryptionContext(r[0]);
  EXPECT_EQ(run_benchmark(0, SM2_dec_loop, r.get()), 1);
  EXPECT_EQ(memcmp(r[0].buf, plain, 16), 0);
  EXPECT_GE(Measure(0, SM2_sign_loop, r.get()), 1);
  EXPECT_GT(r[0].sigsize, 64u);
  // Two 256-bit integers in DER take at most 2 + 2 * (2 + 33) = 72 bytes, the 33rd being a leading
  // zero when the top bit is set.
  EXPECT_LE(r[0].sigsize, 72u);
  EXPECT_GE(Measure(0, SM2_verify_loop, r.get()), 1);
  EncryptionContext(r[0]);
  EXPECT_GE(Measure(0, SM2_enc_loop, r.get()), 1);
  DecryptionContext(r[0]);
  EXPECT_GE(Measure(0, SM2_dec_loop, r.get()), 1);
  EXPECT_EQ(memcmp(r[0].buf, plain, 16), 0);  // the decryption gave the message back
  EXPECT_GE(Measure(0, ECC_sign_loop, r.get()), 1);
  EccRecord(r[0], true);
  run.store(0);
  EXPECT_EQ(run_benchmark(0, ECC_verify_loop, r.get()), 0);
  EXPECT_GE(Measure(0, ECC_verify_loop, r.get()), 1);
}

TEST_F(BenchLoops, EngineFailuresGiveMinusOne) {
  Records r(1, false);
  Sm2Record(r[0]);
  EccRecord(r[0], false);
  ASSERT_FALSE(HasFatalFailure());
  // Set after the keys are made, so the preparation itself runs without the fault.
  setenv("QLX_ENGINE_FAULT", "fail_update", 1);
  for (int dec : {0, 1}) {
    decrypt = dec;
    // Sm2Record left testnum at 0; the symmetric loops are to run at 1024 bytes again.
    r[0].testnum = 3;
    CipherContexts(r, !dec);
    EXPECT_EQ(Measure(0, EVP_Update_loop, r.get()), -1) << dec;
    EXPECT_EQ(Measure(0, IPSec_hmac_sm4_loop, r.get()), -1) << dec;
  }
  setenv("QLX_ENGINE_FAULT", "refuse_sign", 1);
  r[0].testnum = 0;
  EXPECT_EQ(Measure(0, SM2_sign_loop, r.get()), -1);
  EXPECT_EQ(Measure(0, ECC_sign_loop, r.get()), -1);
}

TEST_F(BenchLoops, JobsThroughTheEngine) {
  ASSERT_TRUE(Cmd("use_ccp_all"));
  ASSERT_TRUE(Cmd("use_notified_mode"));
  for (int dev = 0; dev < 2; ++dev)
    for (int q = 0; q < 5; ++q)
      (void)BenchEnv::Machine().Ctl("ccp " + std::to_string(dev) + " latency " + std::to_string(q) + " 200");
  // The pool holds 64 jobs, as many as the largest run below starts at once.
  ASSERT_EQ(ASYNC_init_thread(64, 64), 1);
  // Select first: a thread that fetched the poll functions drives its own
  // completions from then on.
  for (unsigned proactive : {0u, 1u}) {
    proactive_poll = proactive;
    for (int jobs : {8, 64}) {
      SCOPED_TRACE(std::to_string(jobs) + (proactive ? " proactive" : " select"));
      Records r(jobs, true);
      CipherContexts(r, 1);
      // The counter keeps growing across runs, so it is sampled anew for each one and only the
      // increase counts.
      const uint64_t before = qlx::test::SimCcpCounter(BenchEnv::Machine(), 0, "descriptors");
      EXPECT_GE(Measure(jobs, EVP_Update_loop, r.get()), 1);
      EXPECT_GT(qlx::test::SimCcpCounter(BenchEnv::Machine(), 0, "descriptors"), before);  // on the device
      // No job may be left paused, since the record's wait context is freed at the end of this
      // block.
      for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].inprogress_job, nullptr);
      EXPECT_GE(Measure(jobs, SM3_hmac_loop, r.get()), 1);
    }
  }
  ASYNC_cleanup_thread();
  // The machine outlives this test, so the latency set above goes back to 0.
  for (int dev = 0; dev < 2; ++dev)
    for (int q = 0; q < 5; ++q)
      (void)BenchEnv::Machine().Ctl("ccp " + std::to_string(dev) + " latency " + std::to_string(q) + " 0");
}

}  // namespace
