// TPM 2.0 marshalling against libtss2's Tss2_MU_* as the oracle: the same
// bytes, offsets and destinations on a table of values and on random
// structures, in writing, counting and skipping modes; then the edges where
// this family's own codes and room test rule.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#ifdef QLX_NO_TSS2_MU
TEST(TpmMu, NeedsLibtss2) { GTEST_SKIP() << "libtss2-dev (tss2-mu) is not installed"; }
#else
// libtss2's types keep their names; this family's go into a namespace.
#include <tss2/tss2_mu.h>

#include "qlx_export.h"
namespace ours {
#include "psp/tpm/tpm_mu.h"
}

namespace ours {
namespace {

static_assert(sizeof(TPM2B_DIGEST) == sizeof(::TPM2B_DIGEST));
static_assert(sizeof(TPMS_PCR_SELECTION) == sizeof(::TPMS_PCR_SELECTION));
static_assert(sizeof(TPML_PCR_SELECTION) == sizeof(::TPML_PCR_SELECTION));
static_assert(sizeof(TPML_DIGEST) == sizeof(::TPML_DIGEST));

// One type's pair of functions on both sides, over raw bytes of its
// in-memory structure (the layouts are the same).
struct Pair {
  const char *name;
  size_t mem;  // in-memory size
  int (*ours_m)(const void *, uint8_t *, size_t, size_t *);
  ::TSS2_RC (*theirs_m)(const void *, uint8_t *, size_t, size_t *);
  int (*ours_u)(const uint8_t *, size_t, size_t *, void *);
  ::TSS2_RC (*theirs_u)(const uint8_t *, size_t, size_t *, void *);
};

#define BASE_PAIR(N, T)                                                                                       \
  Pair {                                                                                                      \
    #N, sizeof(T), [](const void *s, uint8_t *b, size_t n, size_t *o) {                                       \
      T v;                                                                                                    \
      std::memcpy(&v, s, sizeof v);                                                                           \
      return TPM2_MU_##N##_Marshal(v, b, n, o);                                                               \
    },                                                                                                        \
        [](const void *s, uint8_t *b, size_t n, size_t *o) {                                                  \
          T v;                                                                                                \
          std::memcpy(&v, s, sizeof v);                                                                       \
          return ::Tss2_MU_##N##_Marshal(v, b, n, o);                                                      \
        },                                                                                                    \
        [](const uint8_t *b, size_t n, size_t *o, void *d) { return TPM2_MU_##N##_Unmarshal(b, n, o, (T *)d); }, \
        [](const uint8_t *b, size_t n, size_t *o, void *d) {                                                  \
          return ::Tss2_MU_##N##_Unmarshal(b, n, o, (T *)d);                                               \
        }                                                                                                     \
  }

#define STRUCT_PAIR(N)                                                                                        \
  Pair {                                                                                                      \
    #N, sizeof(N), [](const void *s, uint8_t *b, size_t n, size_t *o) {                                       \
      return TPM2_MU_##N##_Marshal(static_cast<const N *>(s), b, n, o);                                       \
    },                                                                                                        \
        [](const void *s, uint8_t *b, size_t n, size_t *o) {                                                  \
          return ::Tss2_MU_##N##_Marshal(static_cast<const ::N *>(s), b, n, o);                         \
        },                                                                                                    \
        [](const uint8_t *b, size_t n, size_t *o, void *d) {                                                  \
          return TPM2_MU_##N##_Unmarshal(b, n, o, static_cast<N *>(d));                                       \
        },                                                                                                    \
        [](const uint8_t *b, size_t n, size_t *o, void *d) {                                                  \
          return ::Tss2_MU_##N##_Unmarshal(b, n, o, static_cast<::N *>(d));                             \
        }                                                                                                     \
  }

const Pair kPairs[] = {
    BASE_PAIR(BYTE, uint8_t),          BASE_PAIR(UINT8, uint8_t),   BASE_PAIR(UINT16, uint16_t),
    BASE_PAIR(UINT32, uint32_t),       BASE_PAIR(UINT64, uint64_t), BASE_PAIR(TPMI_ALG_HASH, uint16_t),
    STRUCT_PAIR(TPM2B_DIGEST),         STRUCT_PAIR(TPMS_PCR_SELECTION),
    STRUCT_PAIR(TPML_PCR_SELECTION),   STRUCT_PAIR(TPML_DIGEST),
};

// A valid random value of the pair's type, as raw in-memory bytes.
std::vector<uint8_t> Random(const Pair &p, std::mt19937 &rng) {
  std::vector<uint8_t> v(p.mem, 0);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  const std::string n = p.name;
  if (n == "TPM2B_DIGEST") {
    TPM2B_DIGEST d{};
    d.size = static_cast<uint16_t>(rng() % 65);
    for (int i = 0; i < d.size; ++i) d.buffer[i] = byte();
    std::memcpy(v.data(), &d, sizeof d);
  } else if (n == "TPMS_PCR_SELECTION") {
    TPMS_PCR_SELECTION s{};
    s.hash = static_cast<uint16_t>(rng());
    s.sizeofSelect = static_cast<uint8_t>(rng() % 5);
    for (int i = 0; i < s.sizeofSelect; ++i) s.pcrSelect[i] = byte();
    std::memcpy(v.data(), &s, sizeof s);
  } else if (n == "TPML_PCR_SELECTION") {
    TPML_PCR_SELECTION l{};
    l.count = rng() % 17;
    for (uint32_t i = 0; i < l.count; ++i) {
      l.pcrSelections[i].hash = static_cast<uint16_t>(rng());
      l.pcrSelections[i].sizeofSelect = static_cast<uint8_t>(rng() % 5);
      for (int k = 0; k < l.pcrSelections[i].sizeofSelect; ++k) l.pcrSelections[i].pcrSelect[k] = byte();
    }
    std::memcpy(v.data(), &l, sizeof l);
  } else if (n == "TPML_DIGEST") {
    TPML_DIGEST l{};
    l.count = rng() % 9;
    for (uint32_t i = 0; i < l.count; ++i) {
      l.digests[i].size = static_cast<uint16_t>(rng() % 65);
      for (int k = 0; k < l.digests[i].size; ++k) l.digests[i].buffer[k] = byte();
    }
    std::memcpy(v.data(), &l, sizeof l);
  } else {
    for (auto &b : v) b = byte();
  }
  return v;
}

// Marshals |val| both ways into buffers of |size| at |start| (or counting
// with a NULL buffer) and compares success, bytes and offsets; on success
// unmarshals the wire back both ways, with and without a destination.
void Compare(const Pair &p, const std::vector<uint8_t> &val, size_t size, size_t start, bool counting) {
  SCOPED_TRACE(std::string(p.name) + " size " + std::to_string(size) + " start " + std::to_string(start) +
               (counting ? " counting" : ""));
  std::vector<uint8_t> a(size + 1, 0xA5), b(size + 1, 0xA5);
  size_t oa = start, ob = start;
  const int ra = p.ours_m(val.data(), counting ? nullptr : a.data(), size, &oa);
  const ::TSS2_RC rb = p.theirs_m(val.data(), counting ? nullptr : b.data(), size, &ob);
  ASSERT_EQ(ra == 0, rb == 0);
  EXPECT_EQ(oa, ob);
  EXPECT_EQ(a, b);
  if (ra != 0 || counting) return;
  // Back: into a destination (pre-filled alike), and skipping.
  std::vector<uint8_t> da(p.mem, 0x5A), db(p.mem, 0x5A);
  size_t ua = start, ub = start;
  ASSERT_EQ(p.ours_u(a.data(), size, &ua, da.data()), 0);
  ASSERT_EQ(p.theirs_u(b.data(), size, &ub, db.data()), 0u);
  EXPECT_EQ(ua, oa);
  EXPECT_EQ(ub, ob);
  if (std::string(p.name) == "TPM2B_DIGEST") {
    // Only the size bytes of the buffer are defined.
    TPM2B_DIGEST x, y;
    std::memcpy(&x, da.data(), sizeof x);
    std::memcpy(&y, db.data(), sizeof y);
    EXPECT_EQ(x.size, y.size);
    EXPECT_EQ(std::memcmp(x.buffer, y.buffer, x.size), 0);
  } else {
    EXPECT_EQ(da, db);
  }
  size_t sa = start, sb = start;
  ASSERT_EQ(p.ours_u(a.data(), size, &sa, nullptr), 0);
  ASSERT_EQ(p.theirs_u(b.data(), size, &sb, nullptr), 0u);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(sa, oa);
}

TEST(TpmMu, MatchesLibtss2OnValueTable) {
  const uint64_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x8001, 0xFFFF, 0x12345678, 0xFFFFFFFF,
                             0x0123456789ABCDEFull, ~0ull};
  for (const Pair &p : kPairs) {
    if (p.mem > 8) continue;
    for (uint64_t v : values) {
      std::vector<uint8_t> raw(p.mem);
      std::memcpy(raw.data(), &v, p.mem);  // little-endian host: the low bytes
      for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{16}})
        for (size_t start : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{20}})
          for (bool counting : {false, true}) Compare(p, raw, size, start, counting);
    }
  }
}

