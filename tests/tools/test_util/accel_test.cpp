// labels: sim
// The harness's random data, difference printer, accelerator probes,
// asynchronous-mode decision and algorithm-id translations. The probes run
// on simulated machines, which answer the co-processor nodes and the
// mediated-device list through the platform seam.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "platform/device.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/temp_root.h"
#include "support/text_count.h"
#include "tools/test_util/accel.h"

namespace qlx::test {
namespace {

struct Bounds {
  int min, max;
};

TEST(HarnessRandom, IntegersStayWithinTheirBounds) {
  for (Bounds b : {Bounds{1, 1}, Bounds{5, 9}, Bounds{-3, 3}, Bounds{0, 2147483647}, Bounds{-2147483647 - 1, 2147483647}}) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
      const int v = get_random_int(b.min, b.max);
      ASSERT_GE(v, b.min);
      ASSERT_LE(v, b.max);
      seen.insert(v);
    }
    if (b.min == b.max) {
      EXPECT_EQ(seen.size(), 1u);
    }
    if (b.min == 5) {
      EXPECT_EQ(seen.size(), 5u) << "every value of 5..9 turns up in 2000 draws";
    }
  }
}

TEST(HarnessRandom, IntegersLeaveTheCLibraryGeneratorAlone) {
  // The runner seeds rand for its test order; drawing test data must not
  // reseed or advance it.
  srand(1234);
  const int first = rand();
  srand(1234);
  for (int i = 0; i < 10; ++i) (void)get_random_int(0, 100);
  EXPECT_EQ(rand(), first);
}

TEST(HarnessRandom, EmptyRangeGivesTheLowerBound) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_random_int(9, 5), 9);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[error] "), std::string::npos);
}

TEST(HarnessRandom, OpenSslAndKernelSourcesFillTheWholeBuffer) {
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  EXPECT_EQ(get_trandom_bytes(a.data(), static_cast<uint32_t>(a.size())), 0);
  EXPECT_EQ(get_random_bytes_without_ossl(b.data(), b.size()), 1);
  // No 64-byte stretch of either buffer stays zero.
  for (size_t at = 0; at < a.size(); at += 64) {
    EXPECT_EQ(validate_random_data(a.data() + at, 64), 1) << at;
    EXPECT_EQ(validate_random_data(b.data() + at, 64), 1) << at;
  }
  EXPECT_EQ(get_random_bytes_without_ossl(b.data(), 0), 1);
}

TEST(HarnessRandom, ValidateRefusesAllZeros) {
  struct Case {
    std::vector<unsigned char> data;
    int want;
  };
  std::vector<unsigned char> one(32, 0);
  one[31] = 1;
  std::vector<unsigned char> first(32, 0);
  first[0] = 0x80;
  for (const Case &c : {Case{std::vector<unsigned char>(32, 0), 0}, Case{one, 1}, Case{first, 1},
                        Case{std::vector<unsigned char>(1, 0), 0}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(validate_random_data(c.data.data(), static_cast<int>(c.data.size())), c.want);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("validate random data fail!") != std::string::npos, c.want == 0) << err;
  }
}

TEST(HarnessDiff, CountLimitsTheLines) {
  unsigned char a[12] = {0}, b[12] = {0};
  for (int i : {1, 3, 4, 8, 11}) b[i] = static_cast<unsigned char>(0x10 + i);
  struct Case {
    int count;
    size_t lines;
  };
  for (Case c : {Case{3, 3}, Case{0, 5}, Case{-1, 5}, Case{5, 5}, Case{9, 5}, Case{1, 1}}) {
    testing::internal::CaptureStderr();
    __print_bytes_diff(a, "got", b, "want", sizeof a, c.count);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "[info] "), c.lines) << "count " << c.count << "\n" << err;
    if (c.count == 3) {
      EXPECT_NE(err.find("In 1 position, got[1]=0x00  want[1]=0x11"), std::string::npos) << err;
      EXPECT_NE(err.find("In 4 position, got[4]=0x00  want[4]=0x14"), std::string::npos) << err;
      EXPECT_EQ(err.find("In 8 position"), std::string::npos) << err;
    }
  }
}

