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

void ConvertEccPub(ECCrefPublicKey *d, const ECCrefPublicKey *s, bool to_fw) {
  const uint32_t bits = s->bits;
  const size_t n = bits / 8;
  if (n > ECCref_MAX_LEN) {
    QLX_LOG(QLX_LOG_ERR, "ECCrefPublicKey bits %u beyond its fields\n", bits);
    std::memset(d, 0, sizeof *d);
    return;
  }
  ECCrefPublicKey out;
  out.bits = bits;
  MoveValue(out.x, s->x, ECCref_MAX_LEN, n, to_fw);
  MoveValue(out.y, s->y, ECCref_MAX_LEN, n, to_fw);
  std::memcpy(d, &out, sizeof out);
}

void ConvertRsaPub(RSArefPublicKey *d, const RSArefPublicKey *s, bool to_fw) {
  const uint32_t bits = s->bits;
  const size_t n = bits / 8;
  if (n > RSAref_MAX_LEN) {
    QLX_LOG(QLX_LOG_ERR, "RSArefPublicKey bits %u beyond its fields\n", bits);
    std::memset(d, 0, sizeof *d);
    return;
  }
  RSArefPublicKey out;
  out.bits = bits;
  // The exponent moves with the modulus's length.
  MoveValue(out.m, s->m, RSAref_MAX_LEN, n, to_fw);
  MoveValue(out.e, s->e, RSAref_MAX_LEN, n, to_fw);
  std::memcpy(d, &out, sizeof out);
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
      ConvertEccPub(static_cast<ECCrefPublicKey *>(dst), static_cast<const ECCrefPublicKey *>(src), to_fw);
      break;
    case SDF_RECORD_RSAPUBKEY:
      ConvertRsaPub(static_cast<RSArefPublicKey *>(dst), static_cast<const RSArefPublicKey *>(src), to_fw);
      break;
    default:
      break;
  }
}