TEST(TpmMu, MatchesLibtss2OnRandomStructures) {
  std::mt19937 rng(20261216);
  for (const Pair &p : kPairs) {
    for (int i = 0; i < 300; ++i) {
      const std::vector<uint8_t> v = Random(p, rng);
      const size_t start = rng() % 6;
      // Room enough, and a size cut somewhere inside the object.
      Compare(p, v, 2048, start, false);
      Compare(p, v, 2048, start, true);
      Compare(p, v, start + rng() % 40, start, false);
    }
  }
}

// Unmarshalling random wire bytes: same success, offsets and destinations.
TEST(TpmMu, UnmarshalRandomWireMatchesLibtss2) {
  std::mt19937 rng(7);
  for (const Pair &p : kPairs) {
    for (int i = 0; i < 500; ++i) {
      std::vector<uint8_t> wire(rng() % 64);
      for (auto &b : wire) b = static_cast<uint8_t>(rng());
      // Plausible counts and sizes now and then, so deeper paths are taken.
      if (wire.size() >= 4 && (i & 1)) {
        wire[0] = 0;
        wire[1] = 0;
        wire[2] = 0;
        wire[3] = static_cast<uint8_t>(rng() % 4);
      }
      std::vector<uint8_t> da(p.mem, 0), db(p.mem, 0);
      size_t oa = 0, ob = 0;
      const int ra = p.ours_u(wire.data(), wire.size(), &oa, da.data());
      const ::TSS2_RC rb = p.theirs_u(wire.data(), wire.size(), &ob, db.data());
      ASSERT_EQ(ra == 0, rb == 0) << p.name << " case " << i;
      EXPECT_EQ(oa, ob) << p.name;
      if (ra == 0 && std::string(p.name) != "TPM2B_DIGEST") {
        EXPECT_EQ(da, db) << p.name;
      }
    }
  }
}

