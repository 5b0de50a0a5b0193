// The simulator's hash engines (SM3 engine 9, SHA engine 3) against
// OpenSSL: streams cut into init / whole-block / end-of-message commands
// with the context kept in the LSB, length rules, the init flag ignoring
// the slot, SHA-512's two-slot image, unknown SHA types, both engines
// reached through a queue of the model (v5 and v6 layouts), and the null
// engine knob leaving the hash commands' length words alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/ccp/ccp_engine.h"
#include "sim/ccp/ccp_hash.h"
#include "tests/sim/ccp_support/local_device.h"

namespace {

using qlx::sim::ccp::Descriptor;
using qlx::sim::ccp::EngineCall;
using qlx::sim::ccp::EngineState;
using qlx::sim::ccp::EngineStatus;
using qlx::sim::ccp::Lsb;
using qlx::test::DescFields;
using qlx::test::LocalDma;

constexpr uint64_t kBase = 0x1200000000ull;
constexpr uint32_t kSlot = 6;  // the context's LSB slot in these tests

struct Alg {
  const char *name;
  uint32_t engine, function;
  size_t block, image;
  const EVP_MD *(*md)();
};
const Alg kSm3 = {"sm3", 9, 0x800, 64, 32, EVP_sm3};
const Alg kSha256 = {"sha256", 3, 2u << 10, 64, 32, EVP_sha256};
const Alg kSha512 = {"sha512", 3, 4u << 10, 128, 64, EVP_sha512};

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n != 0 && RAND_bytes(v.data(), static_cast<int>(n)) != 1) ADD_FAILURE() << "RAND_bytes";
  return v;
}

std::vector<uint8_t> Oracle(const Alg &a, const std::vector<uint8_t> &m) {
  std::vector<uint8_t> out(EVP_MD_size(a.md()));
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, a.md(), nullptr), 1);
  return out;
}

// Runs hash commands directly on an engine with a local DMA buffer and LSB.
class Bench {
 public:
  explicit Bench(int version) : version_(version), dma_(kBase, 2u << 20), lsb_(128 * 32) {}
  EngineStatus Run(const Alg &a, uint64_t off, uint32_t len, bool init, bool eom, uint64_t bits,
                   uint32_t function_override = ~0u) {
    DescFields f;
    f.engine = a.engine;
    f.function = function_override != ~0u ? function_override : a.function;
    f.length = len;
    f.init = init;
    f.eom = eom;
    f.src = kBase + off;
    f.lsb_ctx = kSlot;
    if (eom) f.dst = bits;  // dwords 4 and 5
    uint32_t w[8];
    qlx::test::EncodeDesc(f, version_, w);
    Descriptor d;
    EXPECT_TRUE(qlx::sim::ccp::DecodeDescriptor(w, version_, &d));
    std::unique_ptr<EngineState> state;
    EngineCall call(d, 0, version_, &dma_, &lsb_, &state, false, false);
    return a.engine == 9 ? qlx::sim::ccp::Sm3Engine(call) : qlx::sim::ccp::ShaEngine(call);
  }
  std::vector<uint8_t> Image(size_t n, uint32_t slot = kSlot) {
    std::vector<uint8_t> v(n);
    EXPECT_TRUE(lsb_.Read(slot * 32ull, v.data(), n));
    return v;
  }
  void SetSlot(uint32_t slot, const std::vector<uint8_t> &v) { ASSERT_TRUE(lsb_.Write(slot * 32ull, v.data(), v.size())); }
  LocalDma &dma() { return dma_; }

 private:
  int version_;
  LocalDma dma_;
  Lsb lsb_;
};

struct Case {
  const Alg *alg;
  size_t size;
  size_t piece;  // bytes per non-final command (rounded down to blocks); 0: one command
};

class HashEngine : public ::testing::TestWithParam<std::tuple<Case, int>> {};

// The message goes in as whole-block commands (the first with init), then
// one end-of-message command with the tail (possibly empty) and the bit
// length; the image left in the slot is the digest.
TEST_P(HashEngine, StreamMatchesOpenSsl) {
  const Case c = std::get<0>(GetParam());
  Bench b(std::get<1>(GetParam()));
  const std::vector<uint8_t> msg = Random(c.size);
  if (c.size) std::memcpy(b.dma().At(kBase), msg.data(), msg.size());
  b.SetSlot(kSlot, Random(64));  // garbage the init flag must ignore
  const size_t whole = c.size - c.size % c.alg->block;
  const size_t step = c.piece == 0 ? whole : c.piece - c.piece % c.alg->block;
  size_t done = 0;
  bool first = true;
  while (step != 0 && done < whole) {
    const size_t n = std::min(step, whole - done);
    ASSERT_TRUE(b.Run(*c.alg, done, static_cast<uint32_t>(n), first, false, 0).ok());
    first = false;
    done += n;
  }
  ASSERT_TRUE(b.Run(*c.alg, done, static_cast<uint32_t>(c.size - done), first, true, 8ull * c.size).ok());
  EXPECT_EQ(b.Image(c.alg->image), Oracle(*c.alg, msg)) << c.alg->name << " size " << c.size;
}

