// The simulated AES engine (engine 0) in local memory, against OpenSSL and
// libgcrypt: ECB and CBC for every key size and direction, in place and
// apart, with the chaining value left in the LSB; XTS with the tweak chain
// carried across descriptors; GCM with AAD, runs split at block boundaries
// and the tag behind the output; the error codes of malformed commands; the
// TRNG read counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/aes_ref.h"
#include "tests/sim/ccp_support/local_device.h"

namespace {

using qlx::test::Bytes;
using qlx::test::DescFields;
using qlx::test::LocalDevice;
using qlx::test::RandomBytes;

constexpr uint32_t kTail = 0x004, kStatus = 0x100;
constexpr uint64_t kBase = 0x1200000000ull;
constexpr uint64_t kRing = kBase;               // 8192 entries
constexpr uint64_t kKey = kBase + 0x80000;      // keys
constexpr uint64_t kIvArea = kBase + 0x81000;   // IV / state staging (64 bytes)
constexpr uint64_t kBack = kBase + 0x82000;     // LSB read-back
constexpr uint64_t kIn = kBase + 0x100000;      // up to 1 MiB
constexpr uint64_t kOut = kBase + 0x200000;     // up to 1 MiB
constexpr uint32_t kSlot = 20;                  // context slots 20 and 21
constexpr uint32_t kCode8192 = 12;

enum Mode : uint32_t { kEcb = 0, kCbc = 1, kXts = 2, kGcm = 8 };

DescFields ToLsb(uint32_t len) { return qlx::test::PassthruDesc(kIvArea, 0, kSlot * 32u, 1, len); }
DescFields FromLsb(uint32_t len) { return qlx::test::PassthruDesc(kSlot * 32u, 1, kBack, 0, len); }

DescFields Aes(uint32_t kt, uint32_t mode, bool enc, uint64_t src, uint64_t dst, uint32_t len, bool init = false,
               bool eom = true, uint32_t size = 0) {
  DescFields f;
  f.engine = 0;
  f.function = (kt << 13) | (mode << 8) | (enc ? 0x80u : 0u) | (size & 0x7Fu);
  f.src = src;
  f.dst = dst;
  f.key = kKey;
  f.length = len;
  f.init = init;
  f.eom = eom;
  f.lsb_ctx = mode == kEcb ? 0 : kSlot;
  return f;
}

// A device with queue 0 programmed once; Run appends descriptors, rings and
// returns the error code of the status register (0 when all completed).
class Dev {
 public:
  explicit Dev(int version) : dev_(version) {
    dev_.model().Start();
    dev_.Program(0, kRing, kCode8192, kRing);
  }
  uint8_t *At(uint64_t a) { return dev_.dma().At(a); }
  void Put(uint64_t a, const Bytes &b) {
    if (!b.empty()) std::memcpy(At(a), b.data(), b.size());
  }
  Bytes Get(uint64_t a, size_t n) { return Bytes(At(a), At(a) + n); }
  uint32_t Run(const std::vector<DescFields> &d) {
    for (const DescFields &f : d) {
      dev_.Put(kRing + 32u * next_, f);
      next_ = (next_ + 1) % 8192u;
    }
    const uint32_t end = static_cast<uint32_t>(kRing + 32u * next_);
    dev_.QWrite(0, kTail, end);
    const uint32_t head = dev_.WaitHead(0, end);
    const uint32_t err = dev_.QRead(0, kStatus) & 0x3Fu;
    if (head != end && err == 0) return 0xFF;  // neither done nor halted
    return err;
  }
  LocalDevice &local() { return dev_; }

