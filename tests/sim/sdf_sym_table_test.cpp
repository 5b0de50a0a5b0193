// SDF symmetric encryption against OpenSSL: {SM4, AES-128/192/256} x
// {ECB, CBC, CFB, OFB, CTR} x lengths {16, 17, 20, 65,536, 65,537}, one-shot
// (SDF_Encrypt, SDF_Decrypt) and multi-part (splits 16+24, 10+22+16,
// 1+63+200), with the firmware request sent alone or batched through the
// shared request ring, under known keys imported with SDF_ImportKey. The
// IV buffer holds OpenSSL's next chaining value after every one-shot call;
// ECB and CBC lengths that are not whole blocks are refused. Oracles:
// OpenSSL 3 and the simulated firmware (which computes with OpenSSL).
#include <gtest/gtest.h>

#include "sdf/sdf_pool.h"
#include "tests/sim/sdf_sym_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

constexpr uint32_t kLens[] = {16, 17, 20, 65536, 65537};
const std::vector<std::vector<uint32_t>> kSplits = {{16, 24}, {10, 22, 16}, {1, 63, 200}};

std::string Name(const KeyKind &k, uint32_t mode, size_t len) {
  return std::string(k.name) + " mode 0x" + std::to_string(mode) + " len " + std::to_string(len);
}

// One-shot both ways; "" when right.
std::string OneShot(void *s, void *h, const KeyKind &k, uint32_t mode, uint32_t len) {
  const uint32_t alg = k.family | mode;
  const Bytes key = KeyOf(k), iv0 = Pattern(16, 3), pt = Pattern(len, len);
  const bool whole = len % 16 == 0 || (mode != 0x01 && mode != 0x02);
  Bytes iv = iv0, ct(len), back(len);
  uint32_t n = 0;
  const int rc = SDF_Encrypt(s, h, alg, iv.data(), const_cast<uint8_t *>(pt.data()), len, ct.data(), &n);
  if (!whole) return rc == SDR_INARGERR ? "" : Name(k, mode, len) + ": odd length not refused\n";
  Bytes next;
  const Bytes want = Ossl(k.family, key, mode, iv0, pt, true, &next);
  std::string e;
  if (rc != SDR_OK || n != len || ct != want) e += Name(k, mode, len) + ": encrypt " + std::to_string(rc) + "\n";
  if (mode != 0x01 && iv != next) e += Name(k, mode, len) + ": encrypt IV\n";
  iv = iv0;
  const int rd = SDF_Decrypt(s, h, alg, iv.data(), ct.data(), len, back.data(), &n);
  // The key-management batch stages a partial last block zero-filled; the
  // register after a CFB decryption is still OpenSSL's.
  Ossl(k.family, key, mode, iv0, want, false, &next);
  if (rd != SDR_OK || n != len || back != pt) e += Name(k, mode, len) + ": decrypt " + std::to_string(rd) + "\n";
  if (mode != 0x01 && iv != next) e += Name(k, mode, len) + ": decrypt IV\n";
  return e;
}

// Multi-part in the pieces of |split|: Updates, then Final.
std::string Pieces(void *s, void *h, uint32_t alg, const Bytes &iv, const Bytes &in, const std::vector<uint32_t> &split,
                   bool enc, Bytes *out, int *final_rc) {
  Bytes ivc = iv;
  const int ri = enc ? SDF_EncryptInit(s, h, alg, ivc.data(), 16) : SDF_DecryptInit(s, h, alg, ivc.data(), 16);
  if (ri != SDR_OK) return "init " + std::to_string(ri) + "\n";
  out->clear();
  size_t at = 0;
  for (uint32_t p : split) {
    Bytes o(p + 16);
    uint32_t n = 0;
    Bytes piece(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + p));
    const int rc = enc ? SDF_EncryptUpdate(s, piece.data(), p, o.data(), &n)
                       : SDF_DecryptUpdate(s, piece.data(), p, o.data(), &n);
    if (rc != SDR_OK) return "update " + std::to_string(rc) + "\n";
    out->insert(out->end(), o.begin(), o.begin() + n);
    at += p;
  }
  Bytes last(16);
  uint32_t n = 0;
  *final_rc = enc ? SDF_EncryptFinal(s, last.data(), &n) : SDF_DecryptFinal(s, last.data(), &n);
  if (*final_rc == SDR_OK) out->insert(out->end(), last.begin(), last.begin() + n);
  return "";
}

std::string MultiPart(void *s, void *h, const KeyKind &k, uint32_t mode, const std::vector<uint32_t> &split) {
  uint32_t total = 0;
  for (uint32_t p : split) total += p;
  const Bytes key = KeyOf(k), iv = Pattern(16, 5), pt = Pattern(total, total + 1);
  const bool whole = total % 16 == 0 || (mode != 0x01 && mode != 0x02);
  const std::string name = Name(k, mode, total) + " in " + std::to_string(split.size()) + " pieces";
  Bytes ct, back;
  int frc = 0;
  std::string e = Pieces(s, h, k.family | mode, iv, pt, split, true, &ct, &frc);
  if (!e.empty()) return name + ": " + e;
  if (!whole) return frc == SDR_STEPERR ? "" : name + ": odd total not refused\n";
  const Bytes want = Ossl(k.family, key, mode, iv, pt, true);
  if (frc != SDR_OK || ct != want) return name + ": encrypt " + std::to_string(frc) + "\n";
  e = Pieces(s, h, k.family | mode, iv, ct, split, false, &back, &frc);
  if (!e.empty() || frc != SDR_OK || back != pt) return name + ": decrypt " + e + std::to_string(frc) + "\n";
  return "";
}

class SdfSymTable : public testing::TestWithParam<uint32_t> {
 protected:
  SdfSymTable() : m_(SymConfig(false)) {}
  SymMachine m_;
};

// The parameter is the ring level: 1 sends every request alone, 16 batches
// SM4 requests through the ring (AES never goes there).
TEST_P(SdfSymTable, EqualsOpenSsl) {
  const uint32_t level = GetParam();
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              FixLevel(SDF_RING_SYM_CRYPT, level);
              std::string e;
              for (const KeyKind &k : kKinds) {
                void *h = Import(s, k);
                if (h == nullptr) return std::string("import ") + k.name;
                for (uint32_t mode : kModes) {
                  for (uint32_t len : kLens) e += OneShot(s, h, k, mode, len);
                  for (const auto &split : kSplits) e += MultiPart(s, h, k, mode, split);
                }
              }
              // The SM4 requests went through the ring, staged in the thread's block.
              if ((level > 1) != (sdf_sm4_alloc_data != nullptr)) e += "thread block use wrong\n";
              return e;
            }),
            "");
  size_t sum = 0, lines = 0, largest = 0;
  m_.Counts("0x1110", &sum, &lines, &largest);
  EXPECT_GT(sum, 0u) << "no symmetric command seen";
}

INSTANTIATE_TEST_SUITE_P(Paths, SdfSymTable, testing::Values(1u, 16u),
                         [](const testing::TestParamInfo<uint32_t> &i) {
                           return i.param == 1 ? std::string("Direct") : std::string("Ring");
                         });

}  // namespace
