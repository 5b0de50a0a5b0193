// ccp_actions.cpp - the descriptor writers of both device generations, the
// two actions tables and their choice by version register.
#include <cstdint>

#include "ccp/ccp_desc_internal.h"
#include "foundation/log.h"

using qlx::ccp::Commit;
using qlx::ccp::Iova;
using qlx::ccp::Layout;
using qlx::ccp::ReserveEntry;

// Indexed by the SM4 mode in FillSm4: modes 0 to 4 share engine 10, mode 5 takes 11, mode 6 takes
// 12 and mode 7 takes 15. There are just eight entries, so the index has to be brought to 7 or
// less before the lookup. The extern "C" written directly on the definition also gives this const
// table external linkage.
extern "C" const uint32_t __sm4_mode_engine[8] = {10, 10, 10, 10, 10, 11, 12, 15};

namespace {

inline uint64_t Va(const void *p) { return reinterpret_cast<uintptr_t>(p); }
// Flags count by their lowest bit alone: 1 and 3 are set, but 2 is clear, so a caller must not
// pass a "non-zero means true" value.
inline uint32_t Bit(uint32_t f) { return f & 1u; }

// Moves data between system memory and the LSB, the direction chosen by bit 0 of to_lsb. Only the
// system-memory side goes through Iova; the LSB side is put into the entry as a plain 32-bit
// number. V selects the Layout that places addresses, memory types and context ids for the device
// generation.
template <int V>
ccp_desc_pos FillPt(ccp_passthru_param *p, ccp_cmd_queue *q, uint32_t flag0, uint32_t notify) {
  using L = Layout<V>;
  ccp_desc *d = ReserveEntry(q);
  // The function value packs op_mode into bits 0-1 and op_code into bits 2-4: op_mode 1 with
  // op_code 2 gives 1 | 8 = 9.
  d->dw[0] = (Bit(flag0) ? CCP_DW0_FLAG0 : 0u) | (Bit(notify) ? CCP_DW0_NOTIFY : 0u) |
             CCP_DW0_FUNCTION((p->op_mode & 3u) | ((p->op_code & 7u) << 2)) |
             CCP_DW0_ENGINE(CCP_ENGINE_PASSTHRU);
  d->dw[1] = p->len;
  if (p->to_lsb & 1u) {
    L::Addr(d, 2, Iova(q, p->src), CCP_MEM_SYSTEM);
    d->dw[4] = static_cast<uint32_t>(p->dst);
    // ORed in, not assigned, and nothing in this branch has set dword 5 before, so the writer
    // relies on the reserved entry holding zero there.
    d->dw[5] |= L::Mem(CCP_MEM_LSB);
    // The context id is named only for a write towards the LSB with a non-zero op_code; the other
    // direction never sets it, although its op_code still goes into the function field.
    if ((p->op_code & 7u) != 0) L::LsbCtx(d, static_cast<uint32_t>(q->lsb_pt_slot));
  } else {
    d->dw[2] = static_cast<uint32_t>(p->src);
    d->dw[3] |= L::Mem(CCP_MEM_LSB);
    L::Addr(d, 4, Iova(q, p->dst), CCP_MEM_SYSTEM);
  }
  return Commit(q);
}

// SHA-2 and SM3 share the layout: a 48-bit total message length in bits in
// dword4/5 on the last entry only.
template <int V>
ccp_desc_pos FillHash(ccp_cmd_queue *q, uint32_t engine, uint32_t function, const void *src,
                      uint32_t len, uint32_t init, uint32_t eom, uint64_t total_bits) {
  using L = Layout<V>;
  ccp_desc *d = ReserveEntry(q);
  d->dw[0] = (Bit(init) ? CCP_DW0_INIT : 0u) | (Bit(eom) ? CCP_DW0_EOM : 0u) |
             CCP_DW0_FUNCTION(function) | CCP_DW0_ENGINE(engine);
  d->dw[1] = len;
  L::Addr(d, 2, Iova(q, Va(src)), CCP_MEM_SYSTEM);
  // SHA and SM3 entries both take their context from lsb_hash_slot of the queue, while the ciphers
  // use lsb_cipher_slot.
  L::LsbCtx(d, static_cast<uint32_t>(q->lsb_hash_slot));
  // On earlier entries dwords 4 and 5 are left as reserved, so total_bits matters only together
  // with eom. A total of 0x100000200 bits puts 0x200 into dword 4 and 1 into the low half of dword
  // 5; bits from 48 upwards are cut off.
  if (Bit(eom)) {
    d->dw[4] = static_cast<uint32_t>(total_bits);
    d->dw[5] |= static_cast<uint32_t>(total_bits >> 32) & 0xFFFFu;
  }
  return Commit(q);
}

template <int V>
ccp_desc_pos FillSha(ccp_cmd_queue *q, const void *src, uint32_t len, uint32_t init, uint32_t eom,
                     uint64_t total_bits, uint32_t sha_type) {
  // The type sits in bits 10-13 of the function, so sha_type 3 becomes 0xC00.
  return FillHash<V>(q, CCP_ENGINE_SHA, (sha_type & 0xFu) << 10, src, len, init, eom, total_bits);
}

template <int V>
ccp_desc_pos FillSm3(ccp_cmd_queue *q, const void *src, uint32_t len, uint32_t init, uint32_t eom,
                     uint64_t total_bits) {
  // The function is fixed. It equals what FillSha builds for sha_type 2, so the engine number is
  // what tells the two apart.
  return FillHash<V>(q, CCP_ENGINE_SM3, 0x800u, src, len, init, eom, total_bits);
}

// Symmetric ciphers: engine, function and the context id decided by the
// caller; addresses all system memory.
template <int V>
ccp_desc_pos FillCipher(ccp_cmd_queue *q, uint32_t engine, uint32_t function, bool notify,
                        bool ctx, const void *key, const void *src, void *dst, uint32_t len,
                        uint32_t init, uint32_t eom) {
  using L = Layout<V>;
  ccp_desc *d = ReserveEntry(q);
  d->dw[0] = (notify ? CCP_DW0_NOTIFY : 0u) | (Bit(init) ? CCP_DW0_INIT : 0u) |
             (Bit(eom) ? CCP_DW0_EOM : 0u) | CCP_DW0_FUNCTION(function) | CCP_DW0_ENGINE(engine);
  d->dw[1] = len;
  L::Addr(d, 2, Iova(q, Va(src)), CCP_MEM_SYSTEM);
  L::Addr(d, 4, Iova(q, Va(dst)), CCP_MEM_SYSTEM);
  // The key is passed by address, not copied into the entry, so the key buffer must stay valid and
  // unchanged until the device has run the command.
  L::Addr(d, 6, Iova(q, Va(key)), CCP_MEM_SYSTEM);
  // Both callers pass ctx as "mode is not 0"; a mode 0 entry names no context slot.
  if (ctx) L::LsbCtx(d, static_cast<uint32_t>(q->lsb_cipher_slot));
  return Commit(q);
}

template <int V>
ccp_desc_pos FillSm4(ccp_cmd_queue *q, uint32_t encrypt, uint32_t mode, const void *key,
                     const void *src, void *dst, uint32_t len, uint32_t init, uint32_t eom,
                     uint32_t gcm_func, uint32_t cmode) {
  // An invalid mode is not reported through the return value: mode 9 is logged, then queued as
  // mode 7 on engine 15, and the caller gets a ring position as usual. The clamp also keeps the
  // engine lookup below inside its table.
  if (mode > 7u) {
    // Outside the mode table: the device rejects the "last" engine.
    QLX_LOG(QLX_LOG_ERR, "sm4 mode %u invalid\n", mode);
    mode = 7u;
  }
  uint32_t fn = Bit(encrypt) << 7;
  // Bit 7 holds the direction and the mode normally goes to bits 8 and up: encrypting in mode 2
  // gives 0x80 | 0x200 = 0x280. Modes 5 and 6 do not store their number, since the engine already
  // differs: mode 5 uses a fixed pattern, and mode 6 carries only gcm_func in the low seven bits,
  // so encrypting with gcm_func 3 gives 0x83.
  if (mode == 5u) fn |= 0x13Fu;
  else if (mode == 6u) fn |= gcm_func & 0x7Fu;
  else fn |= (mode & 0xFu) << 8;
  // With cmode 2, mode 0 asks for a notification on every entry, the other modes only on entries
  // without eom. A message in mode 2 split into three entries therefore notifies on the first two
  // and not on the last.
  const bool notify = cmode == 2u && (mode == 0u || !Bit(eom));
  return FillCipher<V>(q, __sm4_mode_engine[mode], fn, notify, mode != 0u, key, src, dst, len,
                       init, eom);
}

template <int V>
ccp_desc_pos FillAes(ccp_cmd_queue *q, uint32_t encrypt, uint32_t aes_mode, const void *key,
                     const void *src, void *dst, uint32_t len, uint32_t init, uint32_t eom,
                     uint32_t gcm_func, uint32_t key_size, uint32_t cmode) {
  // Each field is masked before it is shifted, so an oversized argument cannot spill into its
  // neighbour. Encrypting with aes_mode 8 and key_size 2 gives 0x80 | 0x800 | 0x4000 = 0x4880.
  uint32_t fn = (Bit(encrypt) << 7) | ((aes_mode & 0x1Fu) << 8) | ((key_size & 3u) << 13);
  // Generation 6 gets gcm_func on every mode 8 entry, generation 5 only on the one with init;
  // later generation 5 entries leave the low seven bits zero.
  if (aes_mode == 8u && (V == 6 || Bit(init))) fn |= gcm_func & 0x7Fu;
  const bool notify = cmode == 2u && (aes_mode == 0u || !Bit(eom));
  return FillCipher<V>(q, CCP_ENGINE_AES, fn, notify, aes_mode != 0u, key, src, dst, len, init,
                       eom);
}

template <int V>
ccp_desc_pos FillSm2(ccp_cmd_queue *q, const void *src, void *dst, uint32_t len, uint32_t mode,
                     uint32_t subfn, uint32_t cmode, uint32_t ext) {
  using L = Layout<V>;
  ccp_desc *d = ReserveEntry(q);
  uint32_t fn;
  bool has_key = false;
  uint64_t key = 0;
  // key_info selects between two forms of the command. With it, the key address is derived from
  // src and the caller's len is replaced for modes 0 to 3, so src must be laid out as the switch
  // expects. Without it, len is used as given, no key address is written and ext is ignored.
  if (q->key_info) {
    fn = ((mode & 7u) << 11) | Bit(subfn) | (Bit(ext) << 14);
    switch (mode) {
      // The key is found at a fixed distance from src: in mode 0 it directly follows 96 bytes of
      // input, in mode 1 it follows 32 bytes. Mode 2 names no key at all.
      case 0: len = 96; key = Va(src) + 96; has_key = true; break;
      case 1: len = 32; key = Va(src) + 32; has_key = true; break;
      case 2: len = 32; break;
      case 3: len = 64; key = Va(src) + 32; has_key = true; break;
      default:
        QLX_LOG(QLX_LOG_ERR, "mode = %d, invalid.\n", static_cast<int>(mode));
        has_key = true;  // a null key address, translated
        break;
    }
  } else {
    // The mode field starts one bit higher than in the key_info form: mode 3 with subfn 1 gives
    // 0x3001 here and 0x1801 there.
    fn = ((mode & 7u) << 12) | Bit(subfn);
  }
  // INIT and EOM are always set because an SM2 request is a single entry; there is no chaining
  // over several entries as with hashes and ciphers.
  d->dw[0] = (cmode == 2u ? CCP_DW0_NOTIFY : 0u) | CCP_DW0_INIT | CCP_DW0_EOM |
             CCP_DW0_FUNCTION(fn) | CCP_DW0_ENGINE(CCP_ENGINE_SM2);
  d->dw[1] = len;
  L::Addr(d, 2, Iova(q, Va(src)), CCP_MEM_SYSTEM);
  L::Addr(d, 4, Iova(q, Va(dst)), CCP_MEM_SYSTEM);
  if (has_key) L::Addr(d, 6, Iova(q, key), CCP_MEM_SYSTEM);
  return Commit(q);
}

// Compress and decompress (version 6): function built by the caller.
ccp_desc_pos FillZ(ccp_cmd_queue *q, uint32_t engine, uint32_t fn, uint32_t init, uint32_t eom,
                   const void *src, void *dst, uint32_t len, uint32_t param) {
  using L = Layout<6>;
  ccp_desc *d = ReserveEntry(q);
  d->dw[0] = (Bit(init) ? CCP_DW0_INIT : 0u) | (Bit(eom) ? CCP_DW0_EOM : 0u) |
             CCP_DW0_FUNCTION(fn) | CCP_DW0_ENGINE(engine);
  d->dw[1] = len;
  L::Addr(d, 2, Iova(q, Va(src)), CCP_MEM_SYSTEM);
  L::Addr(d, 4, Iova(q, Va(dst)), CCP_MEM_SYSTEM);
  // Dword 6, where the ciphers start the key address, carries the caller's param as it is, with no
  // translation. No context slot is named either.
  d->dw[6] = param;
  return Commit(q);
}

}  // namespace

