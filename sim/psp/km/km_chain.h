// km_chain.h - the descriptor-chain checker of the key-management service.
//
// Several batch families carry, beside their request entries, a chain of
// 32-byte co-processor descriptors (version-5 packing) that the firmware
// runs on its own engine. The checker reads the chain the command names,
// decodes every word itself and compares it, position by position, with
// the chain the family's rule expects for each request:
//   word 0  flags (soc bit 0, ioc bit 1, init bit 3, eom bit 4), function
//           (bits 5-19), engine (bits 20-23); bits 2 and 24-31 zero
//   word 1  length
//   word 2/3 source (bits 0-31 / 0-15), memory type (3: 16-17), LSB
//           context id (3: 18-25); bits 26-31 zero
//   word 4/5 destination and its memory type (5: 16-17, bits 18-31 zero);
//           for a hash engine (SHA 3, SM3 9) with eom the two whole words
//           are the message length in bits (sha_len, low word first)
//   word 6/7 key address and memory type (7: 16-17, bits 18-31 zero).
// The number of descriptors comes from the family's rule (the command's
// descriptor length must be exactly that many x 32), never from looking for
// a soc mark; soc is one of the compared flags, where the family puts it.
// Memory types 2 and 3 are areas the firmware binds to the request; each
// family says what it binds them to, a chain naming one the family does not
// bind is refused, and their addresses must be 0.
// A mismatch answers 11 with one trace line: family, request, position in
// the request's chain, word, field, the word sent and the word expected.
#ifndef QLX_SIM_PSP_KM_KM_CHAIN_H
#define QLX_SIM_PSP_KM_KM_CHAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/psp/km/km_frame.h"

namespace qlx::sim::psp::km {

inline constexpr uint16_t kChainMismatch = 11;  // the result table's API error

// Engine numbers of the version-5 descriptor.
enum : uint32_t {
  kEngAes = 0,
  kEngSha = 3,
  kEngPt = 5,
  kEngSm2 = 8,
  kEngSm3 = 9,
  kEngSm4 = 0xA,
  kEngSm4Ctr = 0xB,
  kEngSm4Gcm = 0xC,
};

// Flag bits of word 0.
inline constexpr uint32_t kSoc = 1, kIoc = 2, kInit = 8, kEom = 16;

// Desc: one expected descriptor, as fields.
struct Desc {
  uint32_t flags = 0;  // kSoc | kIoc | kInit | kEom
  uint32_t function = 0, engine = 0;
  uint32_t length = 0;
  uint64_t src = 0, dst = 0, key = 0;  // 48-bit addresses
  uint32_t src_mem = 0, dst_mem = 0, key_mem = 0;
  uint32_t lsb_ctx = 0;
  uint64_t sha_len = 0;  // bits; hash engines with eom only
};

// Pack: the eight words of |d| in the version-5 packing.
void Pack(const Desc &d, uint32_t out[8]);

// The descriptors the families use (flags as above; memory types as given).
Desc Passthru(uint32_t flags, uint32_t length, uint32_t src_slot, uint32_t src_mem, uint64_t dst,
              uint32_t dst_mem);
// Hash: SHA (sha_type in function bits 10-13) or SM3 (function 0x800) from
// |src_mem| address 0, context in LSB slot 17; |total_len| bytes (eom only).
Desc Sha(uint32_t sha_type, uint32_t flags, uint32_t length, uint32_t src_mem, uint64_t total_len);
Desc Sm3(uint32_t flags, uint32_t length, uint32_t src_mem, uint64_t total_len);
// Sm2: init and eom always; length 160 (verify, mode 0) or 96.
Desc Sm2(uint32_t flags, uint32_t rand, uint32_t mode, uint32_t src_mem, uint32_t dst_mem);
// Symmetric engines: addresses 0, the given LSB slot and memory types.
struct SymMem {
  uint32_t src_mem, lsb_ctx, dst_mem, key_mem;
};
Desc Aes(uint32_t flags, uint32_t encrypt, uint32_t mode, uint32_t type, uint32_t size, uint32_t length, SymMem m);
Desc Sm4(uint32_t flags, uint32_t encrypt, uint32_t mode, uint32_t length, SymMem m);
Desc Sm4Ctr(uint32_t flags, uint32_t size, uint32_t encrypt, uint32_t step, uint32_t length, SymMem m);
Desc Sm4Gcm(uint32_t flags, uint32_t encrypt, uint32_t size, uint32_t length, SymMem m);
// HmacChain: the six descriptors of one HMAC request (SM3, or SHA-256 when
// |sha256|) over |data_len| bytes; soc on the last one when |last|.
void HmacChain(bool sha256, uint32_t data_len, bool last, std::vector<Desc> *out);

// ChainFamily: a family's name (trace) and what it binds memory types 2
// and 3 to (null: not bound, the type is refused).
struct ChainFamily {
  const char *name;
  const char *mem2;
  const char *mem3;
};

// ChainWant: the expected chain of one command, request by request.
class ChainWant {
 public:
  // Request: the descriptors that follow belong to request |req|.
  void Request(uint32_t req) { starts_.push_back({req, descs_.size()}); }
  void Add(const Desc &d) { descs_.push_back(d); }
  // MarkLast: |flags| added to the last descriptor so far (the soc mark).
  void MarkLast(uint32_t flags) {
    if (!descs_.empty()) descs_.back().flags |= flags;
  }
  size_t size() const { return descs_.size(); }
  const Desc &at(size_t i) const { return descs_[i]; }
  // Owner: the request and the position in its chain of descriptor |i|.
  void Owner(size_t i, uint32_t *req, uint32_t *pos) const;

 private:
  struct Start {
    uint32_t req;
    size_t first;
  };
  std::vector<Start> starts_;
  std::vector<Desc> descs_;
};

// CheckChain: the chain at |loc| (|len| bytes; location rules of the frame,
// |fixed| the end of the fixed part) against |want|. An empty |want| means
// the command must carry no chain (location and length 0). 0 when they
// agree; 11 with |*line| set on a mismatch; the frame's 60 or 3 for a
// location that is out of bounds or not memory.
uint16_t CheckChain(const Frame &f, const ChainFamily &fam, uint64_t loc, uint32_t len, size_t fixed,
                    const ChainWant &want, std::string *line);

}  // namespace qlx::sim::psp::km

#endif