// Edges where this family's codes rule (the oracle's codes differ).
TEST(TpmMu, EdgeCodes) {
  uint8_t buf[4096] = {};
  // A u32 into 8 bytes: offset 6 is short, offset 4 fits big-endian.
  size_t off = 6;
  EXPECT_EQ(TPM2_MU_UINT32_Marshal(0x11223344, buf, 8, &off), -9);
  EXPECT_EQ(off, 6u);
  off = 4;
  EXPECT_EQ(TPM2_MU_UINT32_Marshal(0x11223344, buf, 8, &off), 0);
  EXPECT_EQ(off, 8u);
  EXPECT_EQ(buf[4], 0x11);
  EXPECT_EQ(buf[7], 0x44);
  // A start past the end, and one near SIZE_MAX, cannot wrap the room test.
  for (size_t start : {size_t{9}, SIZE_MAX - 2, SIZE_MAX}) {
    off = start;
    EXPECT_EQ(TPM2_MU_UINT32_Marshal(1, buf, 8, &off), -9);
    EXPECT_EQ(off, start);
    EXPECT_EQ(TPM2_MU_UINT64_Unmarshal(buf, 8, &off, nullptr), -9);
    TPM2B_DIGEST d{};
    d.size = 10;
    EXPECT_EQ(TPM2_MU_TPM2B_DIGEST_Marshal(&d, buf, 8, &off), -9);
    EXPECT_EQ(TPM2_MU_TPM2B_DIGEST_Unmarshal(buf, 8, &off, &d), -9);
    TPML_DIGEST l{};
    EXPECT_EQ(TPM2_MU_TPML_DIGEST_Marshal(&l, buf, 8, &off), -9);
    EXPECT_EQ(off, start);
  }
  // Counting: a NULL buffer adds the wire size (a digest of 32 adds 34).
  TPM2B_DIGEST d{};
  d.size = 32;
  off = 10;
  EXPECT_EQ(TPM2_MU_TPM2B_DIGEST_Marshal(&d, nullptr, 0, &off), 0);
  EXPECT_EQ(off, 44u);
  // The lists want 4 bytes of room even when only counting.
  TPML_PCR_SELECTION sel{};
  off = 0;
  EXPECT_EQ(TPM2_MU_TPML_PCR_SELECTION_Marshal(&sel, nullptr, 3, &off), -9);
  EXPECT_EQ(TPM2_MU_TPML_PCR_SELECTION_Marshal(&sel, nullptr, 4, &off), 0);
  EXPECT_EQ(off, 4u);
  // Digest size 65: -11 marshalled into room, -9 read from the wire.
  d.size = 65;
  off = 0;
  EXPECT_EQ(TPM2_MU_TPM2B_DIGEST_Marshal(&d, buf, sizeof buf, &off), -11);
  const uint8_t wire65[2 + 65] = {0x00, 0x41};
  EXPECT_EQ(TPM2_MU_TPM2B_DIGEST_Unmarshal(wire65, sizeof wire65, &off, &d), -9);
  EXPECT_EQ(off, 0u);
  // Counts 17 and 9: -10 both ways.
  sel.count = 17;
  EXPECT_EQ(TPM2_MU_TPML_PCR_SELECTION_Marshal(&sel, buf, sizeof buf, &off), -10);
  TPML_DIGEST dl{};
  dl.count = 9;
  EXPECT_EQ(TPM2_MU_TPML_DIGEST_Marshal(&dl, buf, sizeof buf, &off), -10);
  const uint8_t c17[4] = {0, 0, 0, 17}, c9[4] = {0, 0, 0, 9};
  EXPECT_EQ(TPM2_MU_TPML_PCR_SELECTION_Unmarshal(c17, 4, &off, &sel), -10);
  EXPECT_EQ(TPM2_MU_TPML_DIGEST_Unmarshal(c9, 4, &off, &dl), -10);
  EXPECT_EQ(off, 0u);
  // sizeofSelect 5: -10 marshalling, -13 unmarshalling (with and without a
  // destination).
  TPMS_PCR_SELECTION s{};
  s.sizeofSelect = 5;
  EXPECT_EQ(TPM2_MU_TPMS_PCR_SELECTION_Marshal(&s, buf, sizeof buf, &off), -10);
  const uint8_t s5[8] = {0x00, 0x0B, 5, 1, 2, 3, 4, 5};
  EXPECT_EQ(TPM2_MU_TPMS_PCR_SELECTION_Unmarshal(s5, sizeof s5, &off, &s), -13);
  EXPECT_EQ(TPM2_MU_TPMS_PCR_SELECTION_Unmarshal(s5, sizeof s5, &off, nullptr), -13);
  // sizeofSelect 3: the fourth byte is cleared.
  std::memset(&s, 0xEE, sizeof s);
  const uint8_t s3[6] = {0x00, 0x0B, 3, 0xFF, 0x00, 0x80};
  EXPECT_EQ(TPM2_MU_TPMS_PCR_SELECTION_Unmarshal(s3, sizeof s3, &off, &s), 0);
  EXPECT_EQ(off, 6u);
  EXPECT_EQ(s.hash, 0x000B);
  EXPECT_EQ(s.pcrSelect[2], 0x80);
  EXPECT_EQ(s.pcrSelect[3], 0);
  // Missing references.
  const struct {
    int got, want;
  } refs[] = {
      {TPM2_MU_UINT16_Marshal(1, nullptr, 8, nullptr), -1},
      {TPM2_MU_UINT16_Unmarshal(nullptr, 8, &off, nullptr), -1},
      {TPM2_MU_UINT16_Unmarshal(buf, 8, nullptr, nullptr), -1},
      {TPM2_MU_TPM2B_DIGEST_Marshal(nullptr, buf, 8, &off), -12},
      {TPM2_MU_TPM2B_DIGEST_Marshal(&d, nullptr, 8, nullptr), -12},
      {TPM2_MU_TPM2B_DIGEST_Unmarshal(nullptr, 8, &off, &d), -12},
      {TPM2_MU_TPMS_PCR_SELECTION_Marshal(nullptr, buf, 8, &off), -1},
      {TPM2_MU_TPMS_PCR_SELECTION_Marshal(&s, nullptr, 8, nullptr), -12},
      {TPM2_MU_TPMS_PCR_SELECTION_Unmarshal(buf, 8, nullptr, nullptr), -12},
      {TPM2_MU_TPML_DIGEST_Marshal(nullptr, buf, 8, &off), -1},
      {TPM2_MU_TPML_DIGEST_Marshal(&dl, nullptr, 8, nullptr), -1},
      {TPM2_MU_TPML_PCR_SELECTION_Unmarshal(nullptr, 8, &off, &sel), -1},
  };
  for (size_t i = 0; i < sizeof refs / sizeof refs[0]; ++i) EXPECT_EQ(refs[i].got, refs[i].want) << "case " << i;
}

}  // namespace
}  // namespace ours
#endif
