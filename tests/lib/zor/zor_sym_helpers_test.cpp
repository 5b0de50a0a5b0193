// The symmetric length, staging, descriptor and data-return helpers.
// Oracles: OpenSSL's PKCS#7 padding (EVP, SM4-CBC) for padded lengths and
// bytes, and descriptor words written out by hand from the version-5
// layout (word 0: init bit 3, eom bit 4, function from bit 5, engine from
// bit 20; word 3/5/7: memory types at bit 16, LSB context at bit 18).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "qlx_zor_sym.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using qlx::test::zor::StderrOf;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPkcs7 = ZOR_PADDING_PKCS7, kNone = ZOR_PADDING_NONE;
// The low two bits tell block modes from stream modes: 0x401 and 0x402 have one of them set, while
// 0x404, 0x408 and 0x420 have neither. Bit 0x10000000 selects the AES form of a mode, so 0x402 and
// 0x10000402 are both CBC with different ciphers.
constexpr uint32_t kCbc = 0x402, kCfb = 0x404, kCtr = 0x420, kEcb = 0x401, kAesCbc = 0x10000402, kAesCtr = 0x10000420;

// OsslPadded: the PKCS#7 padding OpenSSL's SM4-CBC adds to |n| bytes, as
// the decryption of its output without padding shows.
Bytes OsslPadded(const Bytes &in) {
  // The key and IV values do not matter, because the same pair encrypts and decrypts and so
  // cancels out; only the padding is left on top of the input.
  const uint8_t key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  // Padding adds between 1 and 16 bytes, so one extra block holds the ciphertext. An input of 32
  // bytes becomes 48, one of 17 becomes 32.
  Bytes ct(in.size() + 16), pt(in.size() + 32);
  int a = 0, b = 0, c = 0;
  EVP_EncryptInit_ex(x, EVP_sm4_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(x, ct.data(), &a, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(x, ct.data() + a, &b);
  EVP_DecryptInit_ex(x, EVP_sm4_cbc(), nullptr, key, iv);
  // With padding left on, the decryption would hold back the last block and strip the pad bytes,
  // which are what the caller wants to see. With it off, the update call returns every block and
  // no final call is needed.
  EVP_CIPHER_CTX_set_padding(x, 0);
  EVP_DecryptUpdate(x, pt.data(), &c, ct.data(), a + b);
  EVP_CIPHER_CTX_free(x);
  pt.resize(static_cast<size_t>(c));
  return pt;
}

// Bytes rise from 0x30, so a shifted or dropped byte shows up in a comparison, and none of them
// can pass for a pad length of 1 to 16.
Bytes Seq(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x30 + i);
  return v;
}

// Lengths, staging and return of one request end to end (the firmware's
// part left out: the staged bytes come back as they are).
TEST(ZorSymHelpers, StageAndReturn) {
  struct Case {
    const char *what;
    uint32_t mode, padding;
    size_t n;
    // out_len is what the caller gets back, staged what lies in the area for the firmware. They
    // differ for CFB and AES CTR: 17 bytes are staged as 32, yet 17 are returned. SM4 CTR stages
    // just its 17.
    uint32_t out_len, staged;
  } cases[] = {
      {"CBC 32 bytes", kCbc, kPkcs7, 32, 48, 48},
      {"CBC 17 bytes", kCbc, kPkcs7, 17, 32, 32},
      {"AES ECB 0x10 bytes", 0x10000401, kPkcs7, 16, 32, 32},
      {"CFB 17 bytes", kCfb, kPkcs7, 17, 17, 32},
      {"AES CTR 17 bytes", kAesCtr, kPkcs7, 17, 17, 32},
      {"SM4 CTR 17 bytes", kCtr, kPkcs7, 17, 17, 17},
      {"OFB no padding 17", 0x408, kNone, 17, 17, 17},
      {"CBC no padding 32", kCbc, kNone, 32, 32, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes src = Seq(c.n);
    // The length goes in as the caller's room, here more than enough, and comes out as the exact
    // output length. The return step below takes that result as its own input.
    uint32_t out_len = 1000;
    ASSERT_EQ(zor_sym_crypt_length_check(&out_len, c.n, c.padding, c.mode, 16, true), 0);
    EXPECT_EQ(out_len, c.out_len);
    Bytes area(64, 0xEE);
    // Also in and out: the room of the area first, then the number of bytes staged.
    uint32_t staged = 64;
    ASSERT_EQ(zor_sym_crypt_pad_for_c2p_data(area.data(), &staged, src.data(), c.n, c.padding, c.mode, 16, true), 0);
    ASSERT_EQ(staged, c.staged);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + static_cast<long>(c.n)), src);
    // ECB and CBC must match OpenSSL byte for byte. CFB and CTR have no PKCS#7 output to compare
    // with, so for them the fill is checked by its last byte: 17 bytes staged as 32 end in 15.
    if (c.padding == kPkcs7 && (c.mode & 3) != 0) {
      EXPECT_EQ(Bytes(area.begin(), area.begin() + staged), OsslPadded(src));
    } else if (staged > c.n) {  // stream modes: pad bytes of the gap's length
      EXPECT_EQ(area[staged - 1], staged - c.n);
    }
    EXPECT_EQ(area[staged], 0xEE);
    Bytes out(64, 0xEE);
    // For encryption out_len limits the copy, so the fill behind a stream mode's 17 bytes stays in
    // the area; the 0xEE after the output proves it.
    ASSERT_EQ(zor_sym_crypt_get_data_from_c2p_data(out.data(), &out_len, area.data(), staged, c.padding, c.mode, true),
              0);
    EXPECT_EQ(out_len, c.out_len);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), Bytes(area.begin(), area.begin() + out_len));
    EXPECT_EQ(out[out_len], 0xEE);
  }
}

