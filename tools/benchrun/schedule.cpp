// The worker schedule: every selected test in its fixed order, with the
// keys and contexts each needs, timed around run_benchmark.
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "tools/benchrun/ecc_data.h"
#include "tools/benchrun/loops.h"
#include "tools/benchrun/multi.h"
#include "tools/benchrun/records.h"
#include "tools/benchrun/report.h"
#include "tools/speedlib/apps.h"
#include "tools/test_util/harness_log.h"

namespace {

// The default SM2 user identity of GM/T 0009.
const char kSm2Id[] = "1234567812345678";

// Runs the selected benchmarks one after another for a single worker, which is either a process or
// a thread. multi_fn fills a Worker with its records and labels, and Schedule passes it to one
// phase per test. A phase prepares keys and contexts in the records, waits at the start barrier,
// times a loop through Measure, then prints and stores the rate or, in thread mode, hands it to
// Close. Threads share the barriers, so they must go through the same measurements in the same
// order, which is why a failed SM2 step calls Skip.
struct Worker {
  int index;
  loopargs_t *la;
  unsigned n;
  const char *labels[ALGOR_NUM];
};

// Ends the whole process, so in thread mode one failing worker stops the others too. The message
// goes through "%s", so a percent sign in it is printed as it stands.
[[noreturn]] void Die(const char *msg) {
  HARNESS_LOG(HARNESS_LOG_ERR, "%s", msg);
  exit(1);
}

// The store is atomic because the flag can change while a loop is polling it; relaxed order gives
// no ordering for other data.
void SetRunning(int v) { run.store(v, std::memory_order_relaxed); }

// One measurement: in the process modes arm the alarm and the process
// stopwatch; in thread mode the controller owns `run` and the alarm, and
// the worker times itself and meets the others at the close barrier.
// *secs_out gets the seconds measured; returns the count.
int Measure(const Worker &w, int secs, int (*loop)(void *), double *secs_out) {
  if (multi_thread != 0) {
    // t0 stays on this worker's stack and is handed back to the second call, so threads do not
    // share a stopwatch.
    const double t0 = thread_time_F(0, usertime, 0);
    const int count = run_benchmark(static_cast<int>(async_jobs), loop, w.la);
    *secs_out = thread_time_F(1, usertime, t0);
    return count;
  }
  // run must be 1 before the loop starts, or the loop would stop with a count of 0. It is set
  // before the alarm is armed, so this store cannot overwrite a stop that the alarm causes.
  SetRunning(1);
  alarm(static_cast<unsigned>(secs));
  app_tminterval(0, usertime);
  const int count = run_benchmark(static_cast<int>(async_jobs), loop, w.la);
  *secs_out = app_tminterval(1, usertime);
  // A loop can end early on an error; cancelling the alarm keeps it from going off during a later
  // setup or measurement.
  alarm(0);
  return count;
}

// Thread mode: the rate of this worker, then the close barrier.
void Close(const Worker &w, double rate) {
  if (multi_thread == 0) return;
  // The rate is stored before the barrier, so it is in place once the workers have met there.
  thread_local_result[w.index] = rate;
  worker_barrier();
}

// The start barrier (process modes: only with multi and where asked).
void Start(bool process_barrier) {
  // Threads wait here whatever the argument says; process_barrier matters for forked workers
  // alone.
  if (multi_thread != 0) worker_barrier();
  else if (process_barrier && multi != 0) process_start_barrier();
}

// A measurement this worker skips: in thread mode it still passes both
// barriers, with rate 0, so that the others are not held up.
void Skip(const Worker &w) {
  if (multi_thread == 0) return;
  worker_barrier();
  Close(w, 0);
}

// The symmetric loops return -1 on an error and 0 when no pass finished, so a usable rate needs a
// count of at least 1.
void CheckCount(int count) {
  if (count < 1) Die("The result is negative number or zero\n");
}

// ---- symmetric phases ----

void SetTestnum(const Worker &w, int t) {
  // The symmetric loops use testnum as an index into lengths, so it must be set in all n records
  // before a loop starts.
  for (unsigned i = 0; i < w.n; ++i) w.la[i].testnum = t;
}

// One symmetric measurement of test |k| at length index |t|.
void SymmetricMeasurement(const Worker &w, int k, int t, int (*loop)(void *), bool check) {
  if (multi_thread == 0) print_message_no_alarm(w.labels[k], lengths[t], seconds.sym);
  double secs = 0;
  const int count = Measure(w, seconds.sym, loop, &secs);
  // With check set, a count below 1 ends the process here. Without it the count goes on: a thread
  // reports rate 0 for a negative one, while print_result ends the process.
  if (check) CheckCount(count);
  if (multi_thread != 0) {
    // The brackets make count / secs a double before the length is multiplied in, so the product
    // is not an int that could overflow. For 1024 bytes and 3,000,000 passes in 3.0 s the rate is
    // 1,024,000,000 bytes per second.
    Close(w, count > 0 ? lengths[t] * (count / secs) : 0);
  } else {
    print_result(k, t, count, w.labels, secs);
  }
}

// Builds a new context under a new random key for each length and frees it after the measurement,
// so no cipher state passes from one length to the next.
void EvpCipherPhase(const Worker &w) {
  for (unsigned t = 0; t < size_num; ++t) {
    for (unsigned i = 0; i < w.n; ++i) {
      loopargs_t &r = w.la[i];
      r.ctx = EVP_CIPHER_CTX_new();
      if (r.ctx == nullptr) Die("EVP_CIPHER_CTX_new failure\n");
      r.testnum = static_cast<int>(t);
      // The first init sets cipher, direction and IV without a key, because the key length and
      // EVP_CIPHER_CTX_rand_key depend on the cipher. The second init adds the key, and its -1
      // leaves the direction unchanged.
      if (!EVP_CipherInit_ex(r.ctx, evp_cipher, nullptr, nullptr, iv, decrypt != 0 ? 0 : 1))
        Die("EVP_CipherInit_ex failure\n");
      // With padding on, a decrypting update would hold back the last block. With it off, a block
      // cipher turns a 1024-byte update into 1024 bytes of output.
      EVP_CIPHER_CTX_set_padding(r.ctx, 0);
      const int keylen = EVP_CIPHER_CTX_get_key_length(r.ctx);
      // The minimum of 1 avoids a zero-size allocation; OPENSSL_clear_free below must be given the
      // same size.
      r.key = static_cast<unsigned char *>(app_malloc(static_cast<size_t>(keylen > 0 ? keylen : 1), "evp_cipher key"));
      const bool ok = EVP_CIPHER_CTX_rand_key(r.ctx, r.key) == 1 &&
                      EVP_CipherInit_ex(r.ctx, nullptr, nullptr, r.key, nullptr, -1) == 1;
      // The context has taken in the key by now, so this copy is wiped and freed before ok is
      // tested, on failure as well.
      OPENSSL_clear_free(r.key, static_cast<size_t>(keylen > 0 ? keylen : 1));
      r.key = nullptr;
      if (!ok) Die("EVP_CipherInit_ex failure\n");
    }
    if (multi_thread == 0) {
      print_message_no_alarm(w.labels[D_EVP], lengths[t], seconds.sym);
      // A forked worker makes one untimed update before the barrier, which keeps first-use costs
      // out of the measurement. Its result is ignored.
      if (multi != 0) {
        int outl = 0;
        (void)(decrypt != 0 ? EVP_DecryptUpdate(w.la[0].ctx, w.la[0].buf, &outl, w.la[0].buf, lengths[t])
                            : EVP_EncryptUpdate(w.la[0].ctx, w.la[0].buf, &outl, w.la[0].buf, lengths[t]));
        process_start_barrier();
      }
    } else {
      worker_barrier();
    }
    double secs = 0;
    const int count = Measure(w, seconds.sym, EVP_Update_loop, &secs);
    CheckCount(count);
    if (multi_thread != 0) Close(w, lengths[t] * (count / secs));
    else print_result(D_EVP, static_cast<int>(t), count, w.labels, secs);
    for (unsigned i = 0; i < w.n; ++i) {
      EVP_CIPHER_CTX_free(w.la[i].ctx);
      w.la[i].ctx = nullptr;
    }
  }
}

void EvpDigestPhase(const Worker &w) {
  for (unsigned t = 0; t < size_num; ++t) {
    SetTestnum(w, static_cast<int>(t));
    // As in the cipher phase, forked workers make one untimed pass before they meet at the
    // barrier.
    if (multi_thread == 0 && multi != 0) {
      unsigned char md[EVP_MAX_MD_SIZE];
      (void)EVP_Digest(w.la[0].buf, static_cast<size_t>(lengths[t]), md, nullptr, evp_md, nullptr);
    }
    Start(true);
    SymmetricMeasurement(w, D_EVP, static_cast<int>(t), EVP_Digest_loop, true);
  }
}

// The loops passed here make their own contexts, so the records need no setup beyond testnum.
void SymmetricPhase(const Worker &w, int k, int (*loop)(void *)) {
  for (unsigned t = 0; t < size_num; ++t) {
    SetTestnum(w, static_cast<int>(t));
    Start(true);
    SymmetricMeasurement(w, k, static_cast<int>(t), loop, false);
  }
}

// ---- SM2 ----

// A new SM2 key pair: by the engine when there is one, else OpenSSL's
// SM2 key type (an EC key on the SM2 curve would not sign as SM2).
EVP_PKEY *NewSm2Key() {
  EVP_PKEY_CTX *kc = e != nullptr ? EVP_PKEY_CTX_new_id(NID_sm2, e) : EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY *key = nullptr;
  // ok carries the first failure through the remaining steps, so control reaches the clean-up
  // below on both paths.
  bool ok = kc != nullptr && EVP_PKEY_keygen_init(kc) > 0;
  // The engine's context has to be told the curve before key generation; OpenSSL's own SM2 type
  // already implies it.
  if (ok && e != nullptr)
    ok = EVP_PKEY_CTX_ctrl(kc, NID_sm2, EVP_PKEY_OP_PARAMGEN | EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID,
                           NID_sm2, nullptr) > 0;
  ok = ok && EVP_PKEY_keygen(kc, &key) > 0;
  // Data attached to the context is freed first and the pointer cleared, so the context is not
  // released with a dangling pointer.
  if (kc != nullptr && EVP_PKEY_CTX_get_data(kc) != nullptr) {
    OPENSSL_free(EVP_PKEY_CTX_get_data(kc));
    EVP_PKEY_CTX_set_data(kc, nullptr);
  }
  EVP_PKEY_CTX_free(kc);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// The key context of |key| for encryption and decryption (the engine's
// when there is one).
EVP_PKEY_CTX *Sm2CryptContext(EVP_PKEY *key) { return EVP_PKEY_CTX_new(key, e); }

// Can be called on a record whose SM2 fields are null or already released, because the frees
// accept null and the fields are cleared at the end. Both setup functions rely on this to drop the
// keys of an earlier phase.
void FreeSm2(loopargs_t &r) {
  // EVP_MD_CTX_set_pkey_ctx leaves ownership of the key context with the caller. The pointers must
  // therefore be fetched before the digest contexts are freed, and released separately.
  EVP_PKEY_CTX *sc = r.sm2_ctx[0] != nullptr ? EVP_MD_CTX_get_pkey_ctx(r.sm2_ctx[0]) : nullptr;
  EVP_PKEY_CTX *vc = r.sm2_vfy_ctx[0] != nullptr ? EVP_MD_CTX_get_pkey_ctx(r.sm2_vfy_ctx[0]) : nullptr;
  EVP_MD_CTX_free(r.sm2_ctx[0]);
  EVP_MD_CTX_free(r.sm2_vfy_ctx[0]);
  EVP_PKEY_CTX_free(sc);
  EVP_PKEY_CTX_free(vc);
  EVP_PKEY_CTX_free(r.sm2_pctx[0]);
  EVP_PKEY_free(r.sm2_pkey[0]);
  r.sm2_ctx[0] = r.sm2_vfy_ctx[0] = nullptr;
  r.sm2_pctx[0] = nullptr;
  r.sm2_pkey[0] = nullptr;
}

bool Sm2SignSetup(loopargs_t &r) {
  FreeSm2(r);
  r.sm2_ctx[0] = EVP_MD_CTX_new();
  r.sm2_vfy_ctx[0] = EVP_MD_CTX_new();
  r.sm2_pkey[0] = NewSm2Key();
  if (r.sm2_ctx[0] == nullptr || r.sm2_vfy_ctx[0] == nullptr || r.sm2_pkey[0] == nullptr) return false;
  EVP_PKEY_CTX *sc = EVP_PKEY_CTX_new(r.sm2_pkey[0], nullptr);
  EVP_PKEY_CTX *vc = EVP_PKEY_CTX_new(r.sm2_pkey[0], nullptr);
  // Both contexts are attached before the null test, so if just one could be created FreeSm2 still
  // finds it.
  EVP_MD_CTX_set_pkey_ctx(r.sm2_ctx[0], sc);
  EVP_MD_CTX_set_pkey_ctx(r.sm2_vfy_ctx[0], vc);
  if (sc == nullptr || vc == nullptr) return false;
  // OpenSSL's own SM2 (no engine) answers the later sign and verify init
  // with 0 once an identity is set; the identity enters only a DigestSign's
  // Z, never a signature of a 32-byte value, so it is left out there.
  return e == nullptr || (EVP_PKEY_CTX_set1_id(sc, kSm2Id, 16) == 1 && EVP_PKEY_CTX_set1_id(vc, kSm2Id, 16) == 1);
}

bool Sm2SignCheck(loopargs_t &r) {
  // sigsize is the room in buf2 on entry and the real signature length on return. The verify check
  // needs that length and the signature left in buf2.
  r.sigsize = 72;
  EVP_PKEY_CTX *sc = EVP_MD_CTX_get_pkey_ctx(r.sm2_ctx[0]);
  return EVP_PKEY_sign_init(sc) >= 1 && EVP_PKEY_sign(sc, r.buf2, &r.sigsize, r.buf, 32) > 0;
}

// Checks the signature that Sm2SignCheck left in buf2, so buf, buf2 and sigsize must still belong
// together. EVP_PKEY_verify gives 0 for a mismatch and a negative value for other errors, hence
// the test for exactly 1.
bool Sm2VerifyCheck(loopargs_t &r) {
  r.inprogress_job = nullptr;
  EVP_PKEY_CTX *vc = EVP_MD_CTX_get_pkey_ctx(r.sm2_vfy_ctx[0]);
  return EVP_PKEY_verify_init(vc) >= 1 && EVP_PKEY_verify(vc, r.buf2, r.sigsize, r.buf, 32) == 1;
}

// New wait contexts for the next half of a public-key test; false after
// the message.
bool RenewWaitContexts(const Worker &w) {
  if (async_jobs == 0) return true;
  for (unsigned i = 0; i < w.n; ++i) {
    // The field is overwritten straight after the free, so even when the allocation fails it holds
    // null and not a stale pointer.
    ASYNC_WAIT_CTX_free(w.la[i].wait_ctx);
    w.la[i].wait_ctx = ASYNC_WAIT_CTX_new();
    if (w.la[i].wait_ctx == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "Error creating the ASYNC_WAIT_CTX\n");
      return false;
    }
  }
  return true;
}

// One SM2 measurement: |op| names it; |store| receives the rate.
void Sm2Measurement(const Worker &w, bool barrier, const char *op, int (*loop)(void *), double *store,
                    const char *mr_fmt, const char *fmt) {
  SetTestnum(w, 0);
  Start(barrier);
  if (multi_thread == 0) pkey_print_message_no_alarm(op, "CurveSM2", seconds.sm2);
  double secs = 0;
  const long count = Measure(w, seconds.sm2, loop, &secs);
  CheckCount(static_cast<int>(count));
  const double rate = count / secs;
  // Threads return before the log line and before *store, which is a shared result; their rates
  // travel through thread_local_result.
  if (multi_thread != 0) {
    Close(w, rate);
    return;
  }
  // Both formats take the same arguments in the same order: a long, an unsigned, a string and a
  // double. A changed format must keep to that.
  if (mr_fmt != nullptr && mr != 0) HARNESS_LOG(HARNESS_LOG_INFO, mr_fmt, count, 256u, "CurveSM2", secs);
  else HARNESS_LOG(HARNESS_LOG_INFO, fmt, count, 256u, "CurveSM2", secs);
  *store = rate;
}

// Signs and verifies under the keys made once at the top. The trial operations run before the
// timed ones, so a setup that cannot sign or verify is skipped and not measured.
void Sm2SignPhase(const Worker &w) {
  bool ok = true;
  for (unsigned i = 0; i < w.n && ok; ++i) ok = Sm2SignSetup(w.la[i]);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "SM2 sign failure.\n");
    // The phase holds two measurements, sign and verify, so a worker that gives up here passes the
    // barriers of both.
    Skip(w);
    Skip(w);
    return;
  }
  for (unsigned i = 0; i < w.n && ok; ++i) ok = Sm2SignCheck(w.la[i]);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "SM2 sign failure.  No SM2 sign will be done.\n");
    Skip(w);
  } else {
    Sm2Measurement(w, true, "sign", SM2_sign_loop, &sm2sign_results[0][0], "+sign %ld %u %s %.2f\n",
                   "%ld %u bits %s signs in %.2fs \n");
  }
  if (!RenewWaitContexts(w)) exit(1);
  sleep(1);
  // Verification needs the signature made by the sign check, so a failed sign rules it out as
  // well.
  bool vok = ok;
  for (unsigned i = 0; i < w.n && vok; ++i) vok = Sm2VerifyCheck(w.la[i]);
  if (!vok) {
    sleep(1);
    HARNESS_LOG(HARNESS_LOG_ERR, "SM2 verify failure.  No SM2 verify will be done.\n");
    // Atomic because several threads may clear this shared flag at once.
    __atomic_store_n(&sm2sign_doit[0], 0, __ATOMIC_RELAXED);
    Skip(w);
    return;
  }
  sleep(1);
  Sm2Measurement(w, false, "verify", SM2_verify_loop, &sm2sign_results[0][1], "+verify %ld %ubits %s %.2fs\n",
                 "%ld %u bits %s verify in %.2fs\n");
}

