// The simulated co-processor's SM4 engines (10 and 11) against OpenSSL's
// SM4 modes, and XTS against a reference built here from OpenSSL's
// SM4-ECB and the GB/T 17964 tweak doubling.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sim/ccp/ccp_engine.h"
#include "sim/ccp/ccp_sm4.h"

namespace {

using namespace qlx::sim::ccp;

constexpr uint64_t kBase = 0x100000;  // device address of the fake memory
// Run turns the slot number into a byte offset in steps of 32, so slot 3 is LSB byte 96; the tests
// write and read just the first 16 bytes there.
constexpr uint32_t kCtxSlot = 3;

// One contiguous mapping that starts at kBase. An access that is not wholly inside it copies
// nothing and returns false, which is how a test provokes a DMA fault.
class FlatDma : public qlx::sim::DmaSpace {
 public:
  explicit FlatDma(size_t n) : mem(n) {}
  bool Read(uint64_t a, void *d, size_t n) override {
    // The order matters: a < kBase is ruled out before the subtraction, which would wrap
    // otherwise, and n is compared with the room left instead of adding it to a, so a huge n
    // cannot overflow. With 1 MiB mapped, offset 0xFFFF0 accepts 16 bytes and refuses 17.
    if (a < kBase || a - kBase > mem.size() || n > mem.size() - (a - kBase)) return false;
    std::memcpy(d, mem.data() + (a - kBase), n);
    return true;
  }
  bool Write(uint64_t a, const void *s, size_t n) override {
    if (a < kBase || a - kBase > mem.size() || n > mem.size() - (a - kBase)) return false;
    std::memcpy(mem.data() + (a - kBase), s, n);
    return true;
  }
  std::vector<uint8_t> mem;
};

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_EQ(RAND_bytes(v.data(), static_cast<int>(n)), 1);
  }
  return v;
}

// The engine side: a key at 0, source at 64, destination at 64 (in place)
// or after the source; the register in LSB slot kCtxSlot.
struct Rig {
  // Must hold 64 bytes plus source and separate destination, since Run copies without a bounds
  // check. The longest message, 200000 bytes, ends at 64 + 2 * 200000 = 400064.
  FlatDma dma{1 << 20};
  Lsb lsb{4096};
  // Lives as long as the Rig, so successive Run calls hand the engine the same state pointer.
  std::unique_ptr<EngineState> state;

  // reg goes both ways: it is stored in the LSB before the call and overwritten with the slot's
  // content afterwards, so passing the same array to the next Run continues the message.
  EngineStatus Run(uint32_t mode, bool enc, const uint8_t key[16], uint8_t reg[16], const uint8_t *in,
                   uint8_t *out, size_t len, bool in_place, uint32_t fn_override = ~0u) {
    std::memcpy(dma.mem.data(), key, 16);
    if (len) std::memcpy(dma.mem.data() + 64, in, len);
    EXPECT_TRUE(lsb.Write(kCtxSlot * 32, reg, 16));
    Descriptor d;
    d.engine = mode == 5 ? kEngSm4Ctr : kEngSm4;
    // The mode sits from bit 8 up and 0x80 selects encryption: CBC is 0x180 to encrypt and 0x100
    // to decrypt, CTR 0x1BF and 0x13F.
    d.function = mode == 5 ? 0x13Fu | (enc ? 0x80u : 0u) : (mode << 8) | (enc ? 0x80u : 0u);
    // Replaces the whole word, direction bit included, while the engine is still the one picked
    // from mode.
    if (fn_override != ~0u) d.function = fn_override;
    d.length = static_cast<uint32_t>(len);
    d.key = kBase;
    d.src = kBase + 64;
    // Rounding the length up to 64 keeps the buffers apart: len 48 puts the destination at kBase +
    // 128.
    d.dst = in_place ? d.src : kBase + 64 + ((len + 63) & ~size_t{63});
    d.lsb_ctx = kCtxSlot;
    EngineCall call(d, 0, 5, &dma, &lsb, &state, false, false);
    EngineStatus s = d.engine == kEngSm4Ctr ? Sm4CtrEngine(call) : Sm4Engine(call);
    if (len) std::memcpy(out, dma.mem.data() + (d.dst - kBase), len);
    // Read back whatever the status, so a refused command can be checked for leaving the register
    // untouched.
    EXPECT_TRUE(lsb.Read(kCtxSlot * 32, reg, 16));
    return s;
  }
};