// Generates the C entry points of one generation by pasting the version into the name and the
// template argument. The signatures must match the function pointers of ccp_actions, since the
// tables below are filled with these functions.
#define QLX_CCP_DEFINE_WRITERS(v)                                                             \
  extern "C" ccp_desc_pos ccp##v##_fill_pt_cmd(ccp_passthru_param *p, ccp_cmd_queue *q,        \
                                               uint32_t flag0, uint32_t notify) {              \
    return FillPt<v>(p, q, flag0, notify);                                                     \
  }                                                                                            \
  extern "C" ccp_desc_pos ccp##v##_fill_sm4_cmd(ccp_cmd_queue *q, uint32_t enc, uint32_t mode, \
                                                const void *key, const void *src, void *dst,   \
                                                uint32_t len, uint32_t init, uint32_t eom,     \
                                                uint32_t gcm, uint32_t cmode) {                \
    return FillSm4<v>(q, enc, mode, key, src, dst, len, init, eom, gcm, cmode);                \
  }                                                                                            \
  extern "C" ccp_desc_pos ccp##v##_fill_sm3_cmd(ccp_cmd_queue *q, const void *src,             \
                                                uint32_t len, uint32_t init, uint32_t eom,     \
                                                uint64_t bits) {                               \
    return FillSm3<v>(q, src, len, init, eom, bits);                                           \
  }                                                                                            \
  extern "C" ccp_desc_pos ccp##v##_fill_sm2_cmd(ccp_cmd_queue *q, const void *src, void *dst,  \
                                                uint32_t len, uint32_t mode, uint32_t subfn,   \
                                                uint32_t cmode, uint32_t ext) {                \
    return FillSm2<v>(q, src, dst, len, mode, subfn, cmode, ext);                              \
  }                                                                                            \
  extern "C" ccp_desc_pos ccp##v##_fill_aes_cmd(ccp_cmd_queue *q, uint32_t enc, uint32_t mode, \
                                                const void *key, const void *src, void *dst,   \
                                                uint32_t len, uint32_t init, uint32_t eom,     \
                                                uint32_t gcm, uint32_t ks, uint32_t cmode) {   \
    return FillAes<v>(q, enc, mode, key, src, dst, len, init, eom, gcm, ks, cmode);            \
  }                                                                                            \
  extern "C" ccp_desc_pos ccp##v##_fill_sha_cmd(ccp_cmd_queue *q, const void *src,             \
                                                uint32_t len, uint32_t init, uint32_t eom,     \
                                                uint64_t bits, uint32_t type) {                \
    return FillSha<v>(q, src, len, init, eom, bits, type);                                     \
  }