// Starts from FreeSm2 because the sign phase leaves its key and contexts in the record.
bool Sm2EncSetup(loopargs_t &r) {
  FreeSm2(r);
  r.sm2_pkey[0] = NewSm2Key();
  if (r.sm2_pkey[0] == nullptr) return false;
  r.sm2_pctx[0] = Sm2CryptContext(r.sm2_pkey[0]);
  return r.sm2_pctx[0] != nullptr && EVP_PKEY_encrypt_init(r.sm2_pctx[0]) >= 1;
}

bool Sm2EncCheck(loopargs_t &r) {
  size_t outlen = 0;
  // The call with a null output asks for the size; the second writes the ciphertext to buf2 and
  // sets outlen to its real length. Decryption must be given that length, so it is kept in
  // sm2_outlen.
  if (EVP_PKEY_encrypt(r.sm2_pctx[0], nullptr, &outlen, r.buf, 16) < 1) return false;
  if (EVP_PKEY_encrypt(r.sm2_pctx[0], r.buf2, &outlen, r.buf, 16) <= 0) return false;
  r.sm2_outlen[0] = outlen;
  return true;
}

bool Sm2DecCheck(loopargs_t &r) {
  r.inprogress_job = nullptr;
  unsigned char kept[16];
  // Decryption writes its result back into buf, over the plaintext. Without this copy the
  // comparison would check buf against itself.
  memcpy(kept, r.buf, 16);
  // The old context was initialised for encryption; a new one is made from the same key, which
  // must stay alive until decryption is done.
  EVP_PKEY_CTX_free(r.sm2_pctx[0]);
  r.sm2_pctx[0] = Sm2CryptContext(r.sm2_pkey[0]);
  size_t outlen = 0;
  return r.sm2_pctx[0] != nullptr && EVP_PKEY_decrypt_init(r.sm2_pctx[0]) >= 1 &&
         EVP_PKEY_decrypt(r.sm2_pctx[0], nullptr, &outlen, r.buf2, r.sm2_outlen[0]) >= 1 &&
         EVP_PKEY_decrypt(r.sm2_pctx[0], r.buf, &outlen, r.buf2, r.sm2_outlen[0]) >= 1 && outlen == 16 &&
         memcmp(r.buf, kept, 16) == 0;
}