 private:
  LocalDevice dev_;
  uint32_t next_ = 0;
};

class CcpAesEngine : public ::testing::TestWithParam<int> {};

TEST_P(CcpAesEngine, EcbAndCbcEqualOpenSsl) {
  Dev dev(GetParam());
  struct Case {
    uint32_t kt;
    uint32_t mode;
    bool enc;
    bool in_place;
    size_t len;
  };
  std::vector<Case> cases;
  for (uint32_t kt : {0u, 1u, 2u})
    for (uint32_t mode : {kEcb, kCbc})
      for (bool enc : {true, false})
        for (bool in_place : {false, true})
          for (size_t len : {size_t{16}, size_t{48}, size_t{70000 & ~15}}) cases.push_back({kt, mode, enc, in_place, len});
  for (const Case &c : cases) {
    SCOPED_TRACE("kt " + std::to_string(c.kt) + " mode " + std::to_string(c.mode) + " enc " + std::to_string(c.enc) +
                 " in_place " + std::to_string(c.in_place) + " len " + std::to_string(c.len));
    const Bytes key = RandomBytes(16 + 8 * c.kt), iv = RandomBytes(16), in = RandomBytes(c.len);
    dev.Put(kKey, key);
    dev.Put(kIvArea, iv);
    dev.Put(kIn, in);
    const uint64_t out = c.in_place ? kIn : kOut;
    std::vector<DescFields> d;
    if (c.mode == kCbc) d.push_back(ToLsb(16));
    d.push_back(Aes(c.kt, c.mode, c.enc, kIn, out, static_cast<uint32_t>(c.len)));
    if (c.mode == kCbc) d.push_back(FromLsb(16));
    ASSERT_EQ(dev.Run(d), 0u);
    Bytes want;
    uint8_t chain[16];
    ASSERT_TRUE(c.mode == kCbc ? qlx::test::RefAesCbc(key, iv.data(), c.enc, in, &want, chain)
                               : qlx::test::RefAesEcb(key, c.enc, in, &want));
    EXPECT_EQ(dev.Get(out, c.len), want);
    if (c.mode == kCbc) {
      EXPECT_EQ(dev.Get(kBack, 16), Bytes(chain, chain + 16));
    }
  }
}

// The tweak in the slot is E(K2, iv); each descriptor leaves the next
// tweak, so a data unit split over descriptors equals one XTS run.
TEST_P(CcpAesEngine, XtsCarriesTheTweakAcrossDescriptors) {
  Dev dev(GetParam());
  for (uint32_t kt : {0u, 1u, 2u})
    for (bool enc : {true, false})
      for (size_t len : {size_t{16}, size_t{512}, size_t{69632}}) {
        SCOPED_TRACE("kt " + std::to_string(kt) + " enc " + std::to_string(enc) + " len " + std::to_string(len));
        const size_t half = 16 + 8 * kt;
        const Bytes key = RandomBytes(2 * half), iv = RandomBytes(16), in = RandomBytes(len);
        uint8_t t[16];
        qlx::test::RefAesBlock(Bytes(key.begin() + half, key.end()), iv.data(), t);
        dev.Put(kKey, key);
        dev.Put(kIvArea, Bytes(t, t + 16));
        dev.Put(kIn, in);
        const uint32_t first = len > 16 ? static_cast<uint32_t>(len / 2) & ~15u : 16u;
        std::vector<DescFields> d = {ToLsb(16), Aes(kt, kXts, enc, kIn, kOut, first)};
        if (len > first) d.push_back(Aes(kt, kXts, enc, kIn + first, kOut + first, static_cast<uint32_t>(len - first)));
        d.push_back(FromLsb(16));
        ASSERT_EQ(dev.Run(d), 0u);
        Bytes want;
        ASSERT_TRUE(qlx::test::RefAesXts(key, iv.data(), enc, in, &want));
        EXPECT_EQ(dev.Get(kOut, len), want);
        // The slot's tweak after n blocks: E(K2, iv) x alpha^n.
        uint8_t next[16];
        std::memcpy(next, t, 16);
        for (size_t b = 0; b < len / 16; ++b) {
          uint8_t carry = 0;
          for (int i = 0; i < 16; ++i) {
            const uint8_t c = next[i] >> 7;
            next[i] = static_cast<uint8_t>((next[i] << 1) | carry);
            carry = c;
          }
          if (carry) next[0] ^= 0x87;
        }
        EXPECT_EQ(dev.Get(kBack, 16), Bytes(next, next + 16));
      }
}

// GCM: the first run carries INIT and the AAD size, the middle runs whole
// blocks, the last EOM with any remainder; the tag follows the output.
TEST_P(CcpAesEngine, GcmRunsEqualOpenSsl) {
  Dev dev(GetParam());
  struct Case {
    uint32_t kt;
    size_t aad, len;
    std::vector<size_t> splits;  // text bytes of the non-final runs (whole blocks)
  };
  const std::vector<Case> cases = {
      {0, 0, 0, {}},        {1, 20, 0, {}},           {2, 127, 5, {}},        {0, 20, 32, {}},
      {1, 13, 100, {16}},   {2, 0, 70000, {65536}},   {0, 64, 4096, {16, 32}}, {2, 1, 17, {16}},
      {1, 33, 48, {48}},  // the final run is empty
  };
  for (const Case &c : cases)
    for (bool enc : {true, false}) {
      SCOPED_TRACE("kt " + std::to_string(c.kt) + " aad " + std::to_string(c.aad) + " len " + std::to_string(c.len) +
                   " enc " + std::to_string(enc));
      const Bytes key = RandomBytes(16 + 8 * c.kt), iv = RandomBytes(12), aad = RandomBytes(c.aad),
                  plain = RandomBytes(c.len);
      Bytes cipher;
      uint8_t tag[16];
      ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
      const Bytes &in = enc ? plain : cipher;
      const Bytes &want = enc ? cipher : plain;
      dev.Put(kKey, key);
      // Stale bytes in the slots behind the 12-byte IV must not matter.
      Bytes stage = iv;
      const Bytes junk = RandomBytes(52);
      stage.insert(stage.end(), junk.begin(), junk.end());
      dev.Put(kIvArea, stage);
      ASSERT_EQ(dev.Run({ToLsb(64)}), 0u);
      size_t done = 0;
      std::vector<DescFields> d = {ToLsb(12)};
      for (size_t i = 0; i <= c.splits.size(); ++i) {
        const bool last = i == c.splits.size();
        const size_t n = last ? c.len - done : c.splits[i];
        const size_t a = i == 0 ? c.aad : 0;
        Bytes run(aad.begin(), aad.begin() + static_cast<long>(a));
        run.insert(run.end(), in.begin() + static_cast<long>(done), in.begin() + static_cast<long>(done + n));
        dev.Put(kIn + 0x40000 * i, run);
        d.push_back(Aes(c.kt, kGcm, enc, kIn + 0x40000 * i, kOut + done, static_cast<uint32_t>(a + n), i == 0, last,
                        static_cast<uint32_t>(a)));
        done += n;
      }
      d.push_back(FromLsb(64));
      ASSERT_EQ(dev.Run(d), 0u);
      EXPECT_EQ(dev.Get(kOut, c.len), want);
      EXPECT_EQ(dev.Get(kOut + c.len, 16), Bytes(tag, tag + 16));
    }
}

// Malformed commands halt the queue with the engine's error code.
TEST_P(CcpAesEngine, MalformedCommandsHalt) {
  constexpr uint32_t kIllegal = 2, kEngineErr = 8, kLength = 9;
  struct Case {
    const char *what;
    std::vector<DescFields> d;
    uint32_t err;
  };
  DescFields size_in_ecb = Aes(0, kEcb, true, kIn, kOut, 16);
  size_in_ecb.function |= 3;
  const std::vector<Case> cases = {
      {"key type 3", {Aes(3, kEcb, true, kIn, kOut, 16)}, kIllegal},
      {"mode 3", {Aes(0, 3, true, kIn, kOut, 16)}, kIllegal},
      {"size bits in ECB", {size_in_ecb}, kIllegal},
      {"ECB 15 bytes", {Aes(0, kEcb, true, kIn, kOut, 15)}, kLength},
      {"CBC 20 bytes", {ToLsb(16), Aes(1, kCbc, false, kIn, kOut, 20)}, kLength},
      {"XTS 24 bytes", {ToLsb(16), Aes(2, kXts, true, kIn, kOut, 24)}, kLength},
      {"GCM partial block without EOM", {ToLsb(12), Aes(0, kGcm, true, kIn, kOut, 20, true, false, 0)}, kLength},
      {"GCM AAD longer than the run", {ToLsb(12), Aes(0, kGcm, true, kIn, kOut, 10, true, true, 20)}, kLength},
      {"GCM continued from no state", {ToLsb(64), Aes(0, kGcm, true, kIn, kOut, 16, false, true)}, kEngineErr},
      {"GCM continued after EOM",
       {ToLsb(12), Aes(0, kGcm, true, kIn, kOut, 16, true, true), Aes(0, kGcm, true, kIn, kOut, 16, false, true)},
       kEngineErr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Dev dev(GetParam());
    dev.Put(kKey, RandomBytes(64));
    dev.Put(kIvArea, Bytes(64, 0));
    EXPECT_EQ(dev.Run(c.d), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, CcpAesEngine, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// Register reads of the TRNG output are counted as reads, apart from the
// words the model produced ahead of them.
TEST(CcpTrngCounter, CountsReadsNotWordsProduced) {
  LocalDevice dev(5);
  dev.model().Start();
  const uint64_t produced = __atomic_load_n(&dev.ctl()->counters.trng_words, __ATOMIC_RELAXED);
  EXPECT_GT(produced, 0u);
  EXPECT_EQ(__atomic_load_n(&dev.ctl()->counters.trng_reads, __ATOMIC_RELAXED), 0u);
  for (int i = 0; i < 7; ++i) (void)dev.Read(0x00C);
  EXPECT_EQ(__atomic_load_n(&dev.ctl()->counters.trng_reads, __ATOMIC_RELAXED), 7u);
  EXPECT_NE(dev.Ctl("counters").find("\ntrng_reads 7\n"), std::string::npos);
}

}  // namespace
