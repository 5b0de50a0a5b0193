/* zor_sym_crypt.h - the one-shot symmetric batch (0x1110) inside the
 * library (C++ only): what one call decided in its checks, shared by the
 * three command forms, and the forms' families for the batch splitter.
 *
 * The general form (firmware builds above 2230) carries a request area of
 * 64-byte entries, one data area and an IV area, and a descriptor chain
 * when every request may run on the PSP's engine; the SM4 form (older
 * builds, SM4 keys) carries 65-byte entries and the data inline, always
 * with a chain; the no-SM4 form (older builds, other keys) one data block
 * per request and no chain. Not thread-safe: one SymCall per call. */
#ifndef QLX_LIB_ZOR_ZOR_SYM_CRYPT_H
#define QLX_LIB_ZOR_ZOR_SYM_CRYPT_H

#include "lib/zor/frame.h"
#include "lib/zor/sym_stage.h"
#include "qlx_zor_sym.h"

namespace qlx::zor::sym {

inline constexpr uint32_t kSymHead = 64, kSymEntry = 64, kSymIvSlot = 16, kSymAlign = ZOR_BATCH_ALIGN;
inline constexpr uint32_t kSm4Head = 52, kSm4Entry = 65;

// SymCall: the call's common values, fixed by the checks.
struct SymCall {
  uint32_t padding = 0, block = 0, iv_size = 0;
  uint8_t type = 0;
  // The engine's capabilities, asked once per call (general form).
  bool aes = false, cfb = false, ofb = false, ctr = false;
  // -12 once a request's PKCS#7 padding turned out bad (the others are
  // still delivered; the call returns it at the end).
  int pad_fault = 0;
};

inline bool Decrypt(const zor_sym_crypt_req &q) { return (q.flags & ZOR_SYM_DECRYPT) != 0; }
// D: the data room the planners count for a request.
inline uint64_t DataRoom(const zor_sym_crypt_req &q) { return (uint64_t{q.src_len} & ~uint64_t{15}) + 16; }

/* Deliver: the result of request |q| (firmware status 0) from its data
 * at |slot|, staged as |s| says, and its IV slot |iv| (null: no IV comes
 * back): a PKCS#7 decryption in ECB/CBC is unpadded (a bad padding: status
 * -12, logged, nothing delivered, recorded in |call|); else dest_len
 * bytes. The IV is the next chaining value of the caller's data: for a
 * CFB request ending in a partial block with its fill staged, the
 * register that block leaves (its cipher text bytes, then the key stream
 * not yet used), not the firmware's register after the fill. */
void Deliver(SymCall &call, zor_sym_crypt_req &q, const uint8_t *slot, const Stage &s, const uint8_t *iv,
             const char *fn);

// The splitter's two messages in this family's words (the op word, which
// names each form's planner, is not printed).
inline constexpr const char *kSymTooBig = "%.0sSym-request requires too much memory and is not supported\n";
inline constexpr const char *kSymFailed = "%.0ssym_crypt_execute_batch failed with ret: %d\n";

extern const ZorBatchFamily kGeneralForm, kSm4Form, kNoSm4Form;

}  // namespace qlx::zor::sym

#endif
