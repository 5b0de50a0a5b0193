// sdf_key_cache.cpp - fill, look-up and upkeep of a session's key caches.
#include "sdf/sdf_key_cache.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "psp/psp_config.h"
#include "qlx_zor.h"
#include "sdf/sdf_key_cache_testing.h"
#include "sdf/sdf_settings.h"

void (*sdf_key_cache_test_stop)(int, uint32_t) = nullptr;

namespace {

// A view of one half of the private-key cache: three parallel arrays in the session, all indexed
// by key index. Copying a Half copies pointers, not keys.
struct Half {
  uint8_t *valid;
  ECCrefPrivateKey *entries;
  uint8_t (*codes)[4];
};

// Any value other than SDF_PRIKEY_SIGN selects the encryption half.
Half HalfOf(sdf_session_handle *s, int half) {
  if (half == SDF_PRIKEY_SIGN) return {s->sm2_sign_prikey_valid, s->sm2_sign_prikey_cache, s->sm2_sign_prikey_code};
  return {s->sm2_enc_prikey_valid, s->sm2_enc_prikey_cache, s->sm2_enc_prikey_code};
}

void DropEntry(const Half &h, uint32_t i) {
  // The bit goes first, so the entry is no longer announced as valid while it is being wiped.
  sdf_cache_unpublish(h.valid, i);
  OPENSSL_cleanse(&h.entries[i], sizeof h.entries[i]);
  OPENSSL_cleanse(h.codes[i], sizeof h.codes[i]);
}

// Clears every bit of |valid|, wiping the entries whose bit was set (an
// entry whose bit is clear holds no secret).
void DropHalf(const Half &h) {
  for (uint32_t byte = 0; byte < SDF_KEY_BITMAP_BYTES; ++byte) {
    if (__atomic_load_n(&h.valid[byte], __ATOMIC_RELAXED) == 0) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      const uint32_t i = byte * 8 + bit;
      // The bitmap may have more bits than there are slots, so the index is bounded before the
      // arrays are touched. Byte 2, bit 3 is entry 19.
      if (i < SDF_KEY_SLOTS && sdf_cache_bit(h.valid, i)) DropEntry(h, i);
    }
  }
}

uint8_t *PubValid(sdf_session_handle *s, uint32_t type, uint32_t index) {
  switch (type) {
    case ZOR_KT_ISK_SM2_SIGN: return s->ecc_sign_pubkey_valid;
    case ZOR_KT_ISK_SM2_ENCRYPT: return s->ecc_enc_pubkey_valid;
    // The RSA caches have fewer slots than the SM2 ones; NULL tells the caller that nothing can be
    // cached for this key.
    case ZOR_KT_ISK_RSA_2048_SIGN: return index < SDF_RSA_CACHE_SLOTS ? s->rsa_sign_pubkey_valid : nullptr;
    case ZOR_KT_ISK_RSA_2048_ENCRYPT: return index < SDF_RSA_CACHE_SLOTS ? s->rsa_enc_pubkey_valid : nullptr;
    default: return nullptr;
  }
}

// Valid bits are read atomically by the session's other threads.
void ClearBits(uint8_t *valid, size_t n) {
  for (size_t i = 0; i < n; ++i) __atomic_store_n(&valid[i], 0, __ATOMIC_RELAXED);
}

bool Cacheable(uint32_t index) { return index != 0 && index <= KEY_INTERNAL_MAX_NUM; }

}  // namespace

// Bits count from the top of each byte: entry 10 is byte 1, mask 0x80 >> 2 = 0x20. The acquire
// load pairs with the release in sdf_cache_publish, so a thread that sees the bit also sees the
// entry written before it.
bool sdf_cache_bit(const uint8_t *valid, uint32_t i) {
  return (__atomic_load_n(&valid[i / 8], __ATOMIC_ACQUIRE) & (0x80u >> (i % 8))) != 0;
}

void sdf_cache_publish(uint8_t *valid, uint32_t i) {
  // An atomic OR, because eight entries share a byte and a plain write could lose a neighbour's
  // bit.
  __atomic_fetch_or(&valid[i / 8], static_cast<uint8_t>(0x80u >> (i % 8)), __ATOMIC_RELEASE);
}

