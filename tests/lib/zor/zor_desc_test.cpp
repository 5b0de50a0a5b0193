// labels: sim
// The PSP-engine descriptor builders, the mode conversion and the
// capability tests. Oracles: the descriptor words written out by hand from
// the version-5 layout (word 0: soc 0, ioc 1, init 3, eom 4, function
// 5-19, engine 20-23; word 3: source high 0-15, memory type 16-17, LSB
// context 18-25; word 5: destination high 0-15, memory type 16-17; word 7:
// key memory type 16-17), and the processor model of the simulated
// machine's profile.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "qlx_zor_desc.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using Words = std::array<uint32_t, 8>;

// Copies the eight descriptor words into an array, so that one EXPECT_EQ compares a whole
// descriptor and a failure prints all of its words. The copy takes 32 bytes, so dw must hold at
// least that many.
Words W(const ccp_desc &d) {
  Words w;
  memcpy(w.data(), d.dw, sizeof w);
  return w;
}

// A descriptor full of 0xA5 bytes: builders must clear what they skip.
ccp_desc Dirty() {
  ccp_desc d;
  memset(&d, 0xA5, sizeof d);
  return d;
}

// The builder is a plain function pointer, so the lambdas in the table can't capture anything:
// each case spells out all its arguments.
struct DescCase {
  const char *what;
  void (*build)(ccp_desc *);
  Words want;
};

TEST(ZorDesc, BuildersWriteTheVersion5Words) {
  // Slot numbers become byte offsets, 32 bytes a slot: slot 17 reads 17 * 32 = 0x220. Oversized
  // arguments are cut to their field: memory type 5 leaves 1, type 7 leaves 3, and in the AES case
  // LSB context 0x1FF leaves 0xFF. In the byteswap case the function is 3 + (7 << 2) = 31, which
  // shifted by 5 gives 0x3E0. For the hashes, words 4 and 5 hold the message length in bits
  // instead of a destination, so 2^32 bits reads 0 in word 4 and 1 in word 5.
  const DescCase cases[] = {
      {"pass-through from slot 17, destination above bit 47 dropped",
       [](ccp_desc *d) { zor_ccp_fill_pt_cmd(d, 1, 0, 1, 1, 0, 0, 32, 17, 1, 0xFFFF123456789ABCull, 2); },
       {0x00500019, 32, 0x220, 0x00010000, 0x56789ABC, 0x00021234, 0, 0}},
      {"pass-through byteswap 3, bitwise 7, flags of 2 set nothing",
       [](ccp_desc *d) { zor_ccp_fill_pt_cmd(d, 2, 2, 2, 2, 3, 7, 16, 1, 5, 0x20, 7); },
       {0x005003E0, 16, 0x20, 0x00010000, 0x20, 0x00030000, 0, 0}},
      {"SM3 with eom: 512 MiB is 2^32 bits",
       [](ccp_desc *d) { zor_ccp_fill_sm3_cmd(d, 0, 0, 0, 1, 64, 0x0000ABCD00001000ull, 2, 0x20000000ull); },
       {0x00910010, 64, 0x1000, 0x0046ABCD, 0, 1, 0, 0}},
      {"SM3 without eom: no length whatever total_len",
       [](ccp_desc *d) { zor_ccp_fill_sm3_cmd(d, 0, 1, 1, 0, 64, 0, 2, 0x20000000ull); },
       {0x0091000A, 64, 0, 0x00460000, 0, 0, 0, 0}},
      {"SHA-256 with eom: 100 bytes is 800 bits",
       [](ccp_desc *d) { zor_ccp_fill_sha_cmd(d, 2, 1, 0, 0, 1, 36, 0, 2, 100); },
       {0x00310011, 36, 0, 0x00460000, 800, 0, 0, 0}},
      {"SM2 verify", [](ccp_desc *d) { (void)zor_ccp_fill_sm2_cmd(d, 0, 0, 0, 0, 2, 3); },
       {0x00800018, 160, 0, 0x00020000, 0, 0x00030000, 0, 0}},
      {"SM2 sign with rand and soc", [](ccp_desc *d) { (void)zor_ccp_fill_sm2_cmd(d, 1, 0, 1, 3, 2, 3); },
       {0x00860039, 96, 0, 0x00020000, 0, 0x00030000, 0, 0}},
      {"SM2 point multiplication", [](ccp_desc *d) { (void)zor_ccp_fill_sm2_cmd(d, 0, 0, 0, 1, 2, 3); },
       {0x00820018, 96, 0, 0x00020000, 0, 0x00030000, 0, 0}},
      {"AES-256 GCM encrypt, size 63",
       [](ccp_desc *d) {
         (void)zor_ccp_fill_aes_cmd(d, 0, 0, 1, 1, 1, 8, 2, 63, 48, 0x1000, 0x1FFFF, 3, 0x1FF, 0x2000, 0x3FFFF, 7, 2);
       },
       {0x000917F8, 48, 0x1000, 0x03FFFFFF, 0x2000, 0x0003FFFF, 0, 0x00020000}},
      {"SM4 CBC decrypt, aux 1",
       [](ccp_desc *d) { (void)zor_ccp_fill_sm4_cmd(d, 1, 0, 1, 0, 0, 1, 1, 32, 0, 0, 3, 5, 0, 0, 3, 2); },
       {0x00A22009, 32, 0, 0x00170000, 0, 0x00030000, 0, 0x00020000}},
      {"SM4-GCM encrypt, size 63, aux 1",
       [](ccp_desc *d) { (void)zor_ccp_fill_sm4_gcm_cmd(d, 0, 0, 1, 1, 1, 1, 63, 64, 0, 0, 3, 4, 0, 0, 3, 2); },
       {0x00C817F8, 64, 0, 0x00130000, 0, 0x00030000, 0, 0x00020000}},
      {"SM4-CTR size 63, step 1",
       [](ccp_desc *d) { (void)zor_ccp_fill_sm4_ctr_cmd(d, 0, 0, 1, 1, 63, 1, 1, 16, 0, 0, 3, 6, 0, 0, 3, 2); },
       {0x00B037F8, 16, 0, 0x001B0000, 0, 0x00030000, 0, 0x00020000}},
  };
  for (const DescCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Filled afresh for each case, so a zero in the expected words proves that the builder wrote
    // it: a skipped word would read 0xA5A5A5A5.
    ccp_desc d = Dirty();
    c.build(&d);
    EXPECT_EQ(W(d), c.want);
  }
}