void Sm2EncPhase(const Worker &w) {
  bool ok = true;
  for (unsigned i = 0; i < w.n && ok; ++i) ok = Sm2EncSetup(w.la[i]);
  if (!ok) {
    for (unsigned i = 0; i < w.n; ++i) FreeSm2(w.la[i]);
    HARNESS_LOG(HARNESS_LOG_ERR, "SM2 encryption failure.\n");
    Skip(w);
    Skip(w);
    return;
  }
  for (unsigned i = 0; i < w.n && ok; ++i) ok = Sm2EncCheck(w.la[i]);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "SM2 encryption failure.  No SM2 encryption will be done.\n");
    Skip(w);
  } else {
    SetTestnum(w, 0);
    Start(true);
    if (multi_thread == 0) pkey_print_message_no_alarm("encryption", "CurveSM2", seconds.sm2);
    double secs = 0;
    const long count = Measure(w, seconds.sm2, SM2_enc_loop, &secs);
    CheckCount(static_cast<int>(count));
    if (multi_thread != 0) {
      Close(w, count / secs);
    } else {
      if (mr != 0) HARNESS_LOG(HARNESS_LOG_INFO, "+enc %ld %s %.2fs\n", count, "CurveSM2", secs);
      else HARNESS_LOG(HARNESS_LOG_INFO, "%ld %s encryptions in %.2fs \n", count, "CurveSM2", secs);
      sm2enc_results[0][0] = count / secs;
    }
  }
  // The pause grows by one second for each 16 processes: multi 0 or 15 gives 1, 16 gives 2 and 40
  // gives 3.
  const unsigned pause = static_cast<unsigned>(multi / 16 + 1);
  if (!RenewWaitContexts(w)) exit(1);
  sleep(pause);
  bool dok = ok;
  for (unsigned i = 0; i < w.n && dok; ++i) dok = Sm2DecCheck(w.la[i]);
  if (!dok) {
    sleep(pause);
    HARNESS_LOG(HARNESS_LOG_ERR, "SM2 decryption failure.  No SM2 decryption will be done.\n");
    __atomic_store_n(&sm2enc_doit[0], 0, __ATOMIC_RELAXED);
    Skip(w);
    return;
  }
  sleep(pause);
  SetTestnum(w, 0);
  // Forked workers are not lined up again for decryption; threads are.
  if (multi_thread != 0) worker_barrier();
  else pkey_print_message_no_alarm("decryption", "CurveSM2", seconds.sm2);
  double secs = 0;
  const long count = Measure(w, seconds.sm2, SM2_dec_loop, &secs);
  CheckCount(static_cast<int>(count));
  if (multi_thread != 0) {
    Close(w, count / secs);
    return;
  }
  if (mr != 0) HARNESS_LOG(HARNESS_LOG_INFO, "+dec %ld %s %.2fs\n", count, "CurveSM2", secs);
  else HARNESS_LOG(HARNESS_LOG_INFO, "%ld %s decryptions in %.2fs\n", count, "CurveSM2", secs);
  sm2enc_results[0][1] = count / secs;
}