void sdf_cache_unpublish(uint8_t *valid, uint32_t i) {
  __atomic_fetch_and(&valid[i / 8], static_cast<uint8_t>(~(0x80u >> (i % 8))), __ATOMIC_RELAXED);
}

namespace {

// The session's key_lock, held for the scope; |held()| is false after a
// time-out (logged).
class CacheLock {
 public:
  explicit CacheLock(sdf_session_handle *s) : lock_(&s->key_lock) {
    // A timeout does not stop the constructor, so each user must test held() before touching an
    // entry.
    held_ = mutex_lock_timeout(lock_, sdf_timeout_ms()) == 1;
    if (!held_) QLX_LOG(QLX_LOG_ERR, "key cache lock timeout\n");
  }
  ~CacheLock() {
    if (held_) mutex_unlock(lock_);
  }
  // A copy would release the same lock twice.
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;
  bool held() const { return held_; }

 private:
  uint64_t *lock_;
  bool held_ = false;
};

// Public keys only lose their valid bits; private keys and their codes are wiped as well.
void DropAllLocked(sdf_session_handle *s) {
  ClearBits(s->rsa_enc_pubkey_valid, sizeof s->rsa_enc_pubkey_valid);
  ClearBits(s->rsa_sign_pubkey_valid, sizeof s->rsa_sign_pubkey_valid);
  ClearBits(s->ecc_enc_pubkey_valid, sizeof s->ecc_enc_pubkey_valid);
  ClearBits(s->ecc_sign_pubkey_valid, sizeof s->ecc_sign_pubkey_valid);
  DropHalf(HalfOf(s, SDF_PRIKEY_SIGN));
  DropHalf(HalfOf(s, SDF_PRIKEY_ENC));
}

// With key_lock held: the caches brought to the generation of now;
// returns it.
uint64_t CheckLocked(sdf_session_handle *s) {
  // The generation is read once, so the value compared, stored and returned is the same even if
  // the store changes meanwhile.
  const uint64_t gen = psp_key_store_gen();
  if (__atomic_load_n(&s->key_gen_seen, __ATOMIC_RELAXED) != gen) {
    DropAllLocked(s);
    __atomic_store_n(&s->key_gen_seen, gen, __ATOMIC_RELAXED);
  }
  return gen;
}

// With key_lock held: whether the entry serves |code| now.
bool ServesLocked(sdf_session_handle *s, const Half &h, uint32_t index, const uint8_t *code) {
  (void)CheckLocked(s);
  // The bit is tested first, so a code left from no valid entry is never compared. CRYPTO_memcmp
  // takes the same time wherever the codes differ.
  return sdf_cache_bit(h.valid, index) && CRYPTO_memcmp(h.codes[index], code, 4) == 0;
}

// With key_lock held: whether a value read out of the firmware after the
// caches stood for |gen| may be cached: the generation has not moved since.
bool StillAt(sdf_session_handle *s, uint64_t gen) { return CheckLocked(s) == gen; }

}  // namespace

uint64_t sdf_key_cache_check(sdf_session_handle *s) {
  const uint64_t gen = psp_key_store_gen();
  // The usual case, settled without the lock: the caches already stand at this generation.
  if (__atomic_load_n(&s->key_gen_seen, __ATOMIC_RELAXED) == gen) return gen;
  CacheLock lock(s);
  // Without the lock nothing may be wiped; the value returned then stands
  // for no cache content (a fill against it finds the caches elsewhere).
  return lock.held() ? CheckLocked(s) : ~gen;
}

bool sdf_prikey_cache_serves(sdf_session_handle *s, uint32_t index, int half, const uint8_t *code) {
  if (!sdf_key_cache_on() || !Cacheable(index) || code == nullptr) return false;
  CacheLock lock(s);
  return lock.held() && ServesLocked(s, HalfOf(s, half), index, code);
}

// The copy is made under the lock, so no fill or drop can change the entry halfway. On a miss *out
// is not written.
bool sdf_prikey_cache_lookup(sdf_session_handle *s, uint32_t index, int half, const uint8_t *code,
                             ECCrefPrivateKey *out) {
  if (!sdf_key_cache_on() || !Cacheable(index) || code == nullptr) return false;
  const Half h = HalfOf(s, half);
  CacheLock lock(s);
  if (!lock.held() || !ServesLocked(s, h, index, code)) return false;
  std::memcpy(out, &h.entries[index], sizeof *out);
  return true;
}

