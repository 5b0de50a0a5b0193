// labels: sim
// Replies with one word rewritten after the simulated firmware answered (as
// a faulty firmware, or a host answering a guest, could): for every family
// whose results read a length, an offset or an algorithm back from the
// reply, the library works from what it sent. A length beyond what was
// sent is status 60 for that request with nothing delivered; the caller's
// memory around its buffers is never written. In offset mode and in legacy
// mode on the host. Oracles: OpenSSL's ciphers and HMAC, guard bytes.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "qlx_zor_agree.h"
#include "qlx_zor_sym.h"
#include "tests/lib/zor/zor_hmac_oracle.h"
#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint8_t kGuardByte = 0xA5;
constexpr uint32_t kKdfKey = 0x82000001, kKek = 0x02000001, kHmacKey = 0x82000001;
const Bytes kKdfMaterial = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");

// Guarded: a caller buffer of |n| bytes inside 64 guard bytes on each side.
struct Guarded {
  Bytes all;
  size_t n;
  explicit Guarded(size_t len, uint8_t fill = 0xEE) : all(len + 128, kGuardByte), n(len) {
    std::fill(all.begin() + 64, all.begin() + 64 + static_cast<long>(n), fill);
  }
  uint8_t *p() { return all.data() + 64; }
  Bytes Value() const { return Bytes(all.begin() + 64, all.begin() + 64 + static_cast<long>(n)); }
  bool GuardsIntact() const {
    for (size_t i = 0; i < all.size(); ++i)
      if ((i < 64 || i >= 64 + n) && all[i] != kGuardByte) return false;
    return true;
  }
};

// Rewrite: the knob line for the next reply to |sub|: |where| "frame" or
// the head offset of a location pair (16: the request area).
std::string Rewrite(uint32_t sub, const std::string &where, uint32_t off, uint32_t value) {
  char line[128];
  snprintf(line, sizeof line, "psp km rewrite 0x%x 1 %s %u %u", sub, where.c_str(), off, value);
  return line;
}

struct Row {
  const char *name;
  void (*run)(ZorMachine &zm);
};

// The keyed symmetric commands: SM4-CBC over 32 bytes; the entry's IV
// length (48 where 16 were sent) or data length rewritten.
// KdfReq: SM4-CBC over the 32 bytes of |src| under a key derived from
// the seeded KDF key (|dec|: a decryption with |padding|).
zor_sym_crypt_with_kdf_req KdfReq(const Bytes &src, const Bytes &kdf, bool dec, uint32_t padding, Guarded *iv,
                                  Guarded *out) {
  zor_sym_crypt_with_kdf_req r{};
  r.status = -9;
  r.flags = dec ? ZOR_SYM_DECRYPT : 0;
  r.alg_id = 0x400;
  r.key_bits = 128;
  r.kdf_alg = 0x20211;
  r.kdf_key_id = kKdfKey;
  r.kdf_auth = OwnAuth();
  r.kdf_data = kdf.data();
  r.kdf_len = static_cast<uint32_t>(kdf.size());
  r.padding = padding;
  r.crypt_mode = 0x402;
  r.iv = iv->p();
  r.src_data = src.data();
  r.src_len = static_cast<uint32_t>(src.size());
  r.dest_data = out->p();
  r.dest_len = static_cast<uint32_t>(out->n);
  return r;
}

