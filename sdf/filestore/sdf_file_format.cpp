// sdf_file_format.cpp - name and header checks of the file store, and the
// body's encryption and decryption under the file KEK.
#include "sdf/filestore/sdf_file_format.h"

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"
#include "qlx_zor_sym.h"
#include "sdf/sdf_key_handle.h"

// The length limit is tested before the string is measured, which bounds how much of it is read.
// It also keeps names shorter than the store's temporary ones.
int sdf_file_name_check(const char *name, uint32_t len) {
  if (name == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucFileName is null\n");
    return SDR_INARGERR;
  }
  if (len > SDF_FILE_NAME_MAX) {
    QLX_LOG(QLX_LOG_ERR, "uiNameLen: %d is beyond of the max len: %d\n", static_cast<int>(len),
            static_cast<int>(SDF_FILE_NAME_MAX));
    return SDR_INARGERR;
  }
  // Measured no further than one character past the length it must have.
  if (strnlen(name, size_t{len} + 1) != len) {
    QLX_LOG(QLX_LOG_ERR, "strlen(pucFileName) is not equal to uiNameLen\n");
    return SDR_INARGERR;
  }
  // The name is later opened relative to the store directory, so a slash or ".." could lead out of
  // it.
  if (len == 0 || memchr(name, '/', len) != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    QLX_LOG(QLX_LOG_ERR, "pucFileName is not a plain file name\n");
    return SDR_INARGERR;
  }
  return SDR_OK;
}

int sdf_file_header_check(const sdf_file_header &h, uint64_t len) {
  if (len < SDF_FILE_HEADER_LEN || h.total_size != len) {
    QLX_LOG(QLX_LOG_ERR, "data_len invalid (debug info)\n");
    return SDR_UNKNOWERR;
  }
  // The first test guarantees total_size is at least the header length, so this cannot wrap. The
  // body may be longer than the file: with 112 body bytes, file_size 100 passes and 113 fails.
  if (h.file_size > h.total_size - SDF_FILE_HEADER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "file_size %u invalid\n", h.file_size);
    return SDR_UNKNOWERR;
  }
  return SDR_OK;
}

// |image| starts with the header and |data| is the bare body. Encryption goes from |data| to
// |image| and decryption the other way, and the target is written only on success.
int filecipher_do_cipher(const sdf_device_handle *dev, uint8_t *image, uint8_t *data, uint32_t body_len,
                         int encrypt) {
  const sdf_file_header &h = *reinterpret_cast<const sdf_file_header *>(image);
  // Widened to 64 bits so that a large body_len cannot wrap the sum and match by chance.
  if (uint64_t{h.total_size} != uint64_t{body_len} + SDF_FILE_HEADER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "data_len invalid (debug info)\n");
    return SDR_UNKNOWERR;
  }
  if (body_len == 0) return SDR_OK;  // nothing to encrypt: the digest covers the header alone
  // The request works in place, and the 16 extra bytes leave room for a block of padding.
  sdf::file::Wiped work(size_t{body_len} + 16);
  if (!work) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    return SDR_NOBUFFER;
  }
  uint8_t *body = image + SDF_FILE_HEADER_LEN;
  memcpy(work.get(), encrypt != 0 ? data : body, body_len);
  uint8_t iv[16];
  memcpy(iv, h.iv, sizeof iv);
  const bool cbc = h.cipher_mode == SDF_FILE_MODE_CBC;
  zor_sym_crypt_req q;
  memset(&q, 0, sizeof q);
  q.flags = encrypt != 0 ? 0 : ZOR_SYM_DECRYPT;
  q.key_id = ZOR_KEY_ID(ZOR_KT_KEK, dev->filekey_index);
  // A failure here skips the request but still reaches the cleanse below, so no return may be
  // added in between.
  int rc = fill_auth_info(&q.auth, dev->filekey_authcode);
  // The body is whole blocks: CBC runs without padding, so what was
  // encrypted decrypts back to the same length.
  q.padding = cbc ? ZOR_PADDING_NONE : ZOR_PADDING_PKCS7;
  q.crypt_mode = cbc ? SGD_SM4_CBC : SGD_SM4_CFB;
  q.iv = iv;
  q.src_data = work.get();
  q.src_len = body_len;
  q.dest_data = work.get();
  q.dest_len = body_len + 16;
  if (rc == 0) {
    rc = zor_sym_crypt_batch(&q, 1);
    // The call and the single request in it report separately, and both must be 0.
    if (rc != 0 || q.status != 0) {
      sdf_log_batch_failure("zor_sym_crypt_batch", rc, q.status);
      rc = sdf_batch_result(rc, q.status);
    }
  }
  // dest_len now holds the length produced. A shorter result is refused, because the copy below
  // would otherwise take input bytes still lying in |work|.
  if (rc == 0 && q.dest_len < body_len) {
    QLX_LOG(QLX_LOG_ERR, "zor_sym_crypt_batch gave %u of %u bytes\n", q.dest_len, body_len);
    rc = SDR_UNKNOWERR;
  }
  if (rc == 0) memcpy(encrypt != 0 ? body : data, work.get(), body_len);
  OPENSSL_cleanse(&q.auth, sizeof q.auth);
  return rc == 0 ? SDR_OK : static_cast<int>(convert_to_sdf_err(rc));
}
