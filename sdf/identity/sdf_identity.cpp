// sdf_identity.cpp - VQSDF_GenerateIdentity and VQSDF_DecodeIdentity: a
// 32-byte code moved along a path of organisation ids inside the firmware,
// one level key per path entry (the KEK at level 0, derived keys below),
// every derived key destroyed before the call returns.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"
#include "sdf/identity/sdf_identity_internal.h"

namespace {

constexpr uint32_t kCodeLen = 32;
constexpr uint32_t kSealRoom = sizeof(sdf_identity::data) - SDF_ID_LEN;  // 56
// The side flags of the centre level's KEK.
constexpr uint32_t kCentreFlags = 0x10;

// One slot of the call's key table: a level key and its code (a derived
// key's own random code; unused for the KEK).
struct LevelKey {
  uint32_t id;
  uint8_t code[4];
};

// The call's key table: n slots, zeroed; on destruction every derived key
// is destroyed in the firmware and the codes are wiped.
class KeyTable {
 public:
  explicit KeyTable(uint32_t n) : n_(n), t_(static_cast<LevelKey *>(std::calloc(n, sizeof(LevelKey)))) {}
  ~KeyTable();
  KeyTable(const KeyTable &) = delete;
  KeyTable &operator=(const KeyTable &) = delete;
  bool ok() const { return t_ != nullptr; }
  LevelKey &operator[](uint32_t i) { return t_[i]; }

