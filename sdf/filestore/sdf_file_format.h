/* sdf_file_format.h - the on-disk form of one file of the SDF file store
 * and the checks that need no file.
 *
 * A file is a 256-byte header followed by the body: the SM4 encryption
 * (under the device's file KEK, with the header's IV) of the file_size user
 * bytes padded with zero bytes to a whole number of 16-byte blocks. The
 * header's digest is the SM3 of header bytes 32 to 255 followed by the
 * plaintext body. Integers are little-endian (this system runs on x86-64
 * only, so the record is read in place). */
#ifndef QLX_SDF_FILESTORE_SDF_FILE_FORMAT_H
#define QLX_SDF_FILESTORE_SDF_FILE_FORMAT_H

#include <openssl/crypto.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "sdf/sdf_records.h"

struct sdf_file_header {
  uint8_t digest[32];
  uint32_t cipher_mode; /* 1: SM4-CBC; anything else: SM4-CFB. Written: 2 */
  uint32_t total_size;  /* 256 + file_size rounded up to 16 */
  uint32_t file_size;
  uint8_t iv[16];
  uint8_t reserved[196];
};
static_assert(sizeof(sdf_file_header) == 256 && offsetof(sdf_file_header, cipher_mode) == 32 &&
              offsetof(sdf_file_header, total_size) == 36 && offsetof(sdf_file_header, file_size) == 40 &&
              offsetof(sdf_file_header, iv) == 44 && offsetof(sdf_file_header, reserved) == 60);

inline constexpr uint32_t SDF_FILE_HEADER_LEN = 256;
inline constexpr uint32_t SDF_FILE_DIGEST_FROM = 32;
inline constexpr uint32_t SDF_FILE_MODE_CBC = 1, SDF_FILE_MODE_CFB = 2;
inline constexpr uint32_t SDF_FILE_NAME_MAX = 128;
/* The largest file_size whose total_size still fits in 32 bits. */
inline constexpr uint32_t SDF_FILE_SIZE_MAX = 0xFFFFFEF0u;

/* sdf_file_total_size: 256 + |file_size| rounded up to a multiple of 16
 * (|file_size| at most SDF_FILE_SIZE_MAX). */
inline uint32_t sdf_file_total_size(uint32_t file_size) { return (file_size + 271u) & ~15u; }

/* sdf_file_name_check: SDR_OK when |name| is a plain file name of exactly
 * |len| (at most 128) characters: not NULL, not empty, no "/", not "." or
 * "..". Else SDR_INARGERR with one logged line. */
[[nodiscard]] int sdf_file_name_check(const char *name, uint32_t len);

/* sdf_file_header_check: SDR_OK when the header of an image of |len| bytes
 * can be used: len at least 256 and equal to total_size ("data_len invalid
 * (debug info)"), file_size within the body ("file_size %u invalid"); else
 * SDR_UNKNOWERR, logged. */
[[nodiscard]] int sdf_file_header_check(const sdf_file_header &h, uint64_t len);

/* filecipher_do_cipher: the body of |image| (header first, |body_len| bytes
 * from byte 256) and the plaintext at |data|: |encrypt| non-zero encrypts
 * |data| into the image's body, zero decrypts the body into |data|, with
 * the device's file KEK and code and the header's IV and mode (CBC bodies
 * whole blocks, no padding). An empty body needs no firmware work. SDR_OK,
 * or the GM/T 0018 code of the failure (logged). The header is only read.
 * Blocks until the firmware answered; thread-safe. */
[[nodiscard]] int filecipher_do_cipher(const sdf_device_handle *dev, uint8_t *image, uint8_t *data, uint32_t body_len,
                                       int encrypt);

namespace sdf::file {

// Wiped: |n| zeroed bytes from the heap that may hold plaintext; wiped
// before they are freed. Empty when the allocation failed.
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(size_t n) { (void)Reset(n); }
  ~Wiped() { Release(); }
  // Reset: the old bytes wiped and freed, |n| zeroed bytes in their place;
  // false (and empty) without memory.
  bool Reset(size_t n) {
    Release();
    p_ = static_cast<uint8_t *>(calloc(n == 0 ? 1 : n, 1));
    n_ = p_ != nullptr ? n : 0;
    return p_ != nullptr;
  }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
  uint8_t *get() const { return p_; }
  size_t size() const { return n_; }
  explicit operator bool() const { return p_ != nullptr; }
  sdf_file_header &header() const { return *reinterpret_cast<sdf_file_header *>(p_); }

 private:
  void Release() {
    if (p_ != nullptr) OPENSSL_cleanse(p_, n_);
    free(p_);
    p_ = nullptr;
    n_ = 0;
  }
  uint8_t *p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace sdf::file

#endif
