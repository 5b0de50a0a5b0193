// sdf_file_api.cpp - SDF_CreateFile, SDF_ReadFile, SDF_WriteFile and
// SDF_DeleteFile: small named files whose bodies the firmware encrypts
// under the device's file KEK. Every call runs under the store's
// directory lock (sdf_file_dir.h); plaintext lives only in wiped buffers.
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor_helpers.h"
#include "sdf/filestore/sdf_file_dir.h"
#include "sdf/filestore/sdf_file_format.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"

namespace {

using sdf::file::Store;
using sdf::file::Wiped;

// Checks: the name, then the session and its device.
int Checks(void *session, const uint8_t *name, uint32_t len, sdf_session_handle **s) {
  // The name is checked before the session, so a bad name is reported even when the session is bad
  // too. Callers may use |s| only after SDR_OK.
  if (int rc = sdf_file_name_check(reinterpret_cast<const char *>(name), len); rc != SDR_OK) return rc;
  return sdf_check_session(session, s);
}

// Digest: the SM3 of |plain| (header and plaintext body) from byte 32.
int Digest(const Wiped &plain, uint8_t out[32]) {
  // Seal stores the result in the header, and Decrypt hashes again with that value already in
  // place, so the hashed range has to leave the digest field out. Sizes, mode and IV are covered
  // together with the plaintext body.
  const int rc = calculate_digest(plain.get() + SDF_FILE_DIGEST_FROM,
                                  static_cast<uint32_t>(plain.size() - SDF_FILE_DIGEST_FROM), out);
  if (rc != 0) QLX_LOG(QLX_LOG_ERR, "calculate_digest failed\n");
  return rc;
}

// FreshIv: 16 random bytes into the header of |plain| and of |image|.
int FreshIv(const Wiped &plain, const Wiped &image) {
  uint8_t iv[16];
  const int r = ccp_rand_get(iv, sizeof iv);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "ccp_rand_get failed %d\n", r);
    return SDR_RANDERR;
  }
  // Both copies must agree: the cipher takes its IV from |image|, but the digest is computed over
  // |plain|. Decrypt later rebuilds the plain header from the stored image, so a differing IV
  // would make the digest check fail.
  memcpy(plain.header().iv, iv, sizeof iv);
  memcpy(image.header().iv, iv, sizeof iv);
  return SDR_OK;
}

// Seal: the digest of |plain| into both headers, then its body encrypted
// into |image|'s.
int Seal(const sdf_device_handle *dev, const Wiped &plain, const Wiped &image) {
  // The header of |plain| must be final by now, because the digest covers it; that is why callers
  // run FreshIv first. The cipher step then reads mode, IV and total size from the header of
  // |image|, which must be filled in as well.
  if (int rc = Digest(plain, plain.header().digest); rc != 0) return rc;
  memcpy(image.header().digest, plain.header().digest, 32);
  const uint32_t body = static_cast<uint32_t>(image.size() - SDF_FILE_HEADER_LEN);
  const int rc = filecipher_do_cipher(dev, image.get(), plain.get() + SDF_FILE_HEADER_LEN, body, 1);
  if (rc != SDR_OK) QLX_LOG(QLX_LOG_ERR, "filecipher_do_cipher failed\n");
  return rc;
}

// Load: the image of |name| in |image|, its header usable.
int Load(const Store &st, const char *name, Wiped &image) {
  if (int rc = st.Load(name, image); rc != SDR_OK) return rc;
  // The length is tested before header() is used, since a shorter image would be read past its
  // end. The header check after it then compares the sizes recorded in the header with the length
  // loaded.
  if (image.size() < SDF_FILE_HEADER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "data_len invalid (debug info)\n");
    return SDR_UNKNOWERR;
  }
  return sdf_file_header_check(image.header(), image.size());
}