// PKCS#7 decryption: good padding delivers the plain bytes; a last byte
// of 0, above 16 or above the data, or unequal pad bytes give -12 with
// nothing written; a room below the plain length gives -5.
TEST(ZorSymHelpers, Pkcs7Return) {
  // 27 plain bytes and five pad bytes of 5 make two whole blocks.
  Bytes good = Seq(27);
  good.insert(good.end(), 5, 0x05);
  Bytes out(40, 0xEE);
  uint32_t len = 32;
  // On decryption the plain length is unknown until the padding has been read, so this step can
  // only vet the room; the return call then lowers len to 27.
  ASSERT_EQ(zor_sym_crypt_length_check(&len, 32, kPkcs7, kCbc, 16, false), 0);
  ASSERT_EQ(zor_sym_crypt_get_data_from_c2p_data(out.data(), &len, good.data(), 32, kPkcs7, kCbc, false), 0);
  EXPECT_EQ(len, 27u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 27), Seq(27));
  EXPECT_EQ(out[27], 0xEE);
  // Data that already fills a block carries a whole block of 0x10, the largest valid pad, which
  // must be removed completely: 32 bytes give 16.
  Bytes full = Seq(16);
  full.insert(full.end(), 16, 0x10);
  len = 32;
  ASSERT_EQ(zor_sym_crypt_get_data_from_c2p_data(out.data(), &len, full.data(), 32, kPkcs7, 0x10000401, false), 0);
  EXPECT_EQ(len, 16u);

  // Each row overwrites byte |at| of the good data with |v|. The padding covers bytes 27 to 31, so
  // the row at 27 shows that the comparison reaches the very first pad byte.
  struct Bad {
    const char *what;
    size_t at;
    uint8_t v;
    uint32_t staged;
  } bad[] = {{"last byte 0", 31, 0, 32}, {"last byte 17", 31, 17, 32}, {"pad bytes differ", 28, 4, 32},
             {"first pad byte differs", 27, 4, 32}, {"beyond the data", 7, 9, 8}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    Bytes data = good;
    data[b.at] = b.v;
    // Eight bytes of 9: the pad length is within a block of 16 but larger than the data, so a
    // check against the block size alone would let it through and the plain length would fall
    // below zero.
    if (b.staged == 8) data.assign(8, 9);
    Bytes o(40, 0xEE);
    // There is ample room, so the refusal can come from the padding alone.
    uint32_t l = 40;
    const std::string err = StderrOf([&] {
      EXPECT_EQ(zor_sym_crypt_get_data_from_c2p_data(o.data(), &l, data.data(), b.staged, kPkcs7, kCbc, false), -12);
    });
    EXPECT_NE(err.find("invalid decryption padding for pkcs#7 \n"), std::string::npos) << err;
    EXPECT_EQ(l, 40u);
    EXPECT_EQ(o, Bytes(40, 0xEE));
  }
  // One byte less than the 27 plain bytes, with valid padding.
  uint32_t small = 26;
  const std::string err = StderrOf([&] {
    EXPECT_EQ(zor_sym_crypt_get_data_from_c2p_data(out.data(), &small, good.data(), 32, kPkcs7, kCbc, false), -5);
  });
  EXPECT_NE(err.find("*dst_len is small"), std::string::npos) << err;
  EXPECT_EQ(small, 26u);
}