void Dbl(uint8_t t[16]) {  // GB/T 17964: big-endian right shift, 0xE1 on carry
  const int c = t[15] & 1;
  // Runs from the last byte down so that t[i - 1] is still the old value when its low bit moves
  // into the top of t[i]; this also overwrites t[15], hence the carry saved first. A block that is
  // zero but for t[15] = 1 becomes 0xE1 followed by zeros.
  for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>((t[i] >> 1) | (t[i - 1] << 7));
  t[0] = static_cast<uint8_t>((t[0] >> 1) ^ (c ? 0xE1 : 0));
}

void Ecb(const uint8_t *key, bool enc, const uint8_t *in, uint8_t *out, size_t n) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l = 0;
  ASSERT_EQ(EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, enc), 1);
  // With padding on, a decrypting update would hold back the last block, and no final call follows
  // to release it.
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_CipherUpdate(c, out, &l, in, static_cast<int>(n)), 1);
  EVP_CIPHER_CTX_free(c);
}

// Expected output and register after the run, from OpenSSL.
void Expect(uint32_t mode, bool enc, const uint8_t *key, const uint8_t *reg_in, const std::vector<uint8_t> &in,
            std::vector<uint8_t> *out, uint8_t reg[16]) {
  const size_t n = in.size();
  out->assign(n, 0);
  std::memcpy(reg, reg_in, 16);
  // The register is used as the tweak directly, with no second key. It is doubled after each
  // block, so it ends as the tweak for the block that would come next.
  if (mode == 4) {  // XTS by hand
    for (size_t o = 0; o < n; o += 16) {
      uint8_t b[16];
      for (int i = 0; i < 16; ++i) b[i] = in[o + i] ^ reg[i];
      Ecb(key, enc, b, b, 16);
      for (int i = 0; i < 16; ++i) (*out)[o + i] = b[i] ^ reg[i];
      Dbl(reg);
    }
    return;
  }
  // Indexed by mode; entry 4 is null because XTS has already returned.
  const EVP_CIPHER *ciphers[] = {EVP_sm4_ecb(), EVP_sm4_cbc(), EVP_sm4_ofb(), EVP_sm4_cfb128(), nullptr, EVP_sm4_ctr()};
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l = 0;
  ASSERT_EQ(EVP_CipherInit_ex(c, ciphers[mode], nullptr, key, mode ? reg_in : nullptr, enc), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  if (n) {
    ASSERT_EQ(EVP_CipherUpdate(c, out->data(), &l, in.data(), static_cast<int>(n)), 1);
  }
  EVP_CIPHER_CTX_free(c);
  // The register the engine leaves, from OpenSSL's output.
  if (n == 0 || mode == 0) return;
  const uint8_t *last_in = in.data() + n - 16, *last_out = out->data() + n - 16;
  // CBC and CFB chain on the last ciphertext block, which is the output when encrypting and the
  // input when decrypting.
  if (mode == 1 || mode == 3) std::memcpy(reg, enc ? last_out : last_in, 16);
  // OFB chains on the keystream, which is input XOR output in either direction.
  if (mode == 2) for (int i = 0; i < 16; ++i) reg[i] = last_in[i] ^ last_out[i];
  if (mode == 5) {
    // A partial block uses up a counter value too: 17 bytes advance it by 2. The increment is
    // big-endian over all 16 bytes.
    for (size_t b = 0; b < (n + 15) / 16; ++b)
      for (int i = 15; i >= 0; --i)
        if (++reg[i] != 0) break;
  }
}

TEST(CcpSm4Engine, ModesMatchOpenSsl) {
  const size_t sizes[] = {16, 32, 48, 4096, 65536 + 48, 200000};
  const size_t ctr_sizes[] = {1, 15, 17, 31, 65536 + 5};
  for (uint32_t mode = 0; mode <= 5; ++mode)
    for (int enc = 0; enc <= 1; ++enc)
      for (int in_place = 0; in_place <= 1; ++in_place) {
        std::vector<size_t> lens(std::begin(sizes), std::end(sizes));
        if (mode == 5) lens.insert(lens.end(), std::begin(ctr_sizes), std::end(ctr_sizes));
        for (size_t len : lens) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " enc " << enc << " in_place " << in_place
                                          << " len " << len);
          Rig rig;
          auto key = Random(16), iv = Random(16), in = Random(len);
          // The first increment clears bytes 8-15 and carries into byte 7, which a random IV would
          // almost never exercise.
          if (mode == 5) std::memset(iv.data() + 8, 0xFF, 8);  // the counter carries over 64 bits
          uint8_t reg[16], want_reg[16];
          std::memcpy(reg, iv.data(), 16);
          std::vector<uint8_t> out(len), want;
          Expect(mode, enc, key.data(), iv.data(), in, &want, want_reg);
          ASSERT_TRUE(rig.Run(mode, enc, key.data(), reg, in.data(), out.data(), len, in_place).ok());
          EXPECT_EQ(out, want);
          if (mode != 0) EXPECT_EQ(0, std::memcmp(reg, want_reg, 16));
          else EXPECT_EQ(0, std::memcmp(reg, iv.data(), 16));  // ECB leaves the LSB alone
        }
      }
}