// Decrypt: the body of |image| into |plain| (header in front), its digest
// checked.
int Decrypt(const sdf_device_handle *dev, const Wiped &image, Wiped &plain) {
  // |plain| gets the same size as |image|, so header and body sit at the same offsets in both and
  // Write can hand the pair straight back to Seal.
  if (!plain.Reset(image.size())) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    return SDR_NOBUFFER;
  }
  const uint32_t body = static_cast<uint32_t>(image.size() - SDF_FILE_HEADER_LEN);
  if (int rc = filecipher_do_cipher(dev, image.get(), plain.get() + SDF_FILE_HEADER_LEN, body, 0); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "filecipher_do_cipher failed\n");
    return rc;
  }
  // The cipher step fills in the body only. The header has to be copied before Digest runs, as it
  // is part of the hashed range.
  memcpy(plain.get(), image.get(), SDF_FILE_HEADER_LEN);
  uint8_t digest[32];
  if (int rc = Digest(plain, digest); rc != 0) return rc;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. On a mismatch |plain|
  // already holds decrypted bytes, so callers must not use it after an error.
  if (CRYPTO_memcmp(digest, plain.header().digest, sizeof digest) != 0) {
    QLX_LOG(QLX_LOG_ERR, "memcmp digest failed\n");
    return SDR_UNKNOWERR;
  }
  return SDR_OK;
}

// Builds a complete encrypted image in memory under the exclusive lock and publishes it in one
// step, so a failure before Publish leaves no file behind. The size given here is final, since
// Write refuses to go past it.
int Create(void *session, const char *name, uint32_t name_len, uint32_t size) {
  sdf_session_handle *s = nullptr;
  if (int rc = Checks(session, reinterpret_cast<const uint8_t *>(name), name_len, &s); rc != SDR_OK) return rc;
  if (size > SDF_FILE_SIZE_MAX) {
    QLX_LOG(QLX_LOG_ERR, "uiFileSize %u is beyond of the max size %u\n", size, SDF_FILE_SIZE_MAX);
    return SDR_FILESIZEERR;
  }
  Store st;
  // With |create| set, a directory that is still absent is a fault of the store. "File does not
  // exist" would mislead someone creating one, so it becomes SDR_UNKNOWERR.
  if (int rc = st.Open(true, true); rc != SDR_OK) return rc == SDR_FILENOEXIST ? SDR_UNKNOWERR : rc;
  if (st.Exists(name)) {
    QLX_LOG(QLX_LOG_ERR, "%s is exists\n", name);
    return SDR_FILEEXSITS;
  }
  const uint32_t total = sdf_file_total_size(size);
  Wiped plain(total), image(total);
  if (!plain || !image) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    return SDR_NOBUFFER;
  }
  sdf_file_header &h = plain.header();
  h.cipher_mode = SDF_FILE_MODE_CFB;
  h.total_size = total;
  // file_size is the length the caller sees, while total_size counts the header and the whole
  // stored body. Read and Write take their limits from file_size.
  h.file_size = size;
  memcpy(image.get(), plain.get(), SDF_FILE_HEADER_LEN);
  if (int rc = FreshIv(plain, image); rc != SDR_OK) return rc;
  if (int rc = Seal(s->device, plain, image); rc != SDR_OK) return rc;
  // The last argument asks for a new file: Publish then links the name and fails if it has
  // appeared since the Exists test.
  return st.Publish(name, image.get(), image.size(), true);
}

// What reading and writing start with: the checks, the store locked
// (|exclusive| for a write), the file loaded into |image| and |offset|
// within it.
int OpenAt(void *session, const char *name, uint32_t name_len, uint32_t offset, bool exclusive,
           sdf_session_handle **s, Store &st, Wiped &image) {
  if (int rc = Checks(session, reinterpret_cast<const uint8_t *>(name), name_len, s); rc != SDR_OK) return rc;
  // The lock stays with |st|, which the caller owns, so it outlasts this function. Write needs
  // that: its load, change and publish must run under one exclusive lock, or a second writer's
  // update could be lost.
  if (int rc = st.Open(exclusive, false); rc != SDR_OK) {
    if (rc == SDR_FILENOEXIST) QLX_LOG(QLX_LOG_ERR, "%s is not exists\n", name);
    return rc;
  }
  if (int rc = Load(st, name, image); rc != SDR_OK) return rc;
  // An offset equal to file_size is accepted. Both callers rely on this test, because they compute
  // file_size - offset unsigned and a larger offset would wrap around.
  if (offset > image.header().file_size) {
    QLX_LOG(QLX_LOG_ERR, "uiOffset invalid\n");
    return SDR_FILEOFSERR;
  }
  return SDR_OK;
}