// Refusals of the four helpers, each with its message; lengths untouched.
TEST(ZorSymHelpers, Refusals) {
  Bytes src = Seq(32), area(64);
  // 47 is one short of the 48 bytes that 32 bytes need with PKCS#7, and also one short of a
  // 48-byte ciphertext. Decryption is refused at that room even though the plain text would be
  // shorter than 48.
  uint32_t len = 47, area_len = 64, idx = 0, at = 0;
  ccp_desc d[3];
  struct Case {
    const char *what;
    // The cases capture nothing, so they fit a plain function pointer and receive the shared
    // buffers and lengths as arguments. A row that needs another length uses a local one, which
    // keeps the shared values fixed for the rows after it.
    int (*call)(Bytes &, Bytes &, uint32_t &, uint32_t &, uint32_t &, uint32_t &, ccp_desc *);
    int rc;
    const char *msg;
  } cases[] = {
      {"room one short", [](Bytes &, Bytes &, uint32_t &l, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_length_check(&l, 32, kPkcs7, kCbc, 16, true); }, -13,
       "dest_len 47 is invalid, padding: 0x2, crypt_mode: 0x402"},
      {"no padding partial", [](Bytes &, Bytes &, uint32_t &l, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_length_check(&l, 17, kNone, kCbc, 16, true); }, -13, "src_len is invalid"},
      {"decrypt room short", [](Bytes &, Bytes &, uint32_t &l, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_length_check(&l, 48, kPkcs7, kCbc, 16, false); }, -13,
       "dest_len is invalid, padding: 0x2, crypt_mode: 0x402"},
      {"length null", [](Bytes &, Bytes &, uint32_t &, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_length_check(nullptr, 1, kNone, kCbc, 16, true); }, -2, "dst_len is null pointer"},
      {"length padding 3", [](Bytes &, Bytes &, uint32_t &l, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_length_check(&l, 1, 3, kCbc, 16, true); }, -25, "padding: 0x3 is invalid"},
      {"stage padding 3", [](Bytes &s, Bytes &a, uint32_t &, uint32_t &al, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_pad_for_c2p_data(a.data(), &al, s.data(), 32, 3, kCbc, 16, true); }, -25,
       "padding: 0x3 is invalid"},
      {"stage zero", [](Bytes &s, Bytes &a, uint32_t &, uint32_t &al, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_pad_for_c2p_data(a.data(), &al, s.data(), 0, kPkcs7, kCbc, 16, true); }, -5,
       "src_len is zero"},
      {"stage null", [](Bytes &, Bytes &a, uint32_t &, uint32_t &al, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_pad_for_c2p_data(a.data(), &al, nullptr, 32, kPkcs7, kCbc, 16, true); }, -2,
       "input parm has null pointer"},
      {"stage room", [](Bytes &s, Bytes &a, uint32_t &, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         uint32_t al = 47;
         return zor_sym_crypt_pad_for_c2p_data(a.data(), &al, s.data(), 32, kPkcs7, kCbc, 16, true); }, -5,
       "*c2p_len is small"},
      {"desc null", [](Bytes &, Bytes &, uint32_t &, uint32_t &, uint32_t &i, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_pad_for_cmd_desc(&i, nullptr, nullptr, 3, kCbc, 16, 0, true); }, -2,
       "input parm has null pointer"},
      {"return padding 3", [](Bytes &s, Bytes &a, uint32_t &l, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_get_data_from_c2p_data(a.data(), &l, s.data(), 32, 3, kCbc, true); }, -25,
       "padding: 0x3 is invalid"},
      {"return zero", [](Bytes &s, Bytes &a, uint32_t &l, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         return zor_sym_crypt_get_data_from_c2p_data(a.data(), &l, s.data(), 0, kPkcs7, kCbc, true); }, -5,
       "c2p_len is zero"},
      {"return beyond staged", [](Bytes &s, Bytes &a, uint32_t &, uint32_t &, uint32_t &, uint32_t &, ccp_desc *) {
         uint32_t l = 33;
         return zor_sym_crypt_get_data_from_c2p_data(a.data(), &l, s.data(), 32, kNone, kCfb, true); }, -5,
       "*dst_len: 33 is beyond c2p_len: 32"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before = area;
    const std::string err = StderrOf([&] { EXPECT_EQ(c.call(src, area, len, area_len, idx, at, d), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    EXPECT_EQ(len, 47u);
    EXPECT_EQ(area_len, 64u);
    EXPECT_EQ(area, before);
  }
}

using Words = std::array<uint32_t, 8>;
// Copies the eight words out so that a whole descriptor compares, and prints on a mismatch, as one
// value.
Words W(const ccp_desc &d) {
  Words w;
  memcpy(w.data(), d.dw, sizeof w);
  return w;
}
// 0x500018 is engine 5 at bit 20 plus the init and eom bits (0x18). The IV load and the IV store
// move 16 bytes in opposite directions, hence the swapped memory types in words 3 and 5; the store
// sets neither init nor eom.
constexpr Words kIvIn{0x500018, 16, 0, 0x30000, 0, 0x10000, 0, 0};
constexpr Words kIvOut{0x500000, 16, 0, 0x10000, 0, 0x30000, 0, 0};
// Word 3, 0x1B0000, joins memory type 3 at bit 16 (0x30000) with LSB context 6 at bit 18
// (0x180000).
constexpr Words Cipher(uint32_t w0, uint32_t len) { return {w0, len, 0, 0x1B0000, 0, 0x30000, 0, 0x20000}; }

// Descriptors: ECB one, other modes three, the cipher by algorithm; a
// chain with one free slot takes the IV load of a CBC request and -6.
TEST(ZorSymHelpers, Descriptors) {
  struct Case {
    const char *what;
    // The expected word 0 depends on these. AES-256 CBC decrypt is 0x82018: key size 2 at bit 18
    // (0x80000), CBC at bit 13 (0x2000) and 0x18. Encryption adds 0x1000, as in 0x41018 for
    // AES-192 ECB, and SM4 sets engine 0xA, or 0xB for CTR.
    uint32_t mode, len, key_size;
    bool enc;
    std::vector<Words> want;
    uint32_t cipher_at;
  } cases[] = {
      {"SM4 CBC encrypt", kCbc, 48, 0, true, {kIvIn, Cipher(0xA03018, 48), kIvOut}, 2},
      {"SM4 ECB decrypt", kEcb, 32, 0, false, {Cipher(0xA00018, 32)}, 1},
      {"SM4 CTR encrypt", kCtr, 17, 0, true, {kIvIn, Cipher(0xB037F8, 17), kIvOut}, 2},
      {"AES-256 CBC decrypt", kAesCbc, 64, 2, false, {kIvIn, Cipher(0x82018, 64), kIvOut}, 2},
      {"AES-192 ECB encrypt", 0x10000401, 16, 1, true, {Cipher(0x41018, 16)}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ccp_desc d[5];
    // The fill shows that the zero words are really written, and that slot 0, before the starting
    // index, is left alone.
    memset(d, 0xA5, sizeof d);
    // The index starts at 1 to show that descriptors are appended and that |at| is a position in
    // the whole array: 2 behind an IV load, 1 for ECB.
    uint32_t idx = 1, at = 99;
    ASSERT_EQ(zor_sym_crypt_pad_for_cmd_desc(&idx, &at, d, 5, c.mode, c.len, c.key_size, c.enc), 0);
    ASSERT_EQ(idx, 1 + c.want.size());
    EXPECT_EQ(at, c.cipher_at);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(W(d[1 + i]), c.want[i]) << i;
    EXPECT_EQ(d[0].dw[0], 0xA5A5A5A5u);
  }
  ccp_desc d[3];
  memset(d, 0xA5, sizeof d);
  // Slot 2 is the last of three, so the IV load fits and the cipher does not. The failure is not
  // all or nothing: the load stays written, while |at| keeps its old value.
  uint32_t idx = 2, at = 99;
  const std::string err =
      StderrOf([&] { EXPECT_EQ(zor_sym_crypt_pad_for_cmd_desc(&idx, &at, d, 3, kCbc, 16, 0, true), -6); });
  EXPECT_NE(err.find("cmd_desc: 3 is beyond whte the max value"), std::string::npos) << err;
  EXPECT_EQ(W(d[2]), kIvIn);
  EXPECT_EQ(at, 99u);
}

}  // namespace