// ---- ECDSA ----

void ReleaseEcc(const Worker &w) {
  // Clearing the fields lets PrepareEcc fill the records again for the second half. The EC key is
  // freed on its own because EVP_PKEY_set1_EC_KEY took a separate reference.
  for (unsigned i = 0; i < w.n; ++i) {
    EVP_PKEY_CTX_free(w.la[i].ecc_ctx);
    EVP_PKEY_free(w.la[i].ecc_pkey);
    EC_KEY_free(w.la[i].ecc_eckey);
    w.la[i].ecc_ctx = nullptr;
    w.la[i].ecc_pkey = nullptr;
    w.la[i].ecc_eckey = nullptr;
  }
}

// The fixed key in every record, its context initialised for |verify| or
// signing. false after the failing call's message.
bool PrepareEcc(const Worker &w, bool verify) {
  for (unsigned i = 0; i < w.n; ++i) {
    loopargs_t &r = w.la[i];
    const char *failed = nullptr;
    // The new pointers overwrite the fields, so earlier objects must have gone through ReleaseEcc.
    // The chain stops at the first failing call, since each step uses what the one before it made.
    r.ecc_eckey = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (r.ecc_eckey == nullptr) failed = "EC_KEY_new_by_curve_name failed!\n";
    else if (EC_KEY_oct2priv(r.ecc_eckey, ecc_pkey_data, sizeof ecc_pkey_data) != 1) failed = "EC_KEY_oct2priv failed!\n";
    else if (EC_KEY_oct2key(r.ecc_eckey, ecc_key_data, sizeof ecc_key_data, nullptr) != 1) failed = "EC_KEY_oct2key failed!\n";
    else if ((r.ecc_pkey = EVP_PKEY_new()) == nullptr) failed = "EVP_PKEY_new failed!\n";
    else if (EVP_PKEY_set1_EC_KEY(r.ecc_pkey, r.ecc_eckey) != 1) failed = "EVP_PKEY_set1_EC_KEY failed!\n";
    else if ((r.ecc_ctx = EVP_PKEY_CTX_new(r.ecc_pkey, nullptr)) == nullptr) failed = "EVP_PKEY_CTX_new failed!\n";
    else if (verify && EVP_PKEY_verify_init(r.ecc_ctx) < 1) failed = "EVP_PKEY_verify_init failed!\n";
    else if (!verify && EVP_PKEY_sign_init(r.ecc_ctx) < 1) failed = "EVP_PKEY_sign_init failed!\n";
    r.sigsize = 72;
    if (failed != nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, "%s", failed);
      return false;
    }
  }
  return true;
}