std::vector<Case> Cases() {
  std::vector<Case> v;
  for (const Alg *a : {&kSm3, &kSha256, &kSha512})
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 4095, 4096, 4097, 70001})
      for (size_t piece : {0, 128, 4096}) v.push_back({a, size, piece});
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllSizes, HashEngine, ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Values(5, 6)));

// GM/T 0004's two examples, by the engine alone.
TEST(HashEngineVectors, Sm3StandardExamples) {
  Bench b(5);
  std::memcpy(b.dma().At(kBase), "abc", 3);
  ASSERT_TRUE(b.Run(kSm3, 0, 3, true, true, 24).ok());
  const uint8_t abc[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                           0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                           0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  EXPECT_EQ(b.Image(32), std::vector<uint8_t>(abc, abc + 32));
  for (int i = 0; i < 16; ++i) std::memcpy(b.dma().At(kBase + 4 * i), "abcd", 4);
  ASSERT_TRUE(b.Run(kSm3, 0, 64, true, true, 512).ok());
  const uint8_t abcd16[32] = {0xde, 0xbe, 0x9f, 0xf9, 0x22, 0x75, 0xb8, 0xa1, 0x38, 0x60, 0x48,
                              0x89, 0xc1, 0x8e, 0x5a, 0x4d, 0x6f, 0xdb, 0x70, 0xe5, 0x38, 0x7e,
                              0x57, 0x65, 0x29, 0x3d, 0xcb, 0xa3, 0x9c, 0x0c, 0x57, 0x32};
  EXPECT_EQ(b.Image(32), std::vector<uint8_t>(abcd16, abcd16 + 32));
}

TEST(HashEngineRules, PartialBlockWithoutEndOfMessageIsALengthError) {
  Bench b(6);
  for (const Alg *a : {&kSm3, &kSha256, &kSha512}) {
    b.SetSlot(kSlot, std::vector<uint8_t>(64, 0x5a));
    EngineStatus s = b.Run(*a, 0, static_cast<uint32_t>(a->block + 1), true, false, 0);
    EXPECT_EQ(s.error, qlx::sim::ccp::kErrLength) << a->name;
    EXPECT_EQ(b.Image(64), std::vector<uint8_t>(64, 0x5a)) << a->name << ": slot changed";
  }
  // SHA-512 takes 128-byte blocks: 64 bytes are not whole.
  EXPECT_EQ(b.Run(kSha512, 0, 64, true, false, 0).error, qlx::sim::ccp::kErrLength);
}

TEST(HashEngineRules, ShaTypesOtherThan256And512AreIllegal) {
  Bench b(5);
  for (uint32_t type : {0u, 1u, 3u, 5u, 15u})
    EXPECT_EQ(b.Run(kSha256, 0, 64, true, false, 0, type << 10).error,
              qlx::sim::ccp::kErrIllegalFunction)
        << type;
}

// SHA-512's image fills the context slot and the next; the 32-byte images
// leave the next slot alone, and nothing touches the slot before.
TEST(HashEngineRules, ImageSizes) {
  for (const Alg *a : {&kSm3, &kSha256, &kSha512}) {
    Bench b(6);
    const std::vector<uint8_t> before = Random(32), after = Random(32);
    b.SetSlot(kSlot - 1, before);
    b.SetSlot(kSlot + 1, after);
    ASSERT_TRUE(b.Run(*a, 0, 0, true, true, 0).ok());
    EXPECT_EQ(b.Image(32, kSlot - 1), before) << a->name;
    if (a->image == 32) {
      EXPECT_EQ(b.Image(32, kSlot + 1), after) << a->name;
    } else {
      EXPECT_NE(b.Image(32, kSlot + 1), after) << a->name;
    }
    EXPECT_EQ(b.Image(a->image), Oracle(*a, {})) << a->name;
  }
}

// A continuation from a saved image equals hashing in one go: the image
// is the full chaining value (a midstate moved out and back in).
TEST(HashEngineRules, MidstateMovesOutAndBack) {
  for (const Alg *a : {&kSm3, &kSha256, &kSha512}) {
    Bench b(5);
    const std::vector<uint8_t> msg = Random(4 * a->block + 7);
    std::memcpy(b.dma().At(kBase), msg.data(), msg.size());
    ASSERT_TRUE(b.Run(*a, 0, static_cast<uint32_t>(2 * a->block), true, false, 0).ok());
    const std::vector<uint8_t> mid = b.Image(a->image);
    b.SetSlot(kSlot, Random(a->image));  // another stream used the slot meanwhile
    b.SetSlot(kSlot, mid);
    ASSERT_TRUE(b.Run(*a, 2 * a->block, static_cast<uint32_t>(msg.size() - 2 * a->block), false,
                      true, 8ull * msg.size())
                    .ok());
    EXPECT_EQ(b.Image(a->image), Oracle(*a, msg)) << a->name;
  }
}

// Through a queue of the model: the engines are installed, and the LSB
// context id comes from either layout. SM3 "abc" into slot 12, SHA-512 of
// 200 bytes into slots 20-21, both saved to memory by pass-through.
class HashEngineQueue : public ::testing::TestWithParam<int> {};

TEST_P(HashEngineQueue, EnginesRunOnAQueue) {
  qlx::test::LocalDevice dev(GetParam());
  dev.model().Start();
  const uint64_t ring = kBase, data = kBase + 0x100000, out = kBase + 0x200000;
  const std::vector<uint8_t> msg = Random(200);
  std::memcpy(dev.dma().At(data), "abc", 3);
  std::memcpy(dev.dma().At(data + 0x1000), msg.data(), msg.size());
  auto hash = [&](uint32_t engine, uint32_t fn, uint64_t src, uint32_t len, uint32_t slot) {
    DescFields f;
    f.engine = engine;
    f.function = fn;
    f.length = len;
    f.init = f.eom = true;
    f.src = src;
    f.dst = 8ull * len;
    f.lsb_ctx = slot;
    return f;
  };
  auto save = [&](uint32_t slot, uint64_t dst, uint32_t len) {
    DescFields f;
    f.engine = 5;
    f.src = slot * 32ull;
    f.src_mem = 1;
    f.dst = dst;
    f.length = len;
    return f;
  };
  std::vector<DescFields> d = {hash(9, 0x800, data, 3, 12), save(12, out, 32),
                               hash(3, 4u << 10, data + 0x1000, 200, 20), save(20, out + 64, 64)};
  dev.Program(0, ring, 12, ring);
  for (size_t i = 0; i < d.size(); ++i) dev.Put(ring + 32 * i, d[i]);
  const uint32_t end = static_cast<uint32_t>(ring + 32 * d.size());
  dev.QWrite(0, 0x004, end);
  ASSERT_EQ(dev.WaitHead(0, end), end);
  EXPECT_EQ(dev.QRead(0, 0x100) & 0x3Fu, 0u);
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(std::vector<uint8_t>(dev.dma().At(out), dev.dma().At(out) + 32), Oracle(kSm3, abc));
  EXPECT_EQ(std::vector<uint8_t>(dev.dma().At(out + 64), dev.dma().At(out + 128)), Oracle(kSha512, msg));
}

// The null engine leaves a hash command's dwords 4-5 alone: they carry
// the message bit length, not a destination, even when that number is a
// mapped device address.
TEST_P(HashEngineQueue, NullEngineWritesNothingForHashCommands) {
  qlx::test::LocalDevice dev(GetParam());
  dev.model().Start();
  int rc = -1;
  dev.Ctl("null on", &rc);
  ASSERT_EQ(rc, 0);
  const uint64_t ring = kBase, data = kBase + 0x100000, victim = kBase + 0x3000;
  std::memset(dev.dma().At(victim), 0xFF, 64);
  DescFields f;
  f.length = 64;
  f.init = f.eom = true;
  f.src = data;
  f.dst = victim;  // the "bit length"
  f.lsb_ctx = 4;
  f.engine = 9;
  f.function = 0x800;
  DescFields g = f;
  g.engine = 3;
  g.function = 2u << 10;
  dev.Program(0, ring, 12, ring);
  dev.Put(ring, f);
  dev.Put(ring + 32, g);
  const uint32_t end = static_cast<uint32_t>(ring + 64);
  dev.QWrite(0, 0x004, end);
  ASSERT_EQ(dev.WaitHead(0, end), end);
  EXPECT_EQ(dev.QRead(0, 0x100) & 0x3Fu, 0u);
  EXPECT_EQ(std::vector<uint8_t>(dev.dma().At(victim), dev.dma().At(victim) + 64), std::vector<uint8_t>(64, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Versions, HashEngineQueue, ::testing::Values(5, 6));

}  // namespace
