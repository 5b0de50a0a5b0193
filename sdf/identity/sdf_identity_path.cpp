// sdf_identity_path.cpp - the pieces the identity calls are built from:
// the path check, one step of the level-key chain, and one side of a key
// conversion request.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_keys.h"
#include "sdf/identity/sdf_identity_internal.h"

namespace {

// Plain ASCII ranges keep the result independent of the locale and accept a negative char without
// trouble.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// A letter's rank: A or a 1, ..., Z or z 26.
uint32_t Rank(char c) { return static_cast<uint32_t>((c >= 'a' ? c - 'a' : c - 'A') + 1); }

// The first character of entry |i| and its rank, or SDR_INARGERR logged.
int FirstCharacter(const sdf_id_path &e, uint32_t i, uint32_t *rank) {
  const char c = e.id[0];
  // A zero is accepted only at the head of the path, where the whole id must be the centre's.
  // Further down it falls through to the letter test and is refused.
  if (i == 0 && c == '0') {
    if (!sdf_id_is_centre(e.id)) {
      QLX_LOG(QLX_LOG_ERR, "centor_id: %.8s is invalid\n", e.id);
      return SDR_INARGERR;
    }
    *rank = 0;
    return 0;
  }
  if (!IsLetter(c)) {
    QLX_LOG(QLX_LOG_ERR, "agency_id: %c is invalid\n", c);
    return SDR_INARGERR;
  }
  *rank = Rank(c);
  return 0;
}

int CheckPath(const sdf_id_path *path, uint32_t count) {
  uint32_t last = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const sdf_id_path &e = path[i];
    if (e.path_len != SDF_ID_LEN) {
      QLX_LOG(QLX_LOG_ERR, "path_len only support %dB\n", static_cast<int>(SDF_ID_LEN));
      return SDR_INARGERR;
    }
    uint32_t rank = 0;
    if (int rc = FirstCharacter(e, i, &rank); rc != 0) return rc;
    // Ranks must rise by exactly one: centre, A, B gives 0, 1, 2 and passes, while A, C gives 1, 3
    // and fails. The first entry may be any letter, and case does not matter. As nothing can
    // follow Z, a valid path has at most 27 entries.
    if (i > 0 && rank != last + 1) {
      QLX_LOG(QLX_LOG_ERR, "abnormal agency_id sequence, cur: %c, last: %c\n", e.id[0], path[i - 1].id[0]);
      return SDR_INARGERR;
    }
    // Starts at 1 because FirstCharacter has judged position 0.
    for (uint32_t k = 1; k < SDF_ID_LEN; ++k) {
      if (IsDigit(e.id[k])) continue;
      QLX_LOG(QLX_LOG_ERR, "path: %.7s is not all digits\n", e.id + 1);
      return SDR_INARGERR;
    }
    last = rank;
  }
  return 0;
}

}  // namespace

bool sdf_id_is_centre(const char *id) { return std::memcmp(id, "00000000", SDF_ID_LEN) == 0; }

int check_id_path_valid(const sdf_id_path *path, uint32_t count) {
  // A null path is accepted when the count is zero, as there is nothing to read.
  if (count > 0 && path == nullptr) return static_cast<int>(convert_to_sdf_err(SDR_INARGERR));
  return static_cast<int>(convert_to_sdf_err(CheckPath(path, count)));
}

int derive_key_by_sm3(uint32_t key, const uint8_t *auth, const uint8_t *data, uint32_t len, uint32_t *new_key,
                      uint8_t new_code[4]) {
  zor_kdf_req r;
  std::memset(&r, 0, sizeof r);
  r.flags = ZOR_KEYGEN_KEEP;
  r.wrap_param = ZOR_PADDING_NONE;
  r.alg_id = ZOR_KDF_ALG_SM4;
  r.key_bits = 128;
  r.kdf_mode = ZOR_KDF_MODE_SM3;
  r.kdf.m1.kdf_key_id = key;
  // A failure here skips the request but still reaches the wipe at the end.
  int rc = fill_auth_info(&r.kdf.m1.kdf_auth, auth);
  r.kdf.m1.src_data = data;
  r.kdf.m1.src_len = len;
  // Every derived key gets a code of its own, known only to this call.
  if (rc == 0) rc = fill_auth_info(&r.new_key_auth, nullptr);
  if (rc == 0) {
    rc = sdf_batch_result("derivekey", zor_kdf_batch(&r, 1), r.status);
    if (rc == 0) {
      *new_key = r.new_key_id;
      // The caller needs this code to use the new key and to destroy it later.
      std::memcpy(new_code, r.new_key_auth.code, 4);
    }
  }
  // The request holds the codes of both the parent and the new key.
  OPENSSL_cleanse(&r, sizeof r);
  return static_cast<int>(convert_to_sdf_err(rc));
}

// Fills either side of a conversion. On the source side length is the size of the sealed code; on
// the target side it is the room available, and Convert later reads that field as the length
// produced. The data pointer is stored, not copied, so the buffer must outlive the request.
void fill_encrypted_blob_info(zor_encrypted_blob_info *blob, uint32_t flags, uint32_t key_id,
                              const uint8_t *auth_code, uint8_t *data, uint32_t length) {
  blob->flags = flags;
  blob->key = key_id;
  (void)fill_auth_info(&blob->auth, auth_code);
  // Without padding the data must be whole cipher blocks; the 32-byte code is two SM4 blocks of
  // 16. ECB takes no IV, hence the null below.
  blob->padding = ZOR_PADDING_NONE;
  blob->crypt_mode = ZOR_CRYPT_MODE_ECB;
  blob->iv = nullptr;
  blob->data_len = length;
  blob->data = data;
}