// The two sets differ only through Layout<V> and the gcm_func test in FillAes.
QLX_CCP_DEFINE_WRITERS(5)
QLX_CCP_DEFINE_WRITERS(6)

extern "C" ccp_desc_pos ccp6_fill_compress_cmd(ccp_cmd_queue *q, uint32_t init, uint32_t eom,
                                               uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                               const void *src, void *dst, uint32_t len,
                                               uint32_t param) {
  // Packs d into bits 0-1, c into bit 2, e into bit 3 and f into bits 4-6: c=1, d=2, e=1, f=3
  // gives 4 | 2 | 8 | 48 = 0x3E.
  const uint32_t fn = (d & 3u) | ((c & 1u) << 2) | ((e & 1u) << 3) | ((f & 7u) << 4);
  return FillZ(q, CCP_ENGINE_COMPRESS, fn, init, eom, src, dst, len, param);
}

extern "C" ccp_desc_pos ccp6_fill_decompress_cmd(ccp_cmd_queue *q, uint32_t init, uint32_t eom,
                                                 uint32_t c, uint32_t d, uint32_t e,
                                                 const void *src, void *dst, uint32_t len,
                                                 uint32_t param) {
  // The order differs from compress: here e takes bits 0-1, d bit 2 and c bit 3, so c=1, d=0, e=2
  // gives 0xA.
  const uint32_t fn = (e & 3u) | ((d & 1u) << 2) | ((c & 1u) << 3);
  return FillZ(q, CCP_ENGINE_DECOMPRESS, fn, init, eom, src, dst, len, param);
}