TEST(HarnessTranslations, AesAndSha2) {
  EXPECT_EQ(qlx_aes_alg_type(QLX_CRYPTO_CIPHER_AES_ECB), CCP_AES_ECB);
  EXPECT_EQ(qlx_aes_alg_type(QLX_CRYPTO_CIPHER_AES_CBC), CCP_AES_CBC);
  EXPECT_EQ(qlx_aes_alg_type(QLX_CRYPTO_CIPHER_AES_GCM), CCP_AES_GCM);
  EXPECT_EQ(qlx_sha_alg_type(CCP_SHA2_TYPE_256), CCP_SHA2_256);
  EXPECT_EQ(qlx_sha_alg_type(CCP_SHA2_TYPE_512), CCP_SHA2_512);
  for (int bad : {static_cast<int>(QLX_CRYPTO_CIPHER_AES_XTS), static_cast<int>(QLX_CRYPTO_CIPHER_AES_MAX), -1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(qlx_aes_alg_type(static_cast<qlx_crypto_cipher_aes_algorithm>(bad))), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unkonwn alg " + std::to_string(bad)), std::string::npos);
  }
  for (int bad : {0, 3, 5}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(qlx_sha_alg_type(static_cast<ccp_sha2_type>(bad))), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unkonwn alg " + std::to_string(bad)), std::string::npos);
  }
}

// The spellings that differ between the OpenSSL generations give the same
// answers at either interface level.
TEST(HarnessSpellings, CipherModeAndDigestSize) {
  struct Mode {
    const EVP_CIPHER *cipher;
    int mode;
  };
  for (Mode m : {Mode{EVP_sm4_ecb(), EVP_CIPH_ECB_MODE}, Mode{EVP_sm4_cbc(), EVP_CIPH_CBC_MODE},
                 Mode{EVP_sm4_ctr(), EVP_CIPH_CTR_MODE}, Mode{EVP_aes_128_gcm(), EVP_CIPH_GCM_MODE},
                 Mode{EVP_aes_256_xts(), EVP_CIPH_XTS_MODE}}) {
    EXPECT_EQ(QLX_CIPHER_MODE(m.cipher), m.mode) << EVP_CIPHER_nid(m.cipher);
  }
  EXPECT_EQ(QLX_MD_SIZE(EVP_sm3()), 32);
  EXPECT_EQ(QLX_MD_SIZE(EVP_sha512()), 64);
}

// The SM2 key-context shim: an SM2-curve key (wrapped from an EC_KEY, as
// the harness builds its keys) gets a context in either build; the 1.1
// build refuses a key of another curve.
TEST(HarnessPkeyShim, Sm2KeyContext) {
  for (int nid : {NID_sm2, NID_X9_62_prime256v1}) {
    EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
    ASSERT_NE(ec, nullptr);
    ASSERT_EQ(EC_KEY_generate_key(ec), 1);
    EVP_PKEY *k = EVP_PKEY_new();
    ASSERT_EQ(EVP_PKEY_set1_EC_KEY(k, ec), 1);
    EC_KEY_free(ec);
    EVP_PKEY_CTX *ctx = PKEY_CTX_new_id_pkey(k, NID_sm2, nullptr);
#ifdef QLX_OSSL11
    EXPECT_EQ(ctx != nullptr, nid == NID_sm2) << nid;
#else
    EXPECT_NE(ctx, nullptr) << nid;
#endif
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
  }
}

// The maker's instruction bits, on machine profiles (answers about the CPU
// are fixed per process: each row runs in a child).
TEST(HarnessCpuProbe, MakerInstructionBits) {
  struct Row {
    const char *machine;
    int sm3, sm4;
  } rows[] = {
      {R"({"cpu":{"maker_sm3":true,"maker_sm4":true,"maker_leaf_only":true}})", 1, 1},
      {R"({"cpu":{"maker_sm3":true,"maker_sm4":false,"maker_leaf_only":true}})", 1, 0},
      {R"({"cpu":{"maker_sm3":false,"maker_sm4":false}})", 0, 0},
  };
  for (const Row &r : rows) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TempRoot root(r.machine);
      const bool ok = _qlx_cis_support(1) == r.sm3 && _qlx_cis_support(2) == r.sm4 && _qlx_cis_support(40) == 0;
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.machine;
  }
}

// ---- Probes on simulated machines ---------------------------------------

std::string NoNodesMachine() { return R"({"cpu": {"hypervisor": false}, "devices": []})"; }

std::string UserModeCcpMachine() {
  return R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 7, "version": 6, "device": "0x14b9", "user_mode": true}]})";
}

// Sets /dev/ccp<n> of the running machine to user mode, as the library's
// co-processor start-up does.
void SetUserMode(int n) {
  const std::string node = "/dev/ccp" + std::to_string(n);
  const int fd = qlx_plat_dev_open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0x3B84, 1), 0);
  qlx_plat_dev_close(fd);
}

struct ProbeCase {
  const char *name;
  std::string (*json)();
  const char *ctl;   // a control line before probing, or nullptr
  int user_node;     // a node set to user mode before probing, or -1
  bool mdev, user_space;
};

std::string Mdev() { return MdevMachine(2); }

const ProbeCase kProbeCases[] = {
    {"NoNodes", NoNodesMachine, nullptr, -1, false, false},
    {"KernelNodesKernelMode", KernelCcpMachine, nullptr, -1, false, false},
    {"KernelNodeSetToUserMode", KernelCcpMachine, nullptr, 1, false, true},
    {"KernelNodeUserModeByMachine", UserModeCcpMachine, nullptr, -1, false, true},
    {"OpenFails", UserModeCcpMachine, "ccpnode openfail 1", -1, false, false},
    {"QueryFails", UserModeCcpMachine, "ccpnode queryfail 1", -1, false, false},
    {"MediatedDevices", Mdev, nullptr, -1, true, false},
};

class HarnessProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(HarnessProbe, AnswersTheMachine) {
  const ProbeCase &c = GetParam();
  SimMachine m(c.json());
  if (c.ctl != nullptr) {
    ASSERT_EQ(m.Ctl(c.ctl), 0);
  }
  if (c.user_node >= 0) SetUserMode(c.user_node);
  EXPECT_EQ(_is_qlx_mdev_mode(), c.mdev);
  EXPECT_EQ(_is_ccp_dev_user_space_mode(), c.user_space);
  const bool any = c.mdev || c.user_space;
  EXPECT_EQ(_is_async_mode_support(), any);
  // The mode words: "qlx..." forces the asynchronous checks, "vfio-pci..."
  // refuses them, anything else (or nothing) asks the machine.
  struct Word {
    const char *text;
    bool want;
  };
  for (Word w : {Word{"qlx", true}, Word{"qlxfoo", true}, Word{"vfio-pci", false}, Word{"vfio-pcix", false},
                 Word{"kernel", any}, Word{"ql", any}, Word{nullptr, any}}) {
    EXPECT_EQ(_run_async_mode(w.text), w.want) << (w.text ? w.text : "(none)");
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, HarnessProbe, testing::ValuesIn(kProbeCases),
                         [](const testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qlx::test
