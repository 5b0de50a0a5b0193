// async_jobs.h - OpenSSL ASYNC jobs driven the two ways applications drive
// the engine's: waiting on the jobs' wait-context descriptors (poll), or
// proactively through the engine's do_proactive_poll_ccp_func and
// get_ready_async_job_func. Each piece of work checks its own result
// against OpenSSL's own implementation (computed before the jobs run).
#ifndef QLX_TESTS_MODULES_ENGINE_ASYNC_JOBS_H
#define QLX_TESTS_MODULES_ENGINE_ASYNC_JOBS_H

#include <poll.h>

#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/modules/engine/pkey_env.h"

namespace qlx::test {

// One job's work: returns 1 when its result was right.
struct JobWork {
  std::function<int()> fn;
  int result = -1;
  int pauses = 0;
  bool finished = false;
};

struct JobRun {
  int pauses = 0, finished = 0, failed = 0;
  int max_fds = 0, min_fds = 1 << 30;  // descriptors a paused job's wait context held
  bool stuck = false;                  // no event within the failure bound
};

inline int JobMain(void *arg) { return (*static_cast<JobWork **>(arg))->fn(); }

// RunJobs: every work as a job on this thread, to the end. A wait of more
// than |stuck_ms| without any event ends the run as stuck (a failure bound,
// not a measurement). The first |held| jobs, once paused, are left paused
// until every other job has finished (an application that gets to some
// jobs late).
inline JobRun RunJobs(std::vector<JobWork> &works, bool proactive, int stuck_ms = 60000, size_t held = 0) {
  ENGINE *e = EngineEnv::Engine();
  const size_t n = works.size();
  std::vector<ASYNC_JOB *> jobs(n, nullptr);
  std::vector<ASYNC_WAIT_CTX *> waits(n, nullptr);
  std::vector<int> ret(n, 0);
  JobRun run;
  void (*poll_fn)(void) = nullptr;
  ASYNC_JOB *(*ready_fn)(void) = nullptr;
  if (proactive) {
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "do_proactive_poll_ccp_func", 0, &poll_fn, nullptr, 0), 1);
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "get_ready_async_job_func", 0, &ready_fn, nullptr, 0), 1);
    if (poll_fn == nullptr || ready_fn == nullptr) return run;
  }
  size_t live = 0;
  auto step = [&](size_t i) {
    JobWork *w = &works[i];
    switch (ASYNC_start_job(&jobs[i], waits[i], &ret[i], JobMain, &w, sizeof w)) {
      case ASYNC_PAUSE: {
        ++run.pauses;
        ++w->pauses;
        size_t nfds = 0;
        ASYNC_WAIT_CTX_get_all_fds(waits[i], nullptr, &nfds);
        run.max_fds = std::max(run.max_fds, static_cast<int>(nfds));
        run.min_fds = std::min(run.min_fds, static_cast<int>(nfds));
        return;
      }
      case ASYNC_FINISH:
        w->result = ret[i];
        w->finished = true;
        ++run.finished;
        break;
      default:
        ++run.failed;
        break;
    }
    jobs[i] = nullptr;
    --live;
  };
  for (size_t i = 0; i < n; ++i) {
    waits[i] = ASYNC_WAIT_CTX_new();
    ++live;
    step(i);
  }
  // Whether job i waits for the others now.
  auto holding = [&](size_t i) {
    if (i >= held) return false;
    size_t others = 0;
    for (size_t k = held; k < n; ++k) others += jobs[k] != nullptr ? 1 : 0;
    return others > 0;
  };
  std::vector<ASYNC_JOB *> deferred;  // proactive: ready while held
  while (live > 0 && !run.stuck) {
    if (proactive) {
      poll_fn();
      while (ASYNC_JOB *j = ready_fn()) deferred.push_back(j);
      std::vector<ASYNC_JOB *> later;
      for (ASYNC_JOB *j : deferred)
        for (size_t i = 0; i < n; ++i)
          if (jobs[i] == j) {
            if (holding(i)) later.push_back(j);
            else step(i);
          }
      deferred.swap(later);
      continue;
    }
    std::vector<pollfd> pfds;
    std::vector<size_t> owner;
    bool resumed = false;
    for (size_t i = 0; i < n; ++i) {
      if (jobs[i] == nullptr || holding(i)) continue;
      size_t nfds = 0;
      ASYNC_WAIT_CTX_get_all_fds(waits[i], nullptr, &nfds);
      if (nfds == 0) {  // nothing to wait on: resume at once
        step(i);
        resumed = true;
        continue;
      }
      std::vector<OSSL_ASYNC_FD> fds(nfds);
      ASYNC_WAIT_CTX_get_all_fds(waits[i], fds.data(), &nfds);
      for (OSSL_ASYNC_FD fd : fds) {
        pfds.push_back({fd, POLLIN, 0});
        owner.push_back(i);
      }
    }
    if (resumed || pfds.empty()) continue;
    const int r = poll(pfds.data(), pfds.size(), stuck_ms);
    if (r == 0) run.stuck = true;
    if (r <= 0) continue;
    std::vector<bool> done(n, false);
    for (size_t k = 0; k < pfds.size(); ++k) {
      const size_t i = owner[k];
      if ((pfds[k].revents & POLLIN) && !done[i] && jobs[i] != nullptr) {
        done[i] = true;
        step(i);
      }
    }
  }
  for (ASYNC_WAIT_CTX *w : waits) ASYNC_WAIT_CTX_free(w);
  return run;
}

