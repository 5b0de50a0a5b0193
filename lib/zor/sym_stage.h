/* sym_stage.h - the symmetric staging rules shared by the one-shot crypt
 * batch and the exported length, padding and data-return helpers (C++
 * only): the output length of a request, the staged length and fill of
 * its data, the engine descriptors of one request and the PKCS#7 check.
 *
 * Everything works on its arguments only: no allocation, no state, no
 * message (the callers log in their own words). Re-entrant. */
#ifndef QLX_LIB_ZOR_SYM_STAGE_H
#define QLX_LIB_ZOR_SYM_STAGE_H

#include <stdint.h>

#include "qlx_ccp_desc.h"

namespace qlx::zor::sym {

inline constexpr uint32_t kAesBit = 0x10000000u, kAesId = 0x10000400u, kSm4Ctr = 0x420u;
inline constexpr uint32_t kPkcs7 = 2, kNoPad = 4;

// Mode classes of a crypt_mode id.
inline bool BlockMode(uint32_t m) { return (m & 3u) != 0; }          // ECB, CBC
inline bool Ecb(uint32_t m) { return (m & ~kAesBit) == 0x401u; }     // ECB of either cipher
inline bool Aes(uint32_t m) { return (m & kAesId) == kAesId; }
inline bool NeedsIv(uint32_t m) { return (m & 1u) == 0; }
inline uint64_t RoundUp(uint64_t n, uint32_t b) { return (n + b - 1) / b * b; }

/* ChainRule: whether the requests counted so far may carry a descriptor
 * chain (every one SM4 or AES; AES only when the engine takes AES and each
 * AES stream mode present), and how many descriptors it holds (one per ECB
 * request, three per other request). */
struct ChainRule {
  bool ok = true, any_aes = false, cfb = false, ofb = false, ctr = false;
  uint32_t n = 0, ecb = 0;
  void Add(uint32_t m) {
    ++n;
    ecb += m & 1u;
    ok = ok && (Aes(m) || (m & 0x400u) != 0);
    any_aes = any_aes || Aes(m);
    cfb = cfb || m == 0x10000404u;
    ofb = ofb || m == 0x10000408u;
    ctr = ctr || m == 0x10000420u;
  }
  // Descs: the chain's descriptor count under the engine's answers; 0
  // when the requests go without a chain.
  uint32_t Descs(bool aes, bool c, bool o, bool t) const {
    const bool chain = ok && (!any_aes || (aes && (!cfb || c) && (!ofb || o) && (!ctr || t)));
    return chain ? n + 2 * (n - ecb) : 0;
  }
};

/* Caps: the engine's answers to the four AES capability tests, asked
 * anew by AskCaps (once per slice). */
struct Caps {
  bool aes = false, cfb = false, ofb = false, ctr = false;
};
Caps AskCaps();
inline uint32_t Descs(const ChainRule &r, const Caps &c) { return r.Descs(c.aes, c.cfb, c.ofb, c.ctr); }

/* OutLen: the output length of a request whose caller offers |room| bytes
 * (a PKCS#7 encryption in ECB/CBC: block x (src / block + 1), else src).
 * kRoom when the room is short, kPartial for ECB/CBC data that is not a
 * whole number of blocks (encryptions with PKCS#7 excepted); *need holds
 * the length either way. */
enum class LenFault { kNone, kRoom, kPartial };
LenFault OutLen(uint32_t room, uint32_t src_len, bool pkcs7, uint32_t mode, uint32_t block, bool encrypt,
                uint64_t *need);

/* Staging rules: kHelper the exported helpers (SM4-CTR 0x420 and no
 * padding stage the data as they are; other PKCS#7 cases pad to whole
 * blocks), kChained the general and SM4 forms of the one-shot batch (as
 * kHelper in ECB/CBC; SM4-CTR as it is; CFB, OFB and AES-CTR zero-filled
 * to whole 16-byte blocks whatever the padding), kPlain its no-SM4 form
 * (any CTR and no padding as they are, other PKCS#7 cases as kHelper). */
enum class Rule { kHelper, kChained, kPlain };
struct Stage {
  uint64_t len;  // staged bytes
  uint8_t fill;  // value of the bytes from src_len to len
};
Stage Plan(Rule rule, uint32_t padding, uint32_t mode, uint32_t block, uint32_t src_len, bool encrypt);
// Put: the source and the fill into |dst| (|s| from Plan).
void Put(uint8_t *dst, const Stage &s, const uint8_t *src, uint32_t src_len);

/* Unpad: the PKCS#7 check of |len| decrypted bytes: pad value p from the
 * last byte, 1 <= p <= min(block, len) and the p last bytes equal p. The
 * last min(block, len) bytes are all read and folded whatever they hold
 * (no early exit, no branch on them). 0 with *plain = len - p, or -12. */
int Unpad(const uint8_t *data, uint64_t len, uint32_t block, uint64_t *plain);

/* Chain: the descriptors of one request from slot *idx on (ECB: the
 * cipher; else IV load, cipher, IV store), *cipher_at the cipher's slot.
 * -6 when the next slot is not below |nums| (*idx then names it; slots
 * written before stay). |key_size| 0/1/2: the AES key size code; |f|
 * the init and eom flags (a stream's later pieces: no init, no eom, the
 * IV stored with eom). */
struct ChainFlags {
  uint32_t init = 1, eom = 1;  // the cipher's
  uint32_t store_eom = 0;      // the IV store's
};
int Chain(ccp_desc *d, uint32_t nums, uint32_t *idx, uint32_t *cipher_at, uint32_t mode, uint32_t data_len,
          uint32_t key_size, bool encrypt, ChainFlags f = {});

}  // namespace qlx::zor::sym

#endif