// Refusals leave the caller's bytes as they were.
TEST(ZorDesc, RefusalsWriteNothing) {
  ccp_desc d = Dirty();
  const Words before = W(d);
  // The accepted operations in the table above are 0, 1 and 3, so 2 is a gap inside the range and
  // 4 lies past its end. An upper bound alone would let 2 through.
  EXPECT_EQ(zor_ccp_fill_sm2_cmd(&d, 0, 0, 0, 2, 2, 3), -14);
  EXPECT_EQ(zor_ccp_fill_sm2_cmd(&d, 0, 0, 0, 4, 2, 3), -14);
  EXPECT_EQ(W(d), before);
  const std::string err = qlx::test::zor::StderrOf([] { EXPECT_EQ(zor_ccp_fill_sm2_cmd(nullptr, 0, 0, 0, 0, 2, 3), -2); });
  EXPECT_NE(err.find("cmd_desc is null pointer"), std::string::npos) << err;
  // A chain needs six descriptors, so a stated room of 5 is one short. The buffer really holds
  // eight, which keeps a partly written chain inside the test's memory, where the comparison below
  // finds it.
  std::vector<ccp_desc> chain(8, Dirty());
  const std::vector<ccp_desc> dirty = chain;
  EXPECT_EQ(zor_fill_sm3_hmac_cmd_desc(chain.data(), 5, 100, true), -1);
  EXPECT_EQ(zor_fill_sha256_hmac_cmd_desc(chain.data(), 5, 100, true), -1);
  EXPECT_EQ(zor_fill_sm3_hmac_cmd_desc(nullptr, 8, 100, true), -1);
  EXPECT_EQ(memcmp(chain.data(), dirty.data(), sizeof(ccp_desc) * 8), 0);
}