// Works of each kind, checked against OpenSSL's own results.
inline JobWork Sm4Work(size_t len, uint32_t seed) {
  const Bytes key = Pattern(16, seed), iv = Pattern(16, seed + 1), in = Pattern(len, seed + 2);
  const Bytes want = Crypt(EVP_sm4_cbc(), nullptr, true, key, iv, in, false, false);
  return {[=] { return Crypt(EVP_sm4_cbc(), EngineEnv::Engine(), true, key, iv, in, false, false) == want ? 1 : 0; }};
}

inline JobWork Sm3Work(size_t len, uint32_t seed) {
  const Bytes in = Pattern(len, seed);
  const Bytes want = Digest(EVP_sm3(), nullptr, in, false);
  return {[=] { return Digest(EVP_sm3(), EngineEnv::Engine(), in, true) == want ? 1 : 0; }};
}

inline Bytes HmacSm3(ENGINE *e, const Bytes &key, const Bytes &msg) {
  HMAC_CTX *c = HMAC_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  const bool ok = HMAC_Init_ex(c, key.data(), static_cast<int>(key.size()), EVP_sm3(), e) == 1 &&
                  HMAC_Update(c, msg.data(), msg.size()) == 1 && HMAC_Final(c, out.data(), &len) == 1;
  HMAC_CTX_free(c);
  if (!ok) return {};
  out.resize(len);
  return out;
}

inline JobWork HmacWork(size_t len, uint32_t seed) {
  const Bytes key = Pattern(16, seed), in = Pattern(len, seed + 1);
  const Bytes want = HmacSm3(nullptr, key, in);
  return {[=] { return HmacSm3(EngineEnv::Engine(), key, in) == want ? 1 : 0; }};
}

// SM2: the engine signs, verifies, encrypts or decrypts inside the job;
// OpenSSL's own SM2 makes or checks the other side.
enum class Sm2Op { kSign, kVerify, kEncrypt, kDecrypt };
inline JobWork Sm2Work(Sm2Op op, size_t len, uint32_t seed) {
  std::shared_ptr<EVP_PKEY> key(MakeKey(NID_sm2, seed).release(), EVP_PKEY_free);
  const Bytes dgst = Pattern(32, seed + 1), msg = Pattern(len, seed + 2);
  switch (op) {
    case Sm2Op::kSign:
      return {[=] { return PkeyVerify(key.get(), nullptr, PkeySign(key.get(), EngineEnv::Engine(), dgst), dgst) == 1 ? 1 : 0; }};
    case Sm2Op::kVerify: {
      const Bytes sig = PkeySign(key.get(), nullptr, dgst);
      return {[=] { return PkeyVerify(key.get(), EngineEnv::Engine(), sig, dgst) == 1 ? 1 : 0; }};
    }
    case Sm2Op::kEncrypt:
      return {[=] { return PkeyCrypt(key.get(), nullptr, false, PkeyCrypt(key.get(), EngineEnv::Engine(), true, msg)) == msg ? 1 : 0; }};
    case Sm2Op::kDecrypt: {
      const Bytes ct = PkeyCrypt(key.get(), nullptr, true, msg);
      return {[=] { return PkeyCrypt(key.get(), EngineEnv::Engine(), false, ct) == msg ? 1 : 0; }};
    }
  }
  return {};
}

// The mixed table of the checks: SM4-CBC, SM3 and HMAC-SM3 at a few
// lengths, and the four SM2 operations.
inline std::vector<JobWork> MixedWorks(uint32_t seed) {
  std::vector<JobWork> w;
  for (size_t len : {16u, 64u, 4096u, 20000u}) w.push_back(Sm4Work(len, seed + static_cast<uint32_t>(len)));
  for (size_t len : {3u, 64u, 5000u}) w.push_back(Sm3Work(len, seed + 7 * static_cast<uint32_t>(len)));
  for (size_t len : {0u, 100u}) w.push_back(HmacWork(len, seed + 11 * static_cast<uint32_t>(len)));
  for (Sm2Op op : {Sm2Op::kSign, Sm2Op::kVerify, Sm2Op::kEncrypt, Sm2Op::kDecrypt})
    w.push_back(Sm2Work(op, 32, seed + 13 * static_cast<uint32_t>(op)));
  w.push_back(Sm2Work(Sm2Op::kEncrypt, 1000, seed + 17));
  return w;
}

struct Counts {
  unsigned long long requests = 0, pauses = 0, deliveries = 0, timeouts = 0;
  bool ok = false;
};

// The counts line the test copy prints when its last functional reference
// goes (the engine is taken up again afterwards).
inline Counts FinishCounts() {
  ENGINE *e = EngineEnv::Engine();
  ::testing::internal::CaptureStderr();
  ENGINE_finish(e);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ENGINE_init(e), 1);
  Counts c;
  const size_t at = err.find("qlx engine: ");
  if (at != std::string::npos)
    c.ok = sscanf(err.c_str() + at, "qlx engine: %llu requests, %llu pauses, %llu deliveries, %llu timeouts",
                  &c.requests, &c.pauses, &c.deliveries, &c.timeouts) == 4;
  return c;
}

// Per-descriptor latency on every queue of every co-processor (those a
// machine lacks answer an error, ignored).
inline void SetLatency(int us) {
  for (int dev = 0; dev < 2; ++dev)
    for (int q = 0; q < 5; ++q)
      (void)EngineEnv::Machine().Ctl("ccp " + std::to_string(dev) + " latency " + std::to_string(q) + " " +
                                     std::to_string(us));
}

}  // namespace qlx::test

#endif
