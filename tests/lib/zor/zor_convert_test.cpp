// labels: sim
// Key encryption conversion against the simulated firmware in offset mode,
// legacy mode and a guest in legacy mode. Oracles: OpenSSL SM4 with the
// key material read from the firmware's store dump, the command trace
// (commands sent, map-table entries) and the heap's live-block count.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_zor_keys.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kFrom = 0x82000001, kTo = 0x02000003, kSub = 0x1128;
constexpr const char *kFromHex = "00112233445566778899aabbccddeeff";
constexpr const char *kToHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr uint8_t kCode[4] = {1, 0, 0, 0};

std::vector<uint8_t> Unhex(const std::string &h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Sm4: OpenSSL SM4 (ECB without an IV, else CBC), no padding.
std::vector<uint8_t> Sm4(const std::vector<uint8_t> &key, const uint8_t *iv, const std::vector<uint8_t> &in,
                         bool enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherInit_ex(c, iv ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), iv, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

class ZorConvert : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    zm_.Ctl(std::string("psp km seed 0 ") + std::to_string(kFrom) + " " + kFromHex + " 01000000");
    zm_.Ctl(std::string("psp km seed 0 ") + std::to_string(kTo) + " " + kToHex + " 01000000");
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }
  bool Guest() const { return GetParam() == Mode::kGuest; }

  // Material: a key's material as the store dump shows it.
  std::vector<uint8_t> Material(uint32_t id) {
    char k[48];
    snprintf(k, sizeof k, "key=0x%x ", id);
    const std::string d = zm_.Ctl("psp km dump secrets");
    const size_t at = d.find(k);
    if (at == std::string::npos) return {};
    const size_t m = d.find("material=", at);
    return Unhex(d.substr(m + 9, d.find('\n', m) - m - 9));
  }
  static void Side(zor_encrypted_blob_info *s, uint32_t key, uint32_t mode, const uint8_t *iv, uint8_t *data,
                   uint32_t len) {
    memset(s, 0, sizeof *s);
    s->key = key;
    s->auth.type = ZOR_AUTH_OWN;
    memcpy(s->auth.code, kCode, 4);
    s->padding = ZOR_PADDING_NONE;
    s->crypt_mode = mode;
    s->iv = iv;
    s->data = data;
    s->data_len = len;
  }
  // One request converting |in| (already under the from-key) into |out|.
  static zor_key_convert_req Req(std::vector<uint8_t> &in, std::vector<uint8_t> &out, uint32_t mode = ZOR_CRYPT_MODE_ECB,
                                 const uint8_t *iv = nullptr) {
    zor_key_convert_req r{};
    r.status = -99;
    Side(&r.from, kFrom, mode, iv, in.data(), static_cast<uint32_t>(in.size()));
    Side(&r.to, kTo, mode, iv, out.data(), static_cast<uint32_t>(out.size()));
    return r;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// ECB and CBC: the converted data decrypts under the to-key of the store;
// the output is shorter than the capacity and only its length was written.
TEST_P(ZorConvert, ConvertedDataDecryptsUnderTheToKey) {
  const std::vector<uint8_t> plain(48, 0x5a), from_key = Material(kFrom), to_key = Material(kTo);
  ASSERT_EQ(from_key.size(), 16u);
  ASSERT_EQ(to_key.size(), 16u);
  const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  struct Case {
    uint32_t mode;
    const uint8_t *iv;
  } cases[] = {{ZOR_CRYPT_MODE_ECB, nullptr}, {0x402, iv}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.mode);
    std::vector<uint8_t> in = Sm4(from_key, k.iv, plain, true), out(80, 0xEE);
    zor_key_convert_req r = Req(in, out, k.mode, k.iv);
    ASSERT_EQ(zor_key_encrypt_convert_batch(&r, 1), 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.to.data_len, plain.size());
    EXPECT_EQ(Sm4(to_key, k.iv, std::vector<uint8_t>(out.begin(), out.begin() + 48), false), plain);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 48, out.end()), std::vector<uint8_t>(32, 0xEE));
    const std::string line = zm_.LastLine(kSub);
    EXPECT_EQ(Field(line, "map"), Guest() ? 4 : 0) << line;
  }
}

