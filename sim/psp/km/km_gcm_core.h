// km_gcm_core.h - the GCM computation of the simulated firmware's GCM
// commands (NIST SP 800-38D).
//
// SM4 keys run GCM built from OpenSSL's SM4-ECB and the co-processor
// model's GHASH (sim/ccp/ccp_ghash.h); AES one-shot requests go through
// OpenSSL's AES-GCM; AES streaming requests use OpenSSL's AES-ECB with the
// same GHASH, since OpenSSL cannot hand out a running GCM state.
//
// The running state of a streaming message (GHASH value, IV and counter,
// AAD and data lengths: 48 bytes) leaves the firmware only sealed: AES-SIV
// under a model key drawn once per server, with the key id and the
// direction as associated data; the seal (tag then ciphertext) fills the 64
// state bytes of a context entry. A tampered seal, or one made for another
// key or direction, does not open. No GCM secret reaches caller memory.
#ifndef QLX_SIM_PSP_KM_KM_GCM_CORE_H
#define QLX_SIM_PSP_KM_KM_GCM_CORE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx::sim::psp::km::gcm {

inline constexpr size_t kSealed = 64, kIvLen = 12, kTagLen = 16;

// The running state; ctr is the counter of the next block.
struct State {
  uint8_t y[16];
  uint8_t iv[12];
  uint32_t ctr;
  uint64_t aad_len, data_len;
};
static_assert(sizeof(State) == 48);

// Cipher: the key's block cipher: type 0x02/0x82 SM4, 0x84-0x86 AES with
// material of the type's length; false for any other.
bool KeyFits(uint8_t type, size_t key_len);

// Stream: GCM steps on a State with a key; every function false on an
// OpenSSL failure.
class Stream {
 public:
  Stream(uint8_t type, const std::vector<uint8_t> &key);
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  bool ok() const { return ok_; }
  // Start: a fresh state for |iv| (12 bytes) and the whole |aad|.
  bool Start(State *s, const uint8_t *iv, const uint8_t *aad, size_t aad_len);
  // Crypt: |len| bytes in place (whole blocks except a message's last
  // piece), encrypting or decrypting.
  bool Crypt(State *s, uint8_t *data, size_t len, bool enc);
  // Tag: the full tag of the message so far.
  bool Tag(const State &s, uint8_t tag[16]);

 private:
  bool Block(const uint8_t in[16], uint8_t out[16]);
  void *ctx_ = nullptr;  // EVP_CIPHER_CTX, ECB encryption
  uint8_t h_[16] = {};
  bool ok_ = false;
};

// OneShot: GCM over aad || data (data in place) with the 12-byte IV; the
// computed tag (of the ciphertext) in |tag|.
bool OneShot(uint8_t type, const std::vector<uint8_t> &key, const uint8_t *iv, const uint8_t *aad, size_t aad_len,
             uint8_t *data, size_t len, bool enc, uint8_t tag[16]);

// Seal / Open: the state to and from its 64 sealed bytes, bound to the key
// id and the direction. Open: false for a seal that does not verify.
bool Seal(const State &s, uint32_t key_id, bool enc, uint8_t out[kSealed]);
bool Open(const uint8_t in[kSealed], uint32_t key_id, bool enc, State *s);

}  // namespace qlx::sim::psp::km::gcm

#endif