void EccMeasurement(const Worker &w, const char *what, int (*loop)(void *), double *store) {
  if (multi_thread == 0) HARNESS_LOG(HARNESS_LOG_INFO, "Doing ecc %s 256 bit for %ds\n", what, seconds.sm2);
  double secs = 0;
  const int count = Measure(w, seconds.sm2, loop, &secs);
  CheckCount(count);
  if (multi_thread != 0) Close(w, count / secs);
  else *store = count / secs;
}

// Returns 1 on a failed setup or trial operation, which ends the schedule. Verification is timed
// on a fixed signature from the data tables, so it does not depend on the signing half.
int EccPhase(const Worker &w) {
  if (!PrepareEcc(w, false)) return 1;
  Start(true);
  for (unsigned i = 0; i < w.n; ++i) {
    // Set anew for each record, because EVP_PKEY_sign replaces it with the actual signature
    // length.
    size_t sl = 72;
    if (EVP_PKEY_sign(w.la[i].ecc_ctx, w.la[i].buf, &sl, ecc_msg_sha256_digest_data, 32) < 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "ECC sign failure !\n");
      return 1;
    }
  }
  EccMeasurement(w, "sign", ECC_sign_loop, &ecc_sign_results[0]);
  ReleaseEcc(w);
  sleep(2);
  if (!PrepareEcc(w, true)) return 1;
  for (unsigned i = 0; i < w.n; ++i) {
    if (EVP_PKEY_verify(w.la[i].ecc_ctx, ecc_msg_sign_data_der, sizeof ecc_msg_sign_data_der,
                        ecc_msg_sha256_digest_data, 32) < 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "ECC verfiy failure !\n");
      return 1;
    }
  }
  if (multi_thread != 0) worker_barrier();
  EccMeasurement(w, "verify", ECC_verify_loop, &ecc_sign_results[1]);
  ReleaseEcc(w);
  return 0;
}