// Two descriptors (the register carries over in the LSB) equal one.
TEST(CcpSm4Engine, RegisterCarriesAcrossDescriptors) {
  // Starts at 1 because ECB has no chaining value to carry.
  for (uint32_t mode = 1; mode <= 5; ++mode)
    for (int enc = 0; enc <= 1; ++enc) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " enc " << enc);
      Rig rig;
      auto key = Random(16), iv = Random(16), in = Random(96);
      uint8_t reg[16], want_reg[16];
      std::memcpy(reg, iv.data(), 16);
      std::vector<uint8_t> out(96), want;
      Expect(mode, enc, key.data(), iv.data(), in, &want, want_reg);
      ASSERT_TRUE(rig.Run(mode, enc, key.data(), reg, in.data(), out.data(), 32, true).ok());
      // reg now holds what the first run left in the LSB, so the last 64 bytes match only if that
      // value is right. Switching to a separate destination covers both layouts.
      ASSERT_TRUE(rig.Run(mode, enc, key.data(), reg, in.data() + 32, out.data() + 32, 64, false).ok());
      EXPECT_EQ(out, want);
      EXPECT_EQ(0, std::memcmp(reg, want_reg, 16));
    }
}

TEST(CcpSm4Engine, RefusesWhatItCannotRun) {
  // mode picks the engine and fn, unless ~0u, the function word; setting them apart is how mode 5
  // reaches engine 10 and a CBC word reaches the CTR engine.
  struct Case {
    const char *name;
    uint32_t mode;
    size_t len;
    uint32_t fn;
    uint32_t error;
  } cases[] = {
      {"cbc_partial_block", 1, 20, ~0u, kErrLength},
      {"xts_partial_block", 4, 31, ~0u, kErrLength},
      {"cfb_partial_block", 3, 15, ~0u, kErrLength},
      {"mode_5_on_engine_10", 1, 16, 5u << 8, kErrIllegalFunction},
      {"stray_function_bits", 1, 16, (1u << 8) | 1u, kErrIllegalFunction},
      {"ctr_wrong_function", 5, 16, 0x100u, kErrIllegalFunction},
      {"length_0_is_a_no_op", 1, 0, ~0u, kErrNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto key = Random(16), iv = Random(16), in = Random(c.len + 16);
    uint8_t reg[16];
    std::memcpy(reg, iv.data(), 16);
    std::vector<uint8_t> out(c.len);
    EXPECT_EQ(rig.Run(c.mode, true, key.data(), reg, in.data(), out.data(), c.len, true, c.fn).error, c.error);
    EXPECT_EQ(0, std::memcmp(reg, iv.data(), 16));  // the register is left as it was
  }
}

// Builds the descriptor by hand because Run puts the source inside the mapping. Key, destination
// and register are valid, leaving the source as the one bad address.
TEST(CcpSm4Engine, UnmappedSourceIsADmaFault) {
  Rig rig;
  uint8_t key[16] = {}, reg[16] = {};
  Descriptor d;
  d.engine = kEngSm4;
  d.function = (1u << 8) | 0x80u;
  d.length = 32;
  d.key = kBase;
  d.src = 0x10;  // below the mapping
  d.dst = kBase + 64;
  d.lsb_ctx = kCtxSlot;
  std::memcpy(rig.dma.mem.data(), key, 16);
  ASSERT_TRUE(rig.lsb.Write(kCtxSlot * 32, reg, 16));
  EngineCall call(d, 0, 5, &rig.dma, &rig.lsb, &rig.state, false, false);
  EngineStatus s = Sm4Engine(call);
  EXPECT_EQ(s.error, kErrDmaRead);
  EXPECT_EQ(s.access, kAccSrc);
}

// The other tests call the engine functions directly, so this is the one that checks the table
// lookup.
TEST(CcpSm4Engine, InstalledAsEngines10And11) {
  EngineTable t;
  InstallDefaultEngines(&t);
  EXPECT_NE(t.Find(kEngSm4), nullptr);
  EXPECT_NE(t.Find(kEngSm4Ctr), nullptr);
}

}  // namespace
