// labels: sim
// setup_engine on a simulated machine without a co-processor: no id,
// "auto", the engine by id, the engine's shared object through OpenSSL's
// dynamic engine, and a name that is neither.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/engine.h>

#include <memory>
#include <string>

#include "support/sim_machine.h"
#include "tools/speedlib/apps.h"

namespace {

using qlx::test::SimMachine;

class SetupEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new SimMachine(R"({"cpu": {"hypervisor": false}, "devices": []})");
    setenv("OPENSSL_ENGINES", QLX_ENGINES_DIR, 1);
  }
  static void TearDownTestSuite() {
    // The engine's library copy keeps its co-processor side until exit:
    // stop it while the machine still runs.
    if (void *lib = dlopen("libqlx.so.3", RTLD_NOW | RTLD_NOLOAD); lib != nullptr) {
      if (auto stop = reinterpret_cast<void (*)()>(dlsym(lib, "qlx_ccp_destroy")); stop != nullptr) stop();
      dlclose(lib);
    }
    delete machine_;
  }
  void SetUp() override { bio_err = BIO_new(BIO_s_mem()); }
  void TearDown() override {
    BIO_free(bio_err);
    bio_err = nullptr;
  }
  static std::string Err() {
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio_err, &p);
    return std::string(p, static_cast<size_t>(n));
  }
  // Takes a loaded engine back out of every default.
  static void Release(ENGINE *eng) {
    ENGINE_unregister_ciphers(eng);
    ENGINE_unregister_digests(eng);
    ENGINE_unregister_RAND(eng);
    ENGINE_unregister_pkey_meths(eng);
    release_engine(eng);
  }
  static inline SimMachine *machine_ = nullptr;
};

TEST_F(SetupEngine, NoIdAndAutoLoadNothing) {
  EXPECT_EQ(setup_engine(nullptr, 0), nullptr);
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(setup_engine("auto", 0), nullptr);
  EXPECT_EQ(Err(), "enabling auto ENGINE support\n");
  release_engine(nullptr);
}

TEST_F(SetupEngine, SharedObjectPathThroughTheDynamicEngine) {
  const std::string path = std::string(QLX_ENGINES_DIR) + "/qlx.so";
  ENGINE *eng = setup_engine(path.c_str(), 0);
  ASSERT_NE(eng, nullptr) << Err();
  EXPECT_STREQ(ENGINE_get_id(eng), "qlx");
  EXPECT_EQ(Err(), "engine \"qlx\" set.\n");
  Release(eng);
}

TEST_F(SetupEngine, EngineById) {
  ENGINE *eng = setup_engine("qlx", 0);
  ASSERT_NE(eng, nullptr) << Err();
  EXPECT_STREQ(ENGINE_get_id(eng), "qlx");
  EXPECT_EQ(Err(), "engine \"qlx\" set.\n");
  // It answers for the methods now: SM3 digests through EVP come from it.
  ENGINE *sm3 = ENGINE_get_digest_engine(NID_sm3);
  EXPECT_NE(sm3, nullptr);
  if (sm3 != nullptr) ENGINE_finish(sm3);
  Release(eng);
}

TEST_F(SetupEngine, UnknownNameIsRefused) {
  EXPECT_EQ(setup_engine("no-such-engine", 0), nullptr);
  const std::string err = Err();
  EXPECT_EQ(err.rfind("invalid engine \"no-such-engine\"\n", 0), 0u) << err;
  EXPECT_NE(err.find("DSO"), std::string::npos) << err;  // the error queue follows
}

}  // namespace