// The HMAC chains: six descriptors whatever room there is (the seventh and
// eighth untouched), soc only on the last and only when asked.
TEST(ZorDesc, HmacChains) {
  // Moves the 32-byte digest out of slot 17, the context that the hash descriptors name: 0x0046 in
  // their word 3 is 17 << 2 with memory type 2.
  const Words pt = {0x00500018, 32, 0x220, 0x00010000, 0, 0x00020000, 0, 0};
  for (bool sm3 : {true, false}) {
    for (bool last : {true, false}) {
      SCOPED_TRACE(std::string(sm3 ? "SM3" : "SHA-256") + (last ? " last" : ""));
      std::vector<ccp_desc> chain(8, Dirty());
      const int rc = sm3 ? zor_fill_sm3_hmac_cmd_desc(chain.data(), 8, 1000, last)
                         : zor_fill_sha256_hmac_cmd_desc(chain.data(), 8, 1000, last);
      ASSERT_EQ(rc, 0);
      const uint32_t w0 = sm3 ? 0x00910000 : 0x00310000;  // engine and function
      // Inner hash, digest out, outer hash, digest out. Both hashes use slot 17, so the inner
      // digest must leave it before the fourth descriptor starts the outer hash there. Bit 3
      // (init) is set on the first part of each hash and bit 4 (eom) on the second, which alone
      // carries the length, counting the 64-byte key block: 64 + 1000 = 1064 bytes inside, 64 + 32
      // = 96 outside. The addresses stay 0, as the chain functions are given none.
      const Words want[6] = {
          {w0 | 0x08, 64, 0, 0x00460000, 0, 0, 0, 0},
          {w0 | 0x10, 1000, 0, 0x00460000, 8 * 1064, 0, 0, 0},
          pt,
          {w0 | 0x08, 64, 0, 0x00460000, 0, 0, 0, 0},
          {w0 | 0x10, 32, 0, 0x00460000, 8 * 96, 0, 0, 0},
          {pt[0] | (last ? 1u : 0u), 32, 0x220, 0x00010000, 0, 0x00020000, 0, 0},
      };
      for (int i = 0; i < 6; ++i) EXPECT_EQ(W(chain[i]), want[i]) << i;
      EXPECT_EQ(W(chain[6]), W(Dirty()));
      EXPECT_EQ(W(chain[7]), W(Dirty()));
    }
  }
}

TEST(ZorDesc, ModeMap) {
  // The engine's numbers don't follow the order of the ids: 0x408 gives 2 but 0x404 gives 3. Ids
  // must match exactly: 0x403, which has the bits of both 0x401 and 0x402, gives -1, and the
  // 0x10000400 family has only its first two modes.
  const struct {
    uint32_t id;
    int mode;
  } cases[] = {{0x401, 0},     {0x10000401, 0}, {0x402, 1},      {0x10000402, 1}, {0x408, 2},
               {0x404, 3},     {0x420, 4},      {0x10000404, -1}, {0x10000408, -1}, {0x10000420, -1},
               {0x403, -1},    {0, -1},         {0x20000401, -1}};
  for (const auto &c : cases) EXPECT_EQ(crypt_mode_convert_ccp_mode(c.id), c.mode) << std::hex << c.id;
}

// The model-gated tests follow the machine's processor model (1 on 6, 0
// on 5); CFB, OFB and CTR are 0 on both.
TEST(ZorDesc, CapabilityTestsFollowTheProcessorModel) {
  using qlx::test::zor::Mode;
  int (*const gated[])() = {zor_ccp_aes_is_supported,    zor_ccp_aes_ecb_is_supported, zor_ccp_aes_cbc_is_supported,
                            zor_ccp_sha256_is_supported, zor_ccp_sha512_is_supported,  zor_ccp_sm4_gcm_is_supported,
                            zor_ccp_aes_gcm_is_supported};
  int (*const never[])() = {zor_ccp_aes_cfb_is_supported, zor_ccp_aes_ofb_is_supported, zor_ccp_aes_ctr_is_supported};
  // Both models run in one process, so an answer kept from model 6 would fail on model 5. The
  // machine is local to the loop body, so the first is destroyed before the second starts.
  for (int model : {6, 5}) {
    SCOPED_TRACE(model);
    qlx::test::zor::ZorMachine zm;
    ASSERT_EQ(zm.Start(Mode::kOffset, 2400, model), "");
    for (auto f : gated) EXPECT_EQ(f(), model == 6 ? 1 : 0);
    for (auto f : never) EXPECT_EQ(f(), 0);
  }
}

}  // namespace