 private:
  void Destroy();
  uint32_t n_;
  LevelKey *t_;
};

KeyTable::~KeyTable() {
  if (t_ == nullptr) return;
  Destroy();
  OPENSSL_cleanse(t_, n_ * sizeof(LevelKey));
  std::free(t_);
}

// Destroy: one destroy batch for the derived keys (levels n-1 down to 1).
// A failure does not change the call's result; it is logged, with every
// key the firmware kept, so that none stays unseen.
void KeyTable::Destroy() {
  zor_key_destroy_req reqs[SDF_ID_PATH_MAX - 1];
  uint32_t m = 0;
  for (uint32_t i = n_; i-- > 1;) {
    if (t_[i].id == 0 || m == SDF_ID_PATH_MAX - 1) continue;
    std::memset(&reqs[m], 0, sizeof reqs[m]);
    reqs[m].key_id = t_[i].id;
    (void)fill_auth_info(&reqs[m].auth, t_[i].code);
    ++m;
  }
  if (m == 0) return;
  const int rc = zor_key_destroy_batch(reqs, m);
  if (rc != 0) QLX_LOG(QLX_LOG_ERR, "zor_key_destroy_batch failed %d(%s)\n", rc, get_zor_rc_str(rc < 0 ? -rc : rc));
  for (uint32_t k = 0; k < m; ++k) {
    const int32_t st = reqs[k].status < 0 ? -reqs[k].status : reqs[k].status;
    if (st != 0)
      QLX_LOG(QLX_LOG_ERR, "destroy key 0x%x failed, return_code %d(%s)\n", reqs[k].key_id, reqs[k].status,
              get_zor_rc_str(st));
  }
  OPENSSL_cleanse(reqs, sizeof reqs);
}

// The argument checks and the copy of the input identity into record
// |own| (common steps 1 to 7).
int CheckAndCopy(void *s, const uint8_t *src, uint32_t src_len, const sdf_id_path *path, uint32_t n,
                 sdf_identity *out, bool last) {
  if (int rc = sdf_vendor_check_session(s); rc != 0) return rc;
  if (src == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ucSrcIdentity is NULL\n");
    return SDR_INARGERR;
  }
  if (src_len != SDF_IDENTITY_LEN) {
    QLX_LOG(QLX_LOG_ERR, "uiSrcIdentityLength only support %dB\n", static_cast<int>(SDF_IDENTITY_LEN));
    return SDR_INARGERR;
  }
  if (path == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pPath is NULL\n");
    return SDR_INARGERR;
  }
  if (n == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiPathNums is zero\n");
    return SDR_INARGERR;
  }
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pIdentities is NULL\n");
    return SDR_OUTARGERR;
  }
  if (int rc = check_id_path_valid(path, n); rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "check_id_path_valid failed with 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  const uint32_t own = last ? n - 1 : 0;
  if (std::memcmp(src, path[own].id, SDF_ID_LEN) != 0) {
    QLX_LOG(QLX_LOG_ERR, "ucSrcIdentity is not compatible with the path: %.8s\n", path[own].id);
    return SDR_INARGERR;
  }
  out[own].length = SDF_IDENTITY_LEN;
  std::memcpy(out[own].data, src, SDF_IDENTITY_LEN);
  return 0;
}

// Derive: level |i|'s key from the key above into slot |i|.
int Derive(KeyTable &t, uint32_t i, uint32_t above, const uint8_t *above_code, const sdf_id_path *path) {
  const int rc = derive_key_by_sm3(above, above_code, reinterpret_cast<const uint8_t *>(path[i].id), SDF_ID_LEN,
                                   &t[i].id, t[i].code);
  if (rc != 0) QLX_LOG(QLX_LOG_ERR, "derive_key_by_sm3 failed with 0x%x\n", static_cast<unsigned>(rc));
  return rc;
}

// Convert: the sealed code re-encrypted from one level key to another
// into record |rec| of level |i|.
int Convert(const char *label, const zor_key_convert_req &tmpl, sdf_identity *rec, const sdf_id_path &entry) {
  zor_key_convert_req r = tmpl;
  r.status = 0;
  int rc = sdf_batch_result(label, zor_key_encrypt_convert_batch(&r, 1), r.status);
  if (rc == 0) {
    std::memcpy(rec->data, entry.id, SDF_ID_LEN);
    rec->length = SDF_ID_LEN + r.to.data_len;
  }
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

// The KEK's code for the session, or NULL logged.
const uint8_t *KekCode(void *s, uint32_t index) {
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_KEK);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiSecretKeyIndex Permission denied\n");
  return code;
}

int GenerateLevels(KeyTable &t, const uint8_t *kek_code, uint32_t kek, uint8_t *src, const sdf_id_path *path,
                   uint32_t n, sdf_identity *out) {
  uint32_t cur = kek;
  const uint8_t *cur_code = kek_code;
  const uint32_t from_flags = sdf_id_is_centre(path[0].id) ? kCentreFlags : 0;
  for (uint32_t i = 1; i < n; ++i) {
    if (int rc = Derive(t, i, cur, cur_code, path); rc != 0) return rc;
    zor_key_convert_req r;
    std::memset(&r, 0, sizeof r);
    fill_encrypted_blob_info(&r.from, from_flags, kek, kek_code, src + SDF_ID_LEN, kCodeLen);
    fill_encrypted_blob_info(&r.to, 0, t[i].id, t[i].code, out[i].data + SDF_ID_LEN, kSealRoom);
    const int rc = Convert("generate_identity", r, &out[i], path[i]);
    OPENSSL_cleanse(&r, sizeof r);
    if (rc != 0) return rc;
    cur = t[i].id;
    cur_code = t[i].code;
  }
  return 0;
}

int DecodeLevels(KeyTable &t, const uint8_t *kek_code, uint32_t kek, uint8_t *src, const sdf_id_path *path,
                 uint32_t n, sdf_identity *out) {
  t[0].id = kek;
  for (uint32_t i = 1; i < n; ++i)
    if (int rc = Derive(t, i, t[i - 1].id, i == 1 ? kek_code : t[i - 1].code, path); rc != 0) return rc;
  for (uint32_t j = 0; j + 1 < n; ++j) {
    zor_key_convert_req r;
    std::memset(&r, 0, sizeof r);
    fill_encrypted_blob_info(&r.from, 0, t[n - 1].id, t[n - 1].code, src + SDF_ID_LEN, kCodeLen);
    fill_encrypted_blob_info(&r.to, sdf_id_is_centre(path[j].id) ? kCentreFlags : 0, t[j].id,
                             j == 0 ? kek_code : t[j].code, out[j].data + SDF_ID_LEN, kSealRoom);
    const int rc = Convert("decode_identity", r, &out[j], path[j]);
    OPENSSL_cleanse(&r, sizeof r);
    if (rc != 0) return rc;
  }
  return 0;
}

using Levels = int (*)(KeyTable &, const uint8_t *, uint32_t, uint8_t *, const sdf_id_path *, uint32_t,
                       sdf_identity *);

int Run(void *s, uint32_t index, uint8_t *src, uint32_t src_len, const sdf_id_path *path, uint32_t n,
        sdf_identity *out, bool decode, Levels levels) {
  if (int rc = CheckAndCopy(s, src, src_len, path, n, out, decode); rc != 0) return rc;
  if (n == 1) return 0;
  KeyTable t(n);
  if (!t.ok()) {
    QLX_LOG(QLX_LOG_ERR, "calloc for handle_tbls failed\n");
    return SDR_NOBUFFER;
  }
  const uint8_t *kek_code = KekCode(s, index);
  if (kek_code == nullptr) return SDR_PARDENY;
  return levels(t, kek_code, ZOR_KEY_ID(ZOR_KT_KEK, index), src, path, n, out);
}

}  // namespace

int VQSDF_GenerateIdentity(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *ucSrcIdentity,
                           uint32_t uiSrcIdentityLength, sdf_id_path *pPath, uint32_t uiPathNums,
                           sdf_identity *pIdentities) {
  return sdf_vendor_run(__func__, [&] {
    return Run(hSessionHandle, uiSecretKeyIndex, ucSrcIdentity, uiSrcIdentityLength, pPath, uiPathNums,
               pIdentities, false, GenerateLevels);
  });
}

int VQSDF_DecodeIdentity(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *ucSrcIdentity,
                         uint32_t uiSrcIdentityLength, sdf_id_path *pPath, uint32_t uiPathNums,
                         sdf_identity *pIdentities) {
  return sdf_vendor_run(__func__, [&] {
    return Run(hSessionHandle, uiSecretKeyIndex, ucSrcIdentity, uiSrcIdentityLength, pPath, uiPathNums,
               pIdentities, true, DecodeLevels);
  });
}