int Schedule(Worker &w) {
  if (doit[D_EVP] != 0 && evp_cipher != nullptr) EvpCipherPhase(w);
  // A cipher takes precedence: the digest runs under D_EVP when no cipher is set.
  if (doit[D_EVP] != 0 && evp_cipher == nullptr && evp_md != nullptr) EvpDigestPhase(w);
  // Filled after the EVP phases because the cipher loop overwrites buf in place. The 36 bytes
  // cover the 32 that the SM2 sign check signs and the 16 that are encrypted.
  for (unsigned i = 0; i < w.n; ++i)
    if (RAND_bytes(w.la[i].buf, 36) != 1) return 1;
  for (unsigned i = 0; i < w.n; ++i)
    if (RAND_bytes(w.la[i].buf2, 36) != 1) return 1;
  if (sm2sign_doit[0] != 0) Sm2SignPhase(w);
  if (sm2enc_doit[0] != 0) Sm2EncPhase(w);
  if (ecc_sign_doit != 0 && EccPhase(w) != 0) return 1;
  if (doit[D_SM3_HMAC] != 0) SymmetricPhase(w, D_SM3_HMAC, SM3_hmac_loop);
  if (doit[D_IPSEC] != 0) SymmetricPhase(w, D_IPSEC, IPSec_hmac_sm4_loop);
  if (doit[D_RAND] != 0) SymmetricPhase(w, D_RAND, RAND_bytes_loop);
  return 0;
}

}  // namespace