// Refusals before anything is sent: nothing reaches the firmware and the
// caller's buffers stay as they were.
TEST_P(ZorConvert, RefusalsSendNothing) {
  std::vector<uint8_t> in(16, 1), out(16, 0xEE);
  struct Case {
    const char *what;
    void (*bend)(zor_key_convert_req &);
    uint32_t num;
    int want;
  } cases[] = {
      {"missing IV", [](zor_key_convert_req &r) { r.from.crypt_mode = 0x402; }, 1, -2},
      {"missing to IV", [](zor_key_convert_req &r) { r.to.crypt_mode = 0x402; }, 1, -2},
      {"to key 0x84", [](zor_key_convert_req &r) { r.to.key = 0x84000001; }, 1, -14},
      {"from key 0x0A", [](zor_key_convert_req &r) { r.from.key = 0x0A000001; }, 1, -14},
      {"null input", [](zor_key_convert_req &r) { r.from.data = nullptr; }, 1, -2},
      {"zero input", [](zor_key_convert_req &r) { r.from.data_len = 0; }, 1, -13},
      {"null output", [](zor_key_convert_req &r) { r.to.data = nullptr; }, 1, -2},
      {"zero capacity", [](zor_key_convert_req &r) { r.to.data_len = 0; }, 1, -13},
      {"count 0", [](zor_key_convert_req &) {}, 0, -13},
      {"count 129", [](zor_key_convert_req &) {}, 129, -6},
  };
  const size_t before = zm_.CountSub(kSub);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    zor_key_convert_req r = Req(in, out);
    k.bend(r);
    EXPECT_EQ(zor_key_encrypt_convert_batch(&r, k.num), k.want);
    EXPECT_EQ(r.status, -99);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
  }
  EXPECT_EQ(zor_key_encrypt_convert_batch(nullptr, 1), -2);
  EXPECT_EQ(zm_.CountSub(kSub), before);
}

// The firmware gate: 2373 refuses with -1 before sending, 2374 sends.
TEST_P(ZorConvert, FirmwareGate) {
  std::vector<uint8_t> in(16, 1), out(16);
  zor_key_convert_req r = Req(in, out);
  zm_.SetFw(2373);
  EXPECT_EQ(zor_key_encrypt_convert_batch(&r, 1), -1);
  EXPECT_EQ(zm_.CountSub(kSub), 0u);
  zm_.SetFw(2374);
  EXPECT_EQ(zor_key_encrypt_convert_batch(&r, 1), 0);
  EXPECT_EQ(zm_.CountSub(kSub), 1u);
}

// A firmware that reports more output than the request's capacity: status
// 60, nothing copied, the capacity left as it was; a firmware refusal of
// one request leaves the others converted.
TEST_P(ZorConvert, BeyondCapacityAndPerRequestRefusal) {
  std::vector<uint8_t> in(32, 3), out(32, 0xEE), in2(32, 3), out2(32, 0xEE);
  std::vector<zor_key_convert_req> r{Req(in, out), Req(in2, out2)};
  zm_.Ctl("psp km overlong 0x1128 on");
  ASSERT_EQ(zor_key_encrypt_convert_batch(r.data(), 2), 0);
  zm_.Ctl("psp km overlong 0x1128 off");
  for (const auto &q : r) {
    EXPECT_EQ(q.status, ZOR_ERR_BEYOND_BOUNDARY);
    EXPECT_EQ(q.to.data_len, 32u);
  }
  EXPECT_EQ(out, std::vector<uint8_t>(32, 0xEE));
  r = {Req(in, out), Req(in2, out2)};
  r[0].from.auth.code[0] = 7;  // wrong code for the from-key
  ASSERT_EQ(zor_key_encrypt_convert_batch(r.data(), 2), 0);
  EXPECT_EQ(r[0].status, 37);
  EXPECT_EQ(out, std::vector<uint8_t>(32, 0xEE));
  EXPECT_EQ(r[1].status, 0);
  EXPECT_NE(out2, std::vector<uint8_t>(32, 0xEE));
}

// Slicing: 128 small requests in one command (legacy; offset mode too as
// they fit); two requests of 614,400 bytes each in two commands in offset
// mode (one in legacy mode); 2 MiB of input refused with -10 in offset mode.
TEST_P(ZorConvert, Slicing) {
  std::vector<std::vector<uint8_t>> ins(128, std::vector<uint8_t>(16, 4)), outs(128, std::vector<uint8_t>(16));
  std::vector<zor_key_convert_req> r;
  for (size_t i = 0; i < ins.size(); ++i) r.push_back(Req(ins[i], outs[i]));
  size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_key_encrypt_convert_batch(r.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  for (const auto &q : r) EXPECT_EQ(q.status, 0);
  EXPECT_EQ(Field(zm_.LastLine(kSub), "map"), Guest() ? 2 + 2 * 128 : 0);

  std::vector<uint8_t> a(614400, 5), b(614400), c(614400, 5), d(614400);
  std::vector<zor_key_convert_req> big{Req(a, b), Req(c, d)};
  before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_key_encrypt_convert_batch(big.data(), 2), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + (Offset() ? 2 : 1));
  EXPECT_EQ(big[0].status, 0);
  EXPECT_EQ(big[1].status, 0);
  EXPECT_EQ(b, d);

  if (Offset()) {
    std::vector<uint8_t> huge(2u << 20, 6), o(16);
    zor_key_convert_req h = Req(huge, o);
    before = zm_.CountSub(kSub);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_key_encrypt_convert_batch(&h, 1), -10); });
    EXPECT_NE(err.find("key_encrypt_convert request requires too much memory and is not supported"),
              std::string::npos)
        << err;
    EXPECT_EQ(zm_.CountSub(kSub), before);
  }
}

