// sym_ring.cpp - the checkers of the symmetric sub-rings' records.
#include "sdf/sym/sym_ring.h"

#include <cstring>
#include <mutex>

#include "qlx_zor_sym.h"
#include "sdf/sdf_ring.h"

namespace {

// The buffers every symmetric record names, read once into locals.
bool DataInPool(uint32_t mode, const uint8_t *iv, const uint8_t *src, uint32_t src_len, const uint8_t *dst,
                uint32_t dst_len) {
  // Only the low byte of the mode decides, so 0x0101 counts as ECB just like 0x01. ECB uses no IV,
  // and its pointer may then hold anything, null included.
  const bool ecb = (mode & 0xFFu) == 0x01u;
  // An empty input is refused even when its spans pass.
  return (ecb || sdf_ring_span_in_pool(iv, 16)) && sdf_ring_span_in_pool(src, src_len) &&
         sdf_ring_span_in_pool(dst, dst_len) && src_len > 0;
}

}  // namespace

int sdf_sym_check_crypt(const void *record) {
  zor_sym_crypt_req q;
  std::memcpy(&q, record, sizeof q);
  return DataInPool(q.crypt_mode, q.iv, q.src_data, q.src_len, q.dest_data, q.dest_len) ? 0 : -22;
}

int sdf_sym_check_enckey(const void *record) {
  zor_sym_crypt_with_enckey_req q;
  std::memcpy(&q, record, sizeof q);
  // The record carries no length for the wrapped key, so the span checked is the fixed size of the
  // structure.
  return DataInPool(q.crypt_mode, q.iv, q.src_data, q.src_len, q.dest_data, q.dest_len) &&
                 sdf_ring_span_in_pool(q.enc_key, sizeof(zor_key_cipher))
             ? 0
             : -22;
}

int sdf_sym_check_kdf(const void *record) {
  zor_sym_crypt_with_kdf_req q;
  std::memcpy(&q, record, sizeof q);
  return DataInPool(q.crypt_mode, q.iv, q.src_data, q.src_len, q.dest_data, q.dest_len) &&
                 sdf_ring_span_in_pool(q.kdf_data, q.kdf_len)
             ? 0
             : -22;
}

void sdf_sym_ring_checkers(void) {
  static std::once_flag once;
  // A concurrent caller waits here until the first one has finished, so on return the three
  // checkers are in place; sdf_sym_submit_piece relies on this before it hands a staged record to
  // the ring.
  std::call_once(once, [] {
    sdf_ring_set_checker(SDF_RING_SYM_CRYPT, sdf_sym_check_crypt);
    sdf_ring_set_checker(SDF_RING_SYM_ENCKEY, sdf_sym_check_enckey);
    sdf_ring_set_checker(SDF_RING_SYM_KDF, sdf_sym_check_kdf);
  });
}
