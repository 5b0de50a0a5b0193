// km_chain.cpp - packing of the expected descriptors and the comparison of
// a command's chain with them (layout in km_chain.h).
#include "sim/psp/km/km_chain.h"

#include <cstdio>

namespace qlx::sim::psp::km {
namespace {

// Builders turn a command's parameters into Desc values, Pack lays one out as eight 32-bit words,
// and CheckChain compares those words with the chain read from the command's memory. The
// comparison goes field by field through the tables below, so a mismatch can be reported by name.
// The tables and Pack describe the same bit layout and must change together. Words 4 and 5 have
// two meanings, a destination or a hash length, and HashLen decides which one applies both when
// packing and when comparing.
constexpr uint32_t kHashSlot = 17, kSlotBytes = 32, kDescBytes = 32;

// Field: |width| bits from bit |lo| of word |word|.
struct Field {
  const char *name;
  int word, lo, width;
};

// The entries cover all 32 bits of words 0 to 3, reserved ones included, so a stray bit is noticed
// because Pack leaves those at zero. Table order decides which of several differences is reported.
constexpr Field kHead[] = {
    {"soc", 0, 0, 1},       {"ioc", 0, 1, 1},      {"reserved", 0, 2, 1},   {"init", 0, 3, 1},
    {"eom", 0, 4, 1},       {"function", 0, 5, 15}, {"engine", 0, 20, 4},   {"reserved", 0, 24, 8},
    {"length", 1, 0, 32},   {"src_lo", 2, 0, 32},  {"src_hi", 3, 0, 16},    {"src_mem", 3, 16, 2},
    {"lsb_ctx_id", 3, 18, 8}, {"reserved", 3, 26, 6},
};
constexpr Field kDst[] = {
    {"dst_lo", 4, 0, 32}, {"dst_hi", 5, 0, 16}, {"dst_mem", 5, 16, 2}, {"reserved", 5, 18, 14}};
constexpr Field kShaLen[] = {{"sha_len_lo", 4, 0, 32}, {"sha_len_hi", 5, 0, 32}};
constexpr Field kKey[] = {
    {"key_lo", 6, 0, 32}, {"key_hi", 7, 0, 16}, {"key_mem", 7, 16, 2}, {"reserved", 7, 18, 14}};

constexpr uint32_t Get(const uint32_t *w, const Field &f) {
  // A full-width field needs its own case, as shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = f.width == 32 ? ~0u : (1u << f.width) - 1u;
  return (w[f.word] >> f.lo) & mask;
}

// True for the closing descriptor of a SHA or SM3 run; earlier ones in the run use words 4 and 5
// as a destination.
bool HashLen(const Desc &d) { return (d.engine == kEngSha || d.engine == kEngSm3) && (d.flags & kEom); }

// Bound: memory type |mem| may appear in |fam|'s chains.
bool Bound(const ChainFamily &fam, uint32_t mem) {
  // Types 0 and 1 are accepted for any family; 2 and 3 need the family's matching pointer.
  return (mem != 2 || fam.mem2 != nullptr) && (mem != 3 || fam.mem3 != nullptr);
}

Desc Sym(uint32_t engine, uint32_t flags, uint32_t function, uint32_t length, SymMem m) {
  Desc d;
  d.engine = engine;
  d.flags = flags;
  d.function = function;
  d.length = length;
  d.src_mem = m.src_mem;
  d.lsb_ctx = m.lsb_ctx;
  d.dst_mem = m.dst_mem;
  d.key_mem = m.key_mem;
  return d;
}

}  // namespace

void Pack(const Desc &d, uint32_t w[8]) {
  // The flag constants are already at their bit positions, so they are masked but not shifted. SHA
  // type 2 gives function 0x800, which lands in this word as 0x10000.
  w[0] = (d.flags & (kSoc | kIoc | kInit | kEom)) | (d.function & 0x7FFF) << 5 | (d.engine & 0xF) << 20;
  w[1] = d.length;
  w[2] = static_cast<uint32_t>(d.src);
  w[3] = static_cast<uint32_t>(d.src >> 32 & 0xFFFF) | (d.src_mem & 3) << 16 | (d.lsb_ctx & 0xFF) << 18;
  if (HashLen(d)) {
    w[4] = static_cast<uint32_t>(d.sha_len);
    w[5] = static_cast<uint32_t>(d.sha_len >> 32);
  } else {
    w[4] = static_cast<uint32_t>(d.dst);
    w[5] = static_cast<uint32_t>(d.dst >> 32 & 0xFFFF) | (d.dst_mem & 3) << 16;
  }
  w[6] = static_cast<uint32_t>(d.key);
  w[7] = static_cast<uint32_t>(d.key >> 32 & 0xFFFF) | (d.key_mem & 3) << 16;
}

Desc Passthru(uint32_t flags, uint32_t length, uint32_t src_slot, uint32_t src_mem, uint64_t dst, uint32_t dst_mem) {
  Desc d;
  d.engine = kEngPt;
  d.flags = flags;
  d.length = length;
  // Slots are turned into byte offsets: slot 17 becomes 544.
  d.src = static_cast<uint64_t>(src_slot) * kSlotBytes;
  d.src_mem = src_mem;
  d.dst = dst & 0xFFFFFFFFFFFFULL;
  d.dst_mem = dst_mem;
  return d;
}

Desc Sha(uint32_t sha_type, uint32_t flags, uint32_t length, uint32_t src_mem, uint64_t total_len) {
  Desc d;
  d.engine = kEngSha;
  d.function = (sha_type & 0xF) << 10;
  d.flags = flags;
  d.length = length;
  d.src_mem = src_mem;
  d.lsb_ctx = kHashSlot;
  // The length is stored in bits and only on the closing descriptor, where HashLen makes Pack use
  // it.
  if (flags & kEom) d.sha_len = total_len * 8;
  return d;
}

Desc Sm3(uint32_t flags, uint32_t length, uint32_t src_mem, uint64_t total_len) {
  // Borrows the context slot and length handling from Sha, then replaces the engine and function,
  // so a change in Sha reaches SM3 too.
  Desc d = Sha(0, flags, length, src_mem, total_len);
  d.engine = kEngSm3;
  d.function = 0x800;
  return d;
}

Desc Sm2(uint32_t flags, uint32_t rand, uint32_t mode, uint32_t src_mem, uint32_t dst_mem) {
  Desc d;
  d.engine = kEngSm2;
  // Each SM2 operation is a single descriptor, so it opens and closes itself whatever the caller
  // passes.
  d.flags = flags | kInit | kEom;
  d.function = (rand & 1) | (mode & 7) << 12;
  d.length = mode == 0 ? 160 : 96;
  d.src_mem = src_mem;
  d.dst_mem = dst_mem;
  return d;
}

Desc Aes(uint32_t flags, uint32_t encrypt, uint32_t mode, uint32_t type, uint32_t size, uint32_t length, SymMem m) {
  return Sym(kEngAes, flags, (size & 0x7F) | (encrypt & 1) << 7 | (mode & 0x1F) << 8 | (type & 3) << 13, length, m);
}

Desc Sm4(uint32_t flags, uint32_t encrypt, uint32_t mode, uint32_t length, SymMem m) {
  return Sym(kEngSm4, flags, (encrypt & 1) << 7 | (mode & 0xF) << 8, length, m);
}

Desc Sm4Ctr(uint32_t flags, uint32_t size, uint32_t encrypt, uint32_t step, uint32_t length, SymMem m) {
  return Sym(kEngSm4Ctr, flags, (size & 0x7F) | (encrypt & 1) << 7 | (step & 0x7F) << 8, length, m);
}

Desc Sm4Gcm(uint32_t flags, uint32_t encrypt, uint32_t size, uint32_t length, SymMem m) {
  return Sym(kEngSm4Gcm, flags, (size & 0x7F) | (encrypt & 1) << 7, length, m);
}

// Appends six descriptors: an inner hash over a 64-byte block and the data, a copy of its 32-byte
// result out of slot 17, then the same for the outer hash. Memory type 2 is used throughout, so
// the family must bind it or CheckChain refuses the chain.
void HmacChain(bool sha256, uint32_t data_len, bool last, std::vector<Desc> *out) {
  auto hash = [&](uint32_t flags, uint32_t length, uint64_t total) {
    return sha256 ? Sha(2, flags, length, 2, total) : Sm3(flags, length, 2, total);
  };
  out->push_back(hash(kInit, 64, 64));
  // The total counts the 64-byte block as well: 100 data bytes give 164, stored as 1312 bits.
  // Widening first keeps a large |data_len| from wrapping.
  out->push_back(hash(kEom, data_len, static_cast<uint64_t>(data_len) + 64));
  out->push_back(Passthru(kInit | kEom, 32, kHashSlot, 1, 0, 2));
  out->push_back(hash(kInit, 64, 64));
  out->push_back(hash(kEom, 32, 96));
  out->push_back(Passthru(kInit | kEom | (last ? kSoc : 0), 32, kHashSlot, 1, 0, 2));
}

void ChainWant::Owner(size_t i, uint32_t *req, uint32_t *pos) const {
  *req = 0;
  *pos = static_cast<uint32_t>(i);
  // Stops at the first start beyond |i|, so |starts_| must be in ascending order. With starts at 0
  // and 6, descriptor 8 belongs to the second request at position 2.
  for (const Start &s : starts_) {
    if (s.first > i) break;
    *req = s.req;
    *pos = static_cast<uint32_t>(i - s.first);
  }
}

namespace {

// Differ: the first field of |got| that differs from |want| (or names a
// memory type the family does not bind); null when none does.
const Field *Differ(const ChainFamily &fam, const uint32_t *got, const uint32_t *want, bool sha_len) {
  const Field *hit = nullptr;
  auto scan = [&](const Field *fs, size_t n) {
    for (size_t i = 0; i < n && hit == nullptr; ++i) {
      const Field &f = fs[i];
      // Memory types are recognized by shape, bit 16 and width 2, so a new field of that shape
      // would be checked as one too. An unbound type is a hit even when both sides agree.
      const bool mem = f.lo == 16 && f.width == 2;
      if (Get(got, f) != Get(want, f) || (mem && !Bound(fam, Get(got, f)))) hit = &f;
    }
  };
  scan(kHead, std::size(kHead));
  if (sha_len) scan(kShaLen, std::size(kShaLen));
  else scan(kDst, std::size(kDst));
  scan(kKey, std::size(kKey));
  return hit;
}

}  // namespace

uint16_t CheckChain(const Frame &f, const ChainFamily &fam, uint64_t loc, uint32_t len, size_t fixed,
                    const ChainWant &want, std::string *line) {
  char buf[192];
  const uint64_t need = static_cast<uint64_t>(want.size()) * kDescBytes;
  // The length must be exact, and the location must be zero just when no descriptors are expected.
  // Six descriptors need 192 bytes.
  if (len != need || (need != 0) != (loc != 0)) {
    std::snprintf(buf, sizeof buf, "chain family=%s location=%s length=%u want=%llu", fam.name,
                  loc != 0 ? "set" : "0", len, static_cast<unsigned long long>(need));
    *line = buf;
    return kChainMismatch;
  }
  if (need == 0) return kOk;
  std::vector<uint8_t> area;
  if (uint16_t st = f.Read(loc, len, fixed, &area)) return st;
  for (size_t i = 0; i < want.size(); ++i) {
    uint32_t got[8], exp[8];
    for (int k = 0; k < 8; ++k) got[k] = psp::Get<uint32_t>(area.data(), i * kDescBytes + 4 * static_cast<size_t>(k));
    Pack(want.at(i), exp);
    // The expected descriptor picks the reading of words 4 and 5, so a wrong engine or flag in the
    // sent one cannot change how it is judged.
    const Field *bad = Differ(fam, got, exp, HashLen(want.at(i)));
    if (bad == nullptr) continue;
    uint32_t req = 0, pos = 0;
    want.Owner(i, &req, &pos);
    std::snprintf(buf, sizeof buf, "chain family=%s request=%u position=%u word=%d field=%s sent=0x%08x want=0x%08x",
                  fam.name, req, pos, bad->word, bad->name, got[bad->word], exp[bad->word]);
    *line = buf;
    return kChainMismatch;
  }
  return kOk;
}

}  // namespace qlx::sim::psp::km