// The to-side sub-buffer goes to the firmware holding the caller's output
// buffer unchanged: a null firmware answers 0 and leaves the command as
// sent, so what comes back into the caller's buffer is what the firmware
// was given.
TEST_P(ZorConvert, OutputBufferGoesToTheFirmwareUnchanged) {
  std::vector<uint8_t> in(64, 3), out(64, 0xEE), in2(32, 4), out2(48, 0x5C);
  std::vector<zor_key_convert_req> r{Req(in, out), Req(in2, out2)};
  zm_.Ctl("psp null on");
  const int rc = zor_key_encrypt_convert_batch(r.data(), 2);
  zm_.Ctl("psp null off");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[0].to.data_len, 64u);
  EXPECT_EQ(r[1].to.data_len, 48u);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(out2, std::vector<uint8_t>(48, 0x5C));
}

// No byte of the command survives its release: after conversions of
// data, IVs and authorization codes (a full slice, one with a short
// output, one refused after the command block was filled and one the
// firmware refused) every free byte of the heap that held the commands,
// sub-buffers and map tables is zero again.
TEST_P(ZorConvert, ReleasedCommandMemoryHoldsNoSecretByte) {
  ASSERT_EQ(psp_heap_free_dirty_bytes_for_test(0), 0u);
  const uint8_t iv[16] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                          0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  std::vector<std::vector<uint8_t>> ins(128, std::vector<uint8_t>(1024, 0xA5)),
      outs(128, std::vector<uint8_t>(1040, 0x5A));
  std::vector<zor_key_convert_req> r;
  for (size_t i = 0; i < ins.size(); ++i) r.push_back(Req(ins[i], outs[i], i % 2 ? 0x402 : ZOR_CRYPT_MODE_ECB, iv));
  ASSERT_EQ(zor_key_encrypt_convert_batch(r.data(), 128), 0);
  for (const auto &q : r) EXPECT_EQ(q.status, 0);
  EXPECT_EQ(psp_heap_free_dirty_bytes_for_test(0), 0u);
  // The last request's to-side IV is missing: refused after every other
  // record and data sub-buffer was filled.
  r = {};
  for (size_t i = 0; i < 4; ++i) r.push_back(Req(ins[i], outs[i], 0x402, iv));
  r[3].to.iv = nullptr;
  EXPECT_EQ(zor_key_encrypt_convert_batch(r.data(), 4), -2);
  EXPECT_EQ(psp_heap_free_dirty_bytes_for_test(0), 0u);
  zm_.Ctl("psp km status 0x1128 1 17");
  r = {Req(ins[0], outs[0])};
  EXPECT_EQ(zor_key_encrypt_convert_batch(r.data(), 1), -17);
  EXPECT_EQ(psp_heap_free_dirty_bytes_for_test(0), 0u);
}

// Every path gives the thread's signal mask back as it was (the call
// blocks signals from its first DMA block to its last release): success, a
// refusal after the command block was taken, a firmware failure, and a
// request too large for a block (legacy mode: after the command block).
TEST_P(ZorConvert, SignalMaskIsRestoredOnEveryPath) {
  std::vector<uint8_t> in(32, 3), out(32), huge(3u << 20, 6);
  struct Case {
    const char *what;
    bool no_to_iv, huge;
    const char *ctl;
    int want;
  } cases[] = {
      {"success", false, false, nullptr, 0},
      {"to-side without IV", true, false, nullptr, -2},
      {"firmware failure", false, false, "psp km status 0x1128 1 17", -17},
      {"too large", false, true, nullptr, -10},
  };
  sigset_t mine, orig, before, after;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &mine, &orig), 0);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    zor_key_convert_req q = Req(in, out);
    if (k.no_to_iv) q.to.crypt_mode = 0x402;
    if (k.huge) Side(&q.from, kFrom, ZOR_CRYPT_MODE_ECB, nullptr, huge.data(), static_cast<uint32_t>(huge.size()));
    if (k.ctl != nullptr) zm_.Ctl(k.ctl);
    EXPECT_EQ(zor_key_encrypt_convert_batch(&q, 1), k.want);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &orig, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorConvert, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
