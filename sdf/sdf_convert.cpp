// sdf_convert.cpp - GM/T 0018 records between the interface's layout
// (values right-aligned in their fields) and the key-management layer's
// (left-aligned, the rest of the field zero).
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"

namespace {

// Moves an n-byte value of a |field|-byte field: to the firmware layout
// from the field's end to its start, back from its start to its end. The
// rest of the destination field becomes zero. n <= field.
void MoveValue(uint8_t *dst, const uint8_t *src, size_t field, size_t n, bool to_fw) {
  uint8_t tmp[RSAref_MAX_LEN];
  std::memcpy(tmp, to_fw ? src + field - n : src, n);
  std::memset(dst, 0, field);
  std::memcpy(to_fw ? dst : dst + field - n, tmp, n);
}

// Two 64-byte fields holding 32-byte values (ECCSignature r, s; ECCCipher
// x, y).
void ConvertPair(uint8_t *dst, const uint8_t *src, bool to_fw) {
  MoveValue(dst, src, ECCref_MAX_LEN, 32, to_fw);
  MoveValue(dst + ECCref_MAX_LEN, src + ECCref_MAX_LEN, ECCref_MAX_LEN, 32, to_fw);
}

// A public key: bits copied, n = bits / 8 bytes of both fields (x, y or
// m, e; the exponent moves with the modulus's length) moved; an n beyond
// the fields zeroes the destination.
template <class Key, size_t Field, uint8_t (Key::*A)[Field], uint8_t (Key::*B)[Field]>
void ConvertPub(void *dst, const void *src, bool to_fw, const char *what) {
  Key s;
  std::memcpy(&s, src, sizeof s);
  const uint32_t bits = s.bits;
  const size_t n = bits / 8;
  Key out;
  std::memset(&out, 0, sizeof out);
  if (n > Field) {
    QLX_LOG(QLX_LOG_ERR, "%s bits %u beyond its fields\n", what, bits);
  } else {
    out.bits = bits;
    MoveValue(out.*A, s.*A, Field, n, to_fw);
    MoveValue(out.*B, s.*B, Field, n, to_fw);
  }
  std::memcpy(dst, &out, sizeof out);
}

}  // namespace

extern "C" void convert_struct_format(void *dst, const void *src, int kind, int direction) {
  if (dst == nullptr || src == nullptr) return;
  const bool to_fw = direction != SDF_TO_API;
  switch (kind) {
    case SDF_RECORD_ECCSIGNATURE:
    case SDF_RECORD_ECCCIPHER: {
      // Staged, so that |dst| may be |src|.
      uint8_t pair[2 * ECCref_MAX_LEN];
      ConvertPair(pair, static_cast<const uint8_t *>(src), to_fw);
      std::memcpy(dst, pair, sizeof pair);
      break;
    }
    case SDF_RECORD_ECCPUBKEY:
      ConvertPub<ECCrefPublicKey, ECCref_MAX_LEN, &ECCrefPublicKey::x, &ECCrefPublicKey::y>(dst, src, to_fw,
                                                                                           "ECCrefPublicKey");
      break;
    case SDF_RECORD_RSAPUBKEY:
      ConvertPub<RSArefPublicKey, RSAref_MAX_LEN, &RSArefPublicKey::m, &RSArefPublicKey::e>(dst, src, to_fw,
                                                                                           "RSArefPublicKey");
      break;
    default:
      break;
  }
}