// Uses the access code the session holds now; without one the code is NULL and the look-up misses,
// even if the key is cached.
bool sdf_prikey_cache_find(sdf_session_handle *s, uint32_t index, int half, ECCrefPrivateKey *out) {
  if (!sdf_key_cache_on()) return false;
  const uint32_t type = half == SDF_PRIKEY_SIGN ? ZOR_KT_ISK_SM2_SIGN : ZOR_KT_ISK_SM2_ENCRYPT;
  return sdf_prikey_cache_lookup(s, index, half, get_key_authcode(s, index, type), out);
}

// For a value read from the firmware: take |gen| from sdf_key_cache_check before the read, then
// pass it here. If the store moved from 7 to 8 in between, the value may be old and is not cached.
bool sdf_prikey_cache_fill_since(sdf_session_handle *s, uint32_t index, int half, const ECCrefPrivateKey *key,
                                 const uint8_t *code, uint64_t gen) {
  if (!Cacheable(index) || key == nullptr || code == nullptr) return false;
  const Half h = HalfOf(s, half);
  CacheLock lock(s);
  if (!lock.held() || !StillAt(s, gen)) return false;
  // Withdrawn before the overwrite, so the old bit never covers a half-written entry or a new key
  // with the old code.
  sdf_cache_unpublish(h.valid, index);
  std::memcpy(&h.entries[index], key, sizeof *key);
  std::memcpy(h.codes[index], code, 4);
  sdf_cache_publish(h.valid, index);
  return true;
}

// Takes the generation at the time of the call, so it notices only a change during the fill, not
// one since the key was read.
void sdf_prikey_cache_fill(sdf_session_handle *s, uint32_t index, int half, const ECCrefPrivateKey *key,
                           const uint8_t *code) {
  (void)sdf_prikey_cache_fill_since(s, index, half, key, code, sdf_key_cache_check(s));
}

// |entry| must be the slot that |index| marks in |valid|; nothing here can check that. No access
// code is compared, as the value is public.
bool sdf_pubkey_cache_get(sdf_session_handle *s, const uint8_t *valid, uint32_t index, const void *entry,
                          void *out, size_t size) {
  CacheLock lock(s);
  if (!lock.held()) return false;
  (void)CheckLocked(s);
  if (!sdf_cache_bit(valid, index)) return false;
  std::memcpy(out, entry, size);
  return true;
}

void sdf_pubkey_cache_put(sdf_session_handle *s, uint8_t *valid, uint32_t index, void *entry, const void *src,
                          size_t size, uint64_t gen) {
  CacheLock lock(s);
  if (!lock.held() || !StillAt(s, gen)) return;
  sdf_cache_unpublish(valid, index);
  std::memcpy(entry, src, size);
  sdf_cache_publish(valid, index);
}

// A type without a cache, such as a KEK, clears nothing, and a private entry is wiped whether its
// bit was set or not.
void sdf_key_cache_drop_one(sdf_session_handle *s, uint32_t type, uint32_t index) {
  if (index > KEY_INTERNAL_MAX_NUM) return;
  CacheLock lock(s);
  if (!lock.held()) {
    // The entries cannot be wiped now; the next check drops them.
    __atomic_store_n(&s->key_gen_seen, ~psp_key_store_gen(), __ATOMIC_RELAXED);
    return;
  }
  if (type == ZOR_KT_ISK_SM2_SIGN) DropEntry(HalfOf(s, SDF_PRIKEY_SIGN), index);
  if (type == ZOR_KT_ISK_SM2_ENCRYPT) DropEntry(HalfOf(s, SDF_PRIKEY_ENC), index);
  if (uint8_t *v = PubValid(s, type, index)) sdf_cache_unpublish(v, index);
}

void sdf_key_cache_drop_all(sdf_session_handle *s) {
  CacheLock lock(s);
  if (!lock.held()) {
    // The complement differs from the current generation, so the next check finds a mismatch and
    // drops everything under the lock.
    __atomic_store_n(&s->key_gen_seen, ~psp_key_store_gen(), __ATOMIC_RELAXED);
    return;
  }
  DropAllLocked(s);
}