void KdfIvLength(ZorMachine &zm) {
  Seed(zm, kKdfKey, kKdfMaterial);
  const Bytes src(32, 0x5A), kdf = {'k', 'd', 'f'};
  Guarded iv(16, 0x11), out(32);
  zor_sym_crypt_with_kdf_req r = KdfReq(src, kdf, false, ZOR_PADDING_NONE, &iv, &out);
  ASSERT_EQ(zm.Ctl(Rewrite(0x1116, "16", 48, 48)), "");
  EXPECT_EQ(zor_sym_crypt_with_kdf_batch(&r, 1), 0);
  EXPECT_EQ(r.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_TRUE(iv.GuardsIntact());
  EXPECT_EQ(iv.Value(), Bytes(16, 0x11));
  EXPECT_EQ(out.Value(), Bytes(32, 0xEE));
}

void EncKeyIvLength(ZorMachine &zm) {
  Seed(zm, kKek, kKekKey);
  const Bytes key = Unhex("0123456789abcdeffedcba9876543210"), src(32, 0x5A);
  const Bytes wrapped = Ecb(0x02, kKekKey, key.data(), 16, true, false);
  zor_key_cipher blob{};
  blob.key_code = 2;
  blob.length = 16;
  memcpy(blob.cipher, wrapped.data(), 16);
  Guarded iv(16, 0x11), out(32);
  zor_sym_crypt_with_enckey_req r{};
  r.status = -9;
  r.key_id = kKek;
  r.auth = OwnAuth();
  r.wrap_param = ZOR_PADDING_NONE;
  r.enc_key = &blob;
  r.padding = ZOR_PADDING_NONE;
  r.crypt_mode = 0x402;
  r.iv = iv.p();
  r.src_data = src.data();
  r.src_len = 32;
  r.dest_data = out.p();
  r.dest_len = 32;
  ASSERT_EQ(zm.Ctl(Rewrite(0x1115, "16", 80, 48)), "");
  EXPECT_EQ(zor_sym_crypt_with_enckey_batch(&r, 1), 0);
  EXPECT_EQ(r.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_TRUE(iv.GuardsIntact());
  EXPECT_EQ(iv.Value(), Bytes(16, 0x11));
  EXPECT_EQ(out.Value(), Bytes(32, 0xEE));
}

void EnvelopeIvLength(ZorMachine &zm) {
  EVP_PKEY *pk = Sm2Key();
  const zor_ecc_pubkey pub = EccPub(pk);
  EVP_PKEY_free(pk);
  const Bytes src(32, 0x5A);
  zor_key_cipher blob{};
  Guarded iv(16, 0x11), out(32);
  zor_encrypt_envelope_req r{};
  r.status = -9;
  r.ecc_pub = &pub;
  r.alg_id = 0x400;
  r.key_bits = 128;
  r.enc_key = &blob;
  r.padding = ZOR_PADDING_NONE;
  r.crypt_mode = 0x402;
  r.iv = iv.p();
  r.src_data = src.data();
  r.src_len = 32;
  r.dest_data = out.p();
  r.dest_len = 32;
  ASSERT_EQ(zm.Ctl(Rewrite(0x1114, "16", 40, 48)), "");
  EXPECT_EQ(zor_encrypt_envelope_batch(&r, 1), 0);
  EXPECT_EQ(r.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_TRUE(iv.GuardsIntact());
  EXPECT_EQ(iv.Value(), Bytes(16, 0x11));
  EXPECT_EQ(out.Value(), Bytes(32, 0xEE));
  EXPECT_EQ(blob.key_code, 0u);  // no key slot handed back either
}

// A PKCS#7 decryption whose data length comes back 16 bytes longer than
// staged: the padding check never reads past what was sent.
void KdfDataLength(ZorMachine &zm) {
  Seed(zm, kKdfKey, kKdfMaterial);
  const Bytes kdf = {'k', 'd', 'f'}, cipher(32, 0x3C);
  Guarded iv(16, 0x11), out(32);
  zor_sym_crypt_with_kdf_req r = KdfReq(cipher, kdf, true, ZOR_PADDING_PKCS7, &iv, &out);
  ASSERT_EQ(zm.Ctl(Rewrite(0x1116, "16", 60, 48)), "");
  EXPECT_EQ(zor_sym_crypt_with_kdf_batch(&r, 1), 0);
  EXPECT_EQ(r.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(out.Value(), Bytes(32, 0xEE));
  EXPECT_TRUE(out.GuardsIntact());
}

// The streamed HMAC: a start of 300 bytes (256 sent, 44 held back) or an
// update whose entry length comes back rewritten; the held-back tail is
// the library's own, so the whole MAC still equals OpenSSL's and the next
// record in the caller's array is never written.
struct HmacRun {
  const Bytes key = kHmacKeys[0].value, msg = Pattern(620, 3);
  std::vector<zor_hmac_init_req> init = std::vector<zor_hmac_init_req>(2);
  std::vector<zor_hmac_update_req> upd = std::vector<zor_hmac_update_req>(2);

  void Start(size_t n) {
    for (auto &q : init) memset(&q, 0x77, sizeof q);
    zor_hmac_init_req &q = init[0];
    q.status = -9;
    q.flags = 0;
    q.key_id = kHmacKey;
    q.alg = ZOR_HMAC_SM3;
    q.auth = OwnAuth();
    q.src_len = static_cast<uint32_t>(n);
    q.src_data = msg.data();
  }
  // Finish: updates of |parts| bytes after a start of |first|, then the
  // end; the MAC against OpenSSL's over all the bytes sent.
  void Finish(size_t first, const std::vector<size_t> &parts, const char *rewrite, ZorMachine &zm) {
    zor_hmac_ctx ctx = init[0].ctx;
    size_t at = first;
    for (size_t n : parts) {
      for (auto &q : upd) memset(&q, 0x77, sizeof q);
      zor_hmac_update_req &u = upd[0];
      u.ctx = ctx;
      u.status = -9;
      u.src_len = static_cast<uint32_t>(n);
      u.src_data = msg.data() + at;
      const zor_hmac_update_req next = upd[1];
      if (rewrite != nullptr) {
        ASSERT_EQ(zm.Ctl(rewrite), "");
      }
      rewrite = nullptr;
      ASSERT_EQ(zor_hmac_update_batch(upd.data(), 1), 0);
      ASSERT_EQ(u.status, 0);
      EXPECT_EQ(memcmp(&upd[1], &next, sizeof next), 0) << "the next record was written";
      ctx = u.ctx;
      at += n;
    }
    Guarded mac(32);
    zor_hmac_final_req f{};
    f.ctx = ctx;
    f.status = -9;
    f.key_id = kHmacKey;
    f.auth = OwnAuth();
    f.dest_data = mac.p();
    f.dest_len = 32;
    ASSERT_EQ(zor_hmac_final_batch(&f, 1), 0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(Hex(mac.Value()), Hex(OsslHmac(ZOR_HMAC_SM3, key, Bytes(msg.begin(), msg.begin() + static_cast<long>(at)))));
  }
};

void HmacStartLengthZero(ZorMachine &zm) {
  SeedHmacKeys(zm);
  HmacRun h;
  h.Start(300);
  const zor_hmac_init_req next = h.init[1];
  ASSERT_EQ(zm.Ctl(Rewrite(0x111E, "16", 60, 0)), "");
  ASSERT_EQ(zor_hmac_init_batch(h.init.data(), 1), 0);
  ASSERT_EQ(h.init[0].status, 0);
  EXPECT_EQ(h.init[0].ctx.partial_len, 300u % 64);
  EXPECT_EQ(memcmp(&h.init[1], &next, sizeof next), 0) << "the next record was written";
  h.Finish(300, {}, nullptr, zm);
}

void HmacUpdateLength(ZorMachine &zm, uint32_t value) {
  SeedHmacKeys(zm);
  HmacRun h;
  h.Start(20);
  ASSERT_EQ(zor_hmac_init_batch(h.init.data(), 1), 0);
  ASSERT_EQ(h.init[0].status, 0);
  ASSERT_EQ(h.init[0].ctx.partial_len, 20u);
  const std::string line = Rewrite(0x111F, "16", 16, value);
  h.Finish(20, {300, 100}, line.c_str(), zm);
}
void HmacUpdateLengthZero(ZorMachine &zm) { HmacUpdateLength(zm, 0); }
void HmacUpdateLengthBeyond(ZorMachine &zm) { HmacUpdateLength(zm, 0x10000); }

// The one-shot HMAC: a SHA-1 request (20 bytes of room) whose entry's
// algorithm comes back as SM3 (32 bytes).
void HmacAlgorithm(ZorMachine &zm) {
  SeedHmacKeys(zm);
  const Bytes msg = Pattern(100, 5);
  Guarded mac(20);
  zor_hmac_req r{};
  r.status = -9;
  r.key_id = kHmacKey;
  r.alg = ZOR_HMAC_SHA1;
  r.auth = OwnAuth();
  r.src_data = msg.data();
  r.src_len = 100;
  r.dest_data = mac.p();
  r.dest_len = 20;
  ASSERT_EQ(zm.Ctl(Rewrite(0x110E, "16", 12, ZOR_HMAC_SM3)), "");
  ASSERT_EQ(zor_hmac_batch(&r, 1), 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.dest_len, 20u);
  EXPECT_TRUE(mac.GuardsIntact());
  EXPECT_EQ(Hex(mac.Value()), Hex(OsslHmac(ZOR_HMAC_SHA1, kHmacKeys[0].value, msg)));
}

// The one-shot symmetric command's SM4 form (builds up to 2230): ECB over
// 32 bytes; the cipher entry's data offset rewritten to point at the
// entry's own authorisation.
void Sm4FormOffset(ZorMachine &zm) {
  SeedSymKeys(zm);
  zm.SetFw(2230);
  const Bytes src = Pattern(32, 9);
  Bytes out(32, 0xEE);
  zor_sym_crypt_req r = SymReq(SymKeyId(0x02), 0x401, ZOR_PADDING_NONE, false, nullptr, src, &out);
  constexpr uint32_t kHead = 52, kEntryData = 57, kEntryAuth = 21;
  ASSERT_EQ(zm.Ctl(Rewrite(0x1110, "frame", kHead + kEntryData, kHead + kEntryAuth)), "");
  ASSERT_EQ(zor_sym_crypt_batch(&r, 1), 0);
  ASSERT_EQ(r.status, 0);
  Bytes none;
  EXPECT_EQ(Hex(out), Hex(SymRun(0x02, SymKeyOf(0x02), 0x401, &none, src, true, false)));
}

// The key exchange's export (direct form): the first digest's length
// reported as 65: status 60 and nothing delivered, the agreed key neither.
void AgreeDigestLength(ZorMachine &zm) {
  constexpr uint32_t kLong = 0x0B000001, kTmp = 0x89000001;
  Bytes d1(32, 0), d2(32, 0);
  d1[31] = 5, d2[31] = 7;
  Seed(zm, kLong, d1);
  Seed(zm, kTmp, d2);
  EVP_PKEY *p1 = Sm2Key(), *p2 = Sm2Key();
  const zor_ecc_pubkey pb = EccPub(p1), prb = EccPub(p2);
  EVP_PKEY_free(p1);
  EVP_PKEY_free(p2);
  Guarded key(16), s1(64), sa(64);
  zor_ecc_sharedkey_export_req r{};
  r.status = -9;
  r.flags = ZOR_AGREE_DIGESTS;
  r.role = ZOR_AGREE_SPONSOR;
  r.key = kLong;
  r.auth = OwnAuth();
  r.tmp_key = kTmp;
  r.tmp_auth = OwnAuth();
  r.ecc_pub1 = &pb;
  r.ecc_pub2 = &prb;
  r.shared_key = key.p();
  r.shared_key_len = 16;
  r.dgst_s1 = s1.p(), r.dgst_s1_len = 64, r.dgst_sa = sa.p(), r.dgst_sa_len = 64;
  constexpr uint32_t kHead = 36, kDigests = 428, kDigest = 64;  // head: the direct form's and the keys' pair
  ASSERT_EQ(zm.Ctl(Rewrite(0x1113, "frame", kHead + kDigests + kDigest, 65)), "");
  ASSERT_EQ(zor_ecc_sharedkey_export_batch(&r, 1), 0);
  EXPECT_EQ(r.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(key.Value(), Bytes(16, 0xEE));
  EXPECT_EQ(s1.Value(), Bytes(64, 0xEE));
  EXPECT_TRUE(key.GuardsIntact() && s1.GuardsIntact() && sa.GuardsIntact());
}

const Row kRows[] = {
    {"KdfIvLength", KdfIvLength},
    {"EncKeyIvLength", EncKeyIvLength},
    {"EnvelopeIvLength", EnvelopeIvLength},
    {"KdfDataLength", KdfDataLength},
    {"HmacStartLengthZero", HmacStartLengthZero},
    {"HmacUpdateLengthZero", HmacUpdateLengthZero},
    {"HmacUpdateLengthBeyond", HmacUpdateLengthBeyond},
    {"HmacAlgorithm", HmacAlgorithm},
    {"Sm4FormOffset", Sm4FormOffset},
    {"AgreeDigestLength", AgreeDigestLength},
};

class ZorReplyRewrite : public ::testing::TestWithParam<std::tuple<Mode, size_t>> {};

TEST_P(ZorReplyRewrite, WorksFromWhatWasSent) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(std::get<0>(GetParam())), "");
  const uint64_t live = ZorMachine::Live();
  kRows[std::get<1>(GetParam())].run(zm);
  // The rewrite took place (the command went out and was answered).
  EXPECT_NE(zm.Ctl("psp km trace 64").find("done"), std::string::npos);
  EXPECT_EQ(ZorMachine::Live(), live);
}

INSTANTIATE_TEST_SUITE_P(Families, ZorReplyRewrite,
                         ::testing::Combine(::testing::Values(Mode::kOffset, Mode::kLegacy),
                                            ::testing::Range<size_t>(0, sizeof kRows / sizeof kRows[0])),
                         [](const auto &i) {
                           return std::string(ModeName(std::get<0>(i.param))) + "_" + kRows[std::get<1>(i.param)].name;
                         });

}  // namespace