// |len| is the buffer's capacity on entry and the number of bytes copied on return. It is left
// unchanged on every error.
int Read(void *session, const char *name, uint32_t name_len, uint32_t offset, uint32_t *len, uint8_t *buf) {
  if (buf == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucBuffer is null\n");
    return SDR_OUTARGERR;
  }
  if (len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "puiFileLength is null\n");
    return SDR_OUTARGERR;
  }
  sdf_session_handle *s = nullptr;
  Store st;
  Wiped image, plain;
  if (int rc = OpenAt(session, name, name_len, offset, false, &s, st, image); rc != SDR_OK) return rc;
  const uint32_t file_size = image.header().file_size;
  if (int rc = Decrypt(s->device, image, plain); rc != SDR_OK) return rc;
  // A request past the end is shortened: with file_size 100, offset 90 and *len 50, n is 10. At
  // offset 100 n is 0 and the call still succeeds.
  const uint32_t n = *len < file_size - offset ? *len : file_size - offset;
  memcpy(buf, plain.get() + SDF_FILE_HEADER_LEN + offset, n);
  *len = n;
  return SDR_OK;
}

// Changes bytes inside the existing length by decrypting the whole file, patching it and
// encrypting all of it again, since one digest and one IV cover the entire body.
int Write(void *session, const char *name, uint32_t name_len, uint32_t offset, uint32_t len, const uint8_t *buf) {
  if (buf == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucBuffer is null\n");
    return SDR_OUTARGERR;
  }
  sdf_session_handle *s = nullptr;
  Store st;
  Wiped image, plain;
  if (int rc = OpenAt(session, name, name_len, offset, true, &s, st, image); rc != SDR_OK) return rc;
  const uint32_t file_size = image.header().file_size;
  // Unlike Read, a write that does not fit is refused whole: with file_size 100 and offset 90, len
  // 10 passes and 11 fails. Subtracting avoids the overflow that offset + len could have.
  if (len > file_size - offset) {
    QLX_LOG(QLX_LOG_ERR, "uiOffset + uiWriteLength is beyond the file length\n");
    return SDR_FILESIZEERR;
  }
  // This runs even for a zero-length write, so such a call still reports a file whose digest does
  // not match.
  if (int rc = Decrypt(s->device, image, plain); rc != SDR_OK) return rc;
  // Nothing to change: the file stays as it is, IV and digest included.
  if (len == 0) return SDR_OK;
  memcpy(plain.get() + SDF_FILE_HEADER_LEN + offset, buf, len);
  // A fresh IV for every version: no keystream is used twice.
  if (int rc = FreshIv(plain, image); rc != SDR_OK) return rc;
  // The digest must be taken after both the patch and the new IV, as it covers them.
  if (int rc = Seal(s->device, plain, image); rc != SDR_OK) return rc;
  return st.Publish(name, image.get(), image.size(), false);
}

// The file is neither loaded nor decrypted, so one with a damaged header or digest can still be
// deleted. The session has to be valid all the same.
int Delete(void *session, const char *name, uint32_t name_len) {
  sdf_session_handle *s = nullptr;
  if (int rc = Checks(session, reinterpret_cast<const uint8_t *>(name), name_len, &s); rc != SDR_OK) return rc;
  Store st;
  // The store is not created for a deletion; an absent directory is reported as an absent file.
  int rc = st.Open(true, false);
  if (rc == SDR_FILENOEXIST) QLX_LOG(QLX_LOG_ERR, "%s is not exists\n", name);
  if (rc == SDR_OK) rc = st.Remove(name);
  return rc;
}

}  // namespace

extern "C" {

int SDF_CreateFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen, uint32_t uiFileSize) {
  return SDF_FRAME_RUN({
    return Create(hSessionHandle, reinterpret_cast<const char *>(pucFileName), uiNameLen, uiFileSize);
  });
}

int SDF_ReadFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen, uint32_t uiOffset,
                 uint32_t *puiFileLength, uint8_t *pucBuffer) {
  return SDF_FRAME_RUN({
    return Read(hSessionHandle, reinterpret_cast<const char *>(pucFileName), uiNameLen, uiOffset, puiFileLength,
                pucBuffer);
  });
}

int SDF_WriteFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen, uint32_t uiOffset,
                  uint32_t uiWriteLength, uint8_t *pucBuffer) {
  return SDF_FRAME_RUN({
    return Write(hSessionHandle, reinterpret_cast<const char *>(pucFileName), uiNameLen, uiOffset, uiWriteLength,
                 pucBuffer);
  });
}

int SDF_DeleteFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen) {
  return SDF_FRAME_RUN({ return Delete(hSessionHandle, reinterpret_cast<const char *>(pucFileName), uiNameLen); });
}

}  // extern "C"
