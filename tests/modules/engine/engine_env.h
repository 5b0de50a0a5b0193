// engine_env.h - the "qlx" engine under test, loaded through OpenSSL on a
// simulated machine, and the OpenSSL calls the engine tests share.
//
// EngineEnv (one per test process, a GoogleTest environment): starts the
// machine (with or without a co-processor), points OPENSSL_ENGINES at the
// build tree's engines/ (or the fault copy's engines-faults/) and loads the
// engine by id. At the end it stops the library's co-processor side in
// libqlx.so (the engine's own copy of the library) before the machine.
// Oracles are OpenSSL's own implementations: contexts initialised with no
// engine while none of the engine's methods is registered.
#ifndef QLX_TESTS_MODULES_ENGINE_ENGINE_ENV_H
#define QLX_TESTS_MODULES_ENGINE_ENGINE_ENV_H

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/async.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "azn.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"

namespace qlx::test {

using Bytes = std::vector<uint8_t>;

inline std::string NoCcpJson() { return R"({"cpu": {"hypervisor": false}, "devices": []})"; }

class EngineEnv : public ::testing::Environment {
 public:
  EngineEnv(std::string json, std::string engines_dir) : json_(std::move(json)), dir_(std::move(engines_dir)) {}
  void SetUp() override {
    machine_ = std::make_unique<SimMachine>(json_);
    setenv("OPENSSL_ENGINES", dir_.c_str(), 1);
    engine_ = ENGINE_by_id("qlx");
    ASSERT_NE(engine_, nullptr) << "no qlx engine in " << dir_;
    ASSERT_EQ(ENGINE_init(engine_), 1);
    instance_ = this;
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      ENGINE_unregister_RAND(engine_);
      ENGINE_finish(engine_);
      ENGINE_free(engine_);
      engine_ = nullptr;
    }
    // The engine's library copy keeps its co-processor side until exit:
    // stop it while the machine still runs.
    if (void *lib = dlopen("libqlx.so.3", RTLD_NOW | RTLD_NOLOAD); lib != nullptr) {
      if (auto stop = reinterpret_cast<void (*)()>(dlsym(lib, "qlx_ccp_destroy")); stop != nullptr) stop();
      dlclose(lib);
    }
    machine_.reset();
    instance_ = nullptr;
  }
  static ENGINE *Engine() { return instance_->engine_; }
  static SimMachine &Machine() { return *instance_->machine_; }
  // Co-processor descriptors the simulated device ran so far.
  static uint64_t Descriptors() { return SimCcpCounter(Machine(), 0, "descriptors"); }

 private:
  std::string json_, dir_;
  std::unique_ptr<SimMachine> machine_;
  ENGINE *engine_ = nullptr;
  static inline EngineEnv *instance_ = nullptr;
};

inline bool SelectMode(const char *cmd) { return ENGINE_ctrl_cmd(EngineEnv::Engine(), cmd, 0, nullptr, nullptr, 0) == 1; }

// Selection modes by command, for parameterised tests.
inline const char *const kModes[] = {"use_ccp_all", "use_qlx_sw_sel", "use_qlx_auto_sel"};

inline Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(g());
  return b;
}

inline Bytes Hex(const char *h) {
  Bytes b;
  for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return b;
}

// Pieces of |n| bytes for a split update: uneven sizes 1, 7, 16, 33, ...
inline std::vector<size_t> Pieces(size_t n, bool split) {
  std::vector<size_t> p;
  if (!split) {
    p.push_back(n);
    return p;
  }
  static const size_t kSizes[] = {1, 7, 16, 33, 100, 512};
  for (size_t i = 0, done = 0; done < n; ++i) {
    const size_t s = std::min(kSizes[i % 6], n - done);
    p.push_back(s);
    done += s;
  }
  return p;
}

// Digest of |in| with |md| and engine |e| (nullptr: OpenSSL's own), fed in
// pieces. Empty on a failure.
inline Bytes Digest(const EVP_MD *md, ENGINE *e, const Bytes &in, bool split) {
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(c, md, e) == 1;
  size_t at = 0;
  for (size_t p : Pieces(in.size(), split)) {
    ok = ok && EVP_DigestUpdate(c, in.data() + at, p) == 1;
    at += p;
  }
  ok = ok && EVP_DigestFinal_ex(c, out.data(), &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return {};
  out.resize(len);
  return out;
}

// One EVP cipher pass (no AEAD) with engine |e| (nullptr: OpenSSL's own).
// Empty (and *ok false, when given) on a failure.
inline Bytes Crypt(const EVP_CIPHER *cipher, ENGINE *e, bool enc, const Bytes &key, const Bytes &iv,
                   const Bytes &in, bool split, bool padding, bool *ok_out = nullptr) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, total = 0;
  bool ok = EVP_CipherInit_ex(c, cipher, e, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(c, padding ? 1 : 0) == 1;
  size_t at = 0;
  for (size_t p : Pieces(in.size(), split)) {
    ok = ok && EVP_CipherUpdate(c, out.data() + total, &n, in.data() + at, static_cast<int>(p)) == 1;
    total += ok ? n : 0;
    at += p;
  }
  ok = ok && EVP_CipherFinal_ex(c, out.data() + total, &n) == 1;
  total += ok ? n : 0;
  EVP_CIPHER_CTX_free(c);
  if (ok_out != nullptr) *ok_out = ok;
  if (!ok) return {};
  out.resize(static_cast<size_t>(total));
  return out;
}

}  // namespace qlx::test

#endif