int multi_fn(int index) {
  Worker w{index, nullptr, loopargs_len, {}};
  // Each worker gets its own label table, so the D_EVP name set below does not alter the shared
  // names.
  memcpy(w.labels, names, sizeof w.labels);
  if (doit[D_EVP] != 0) w.labels[D_EVP] = OBJ_nid2ln(evp_cipher != nullptr ? EVP_CIPHER_get_nid(evp_cipher) : EVP_MD_get_type(evp_md));
  if (multi_thread == 0) {
    // These records are borrowed and not freed here; a thread allocates its own below and frees
    // them itself.
    w.la = process_loopargs;
    return w.la == nullptr ? 1 : Schedule(w);
  }
  // OpenSSL keeps the job pool per thread, so each worker thread has to create one. Equal limits
  // create all jobs up front.
  if (async_jobs != 0 && ASYNC_init_thread(async_jobs, async_jobs) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "Error creating the ASYNC job pool\n");
    return 1;
  }
  // The result is dropped, so an engine that rejects the command does not stop the run.
  if (proactive_poll == 0 && e != nullptr) (void)ENGINE_ctrl_cmd(e, "use_notified_mode", 0, nullptr, nullptr, 0);
  w.la = loopargs_alloc(loopargs_len, async_jobs != 0);
  if (w.la == nullptr) return 1;
  const int rc = Schedule(w);
  loopargs_free(w.la, loopargs_len);
  if (async_jobs != 0) ASYNC_cleanup_thread();
  return rc;
}