// Filled by position, so the order must follow the fields of ccp_actions. The last two entries are
// null because generation 5 has no compress or decompress writer; callers must test them before
// the call.
extern "C" const ccp_actions ccp5_actions = {ccp5_fill_pt_cmd,  ccp5_fill_sm4_cmd,
                                             ccp5_fill_sm3_cmd, ccp5_fill_sm2_cmd,
                                             ccp5_fill_aes_cmd, ccp5_fill_sha_cmd,
                                             nullptr,           nullptr};
extern "C" const ccp_actions ccp6_actions = {ccp6_fill_pt_cmd,       ccp6_fill_sm4_cmd,
                                             ccp6_fill_sm3_cmd,      ccp6_fill_sm2_cmd,
                                             ccp6_fill_aes_cmd,      ccp6_fill_sha_cmd,
                                             ccp6_fill_compress_cmd, ccp6_fill_decompress_cmd};

// Chooses by the low six bits of the version alone, so 0x45 selects the generation 5 table. A null
// device or another version gives null, which the caller must check. The result points to a static
// table and is not to be freed.
extern "C" const ccp_actions *ccp_get_actions(const ccp_device *dev) {
  if (dev == nullptr) return nullptr;
  switch (dev->version & 0x3Fu) {
    case 5: return &ccp5_actions;
    case 6: return &ccp6_actions;
    default: return nullptr;
  }
}
