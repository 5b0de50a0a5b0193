/* kekwrap_internal.h - what the KEK-wrapped key entry points share: the
 * argument checks common to all of them, the two forms of a wrapped private
 * key, the temporary firmware slot a wrapped key is loaded into for one
 * operation, and the SM2 ciphertext <-> ECCCipher and RSA public-key
 * conversions.
 *
 * Every firmware request here is a batch of one sent directly (not through
 * the shared request ring). Nothing here writes audit lines or statistics.
 * All functions are reentrant and keep no state between calls. */
#ifndef QLX_SDF_KEKWRAP_KEKWRAP_INTERNAL_H
#define QLX_SDF_KEKWRAP_KEKWRAP_INTERNAL_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_records.h"

/* sdf_kdf_key_len: |bits| / 8 is a key length of |alg|'s family (SM4 16,
 * AES 16, 24, 32): 0; else SDR_INARGERR with "sm4 key len is unsupported"
 * or "aes key len is unsupported"; another family SDR_ALGMODNOTSUPPORT,
 * "uiAlgID 0x%x unsupport" (|alg| as given). The key derivations' check,
 * shared with the derive-and-crypt calls. */
int sdf_kdf_key_len(uint32_t alg, uint32_t bits);

namespace sdf::kekwrap {

/* Limits of the wrapped records: the RSA form's consumers take at most
 * kRsaWrapMax bytes; the SM2 form holds at most 64 in K. */
constexpr uint32_t kRsaWrapMax = 3072;
constexpr uint32_t kSm2WrapMax = 64;
/* The longest C2 an SM2 ciphertext may carry in a blob that also leaves
 * the blob's closing 32 bytes zero: 3072 - 97. */
constexpr uint32_t kCipherLMax = 2975;
constexpr uint32_t kSm2CipherHead = 97; /* 0x04, x, y, C3 */

constexpr uint32_t kBlobOpen = 0x000100FFu; /* a wrapped session or envelope key */
constexpr uint32_t kBlobSm2 = 0x00010009u;  /* a KEK-wrapped SM2 private key */
constexpr uint32_t kBlobRsa = 0x00010010u;  /* a KEK-wrapped RSA private key */
constexpr uint32_t kAttrAny = 0xFF000000u;  /* the firmware picks the class */
constexpr uint32_t kModeRsaKey = 1;         /* a blob encrypted to an RSA key */
constexpr uint32_t kModeRsaWrap = 2;        /* an RSA private key under a KEK */
constexpr uint32_t kModeSym = 4;            /* under a KEK or another firmware key */
constexpr uint32_t kWrapOut = 0x00010000u;  /* generated and handed out, no slot kept */

/* The kind of wrapped private key: its slot class, wrapping mode and blob
 * type word. */
struct WrapKind {
  uint32_t attr, mode, blob_type;
};
constexpr WrapKind kRsaKind = {0x90000000u, kModeRsaWrap, kBlobRsa};
constexpr WrapKind kSm2Kind = {0x89000000u, kModeSym, kBlobSm2};

/* AlgOk: |alg| is an SM4 id (0x400..0x4FF); else logged ("uiSymAlgID 0x%x
 * not support, only support sm4"). */
bool AlgOk(uint32_t alg);

/* KekGrant: the KEK's code for |session| (checked already) or NULL after
 * the line "|what| Permission denied". */
const uint8_t *KekGrant(sdf_session_handle *s, uint32_t index, const char *what);

/* NullIn: SDR_INARGERR after "|name| is null" for a NULL |p|, else 0.
 * Sm2PubArg: SDR_INARGERR for a NULL SM2 public key ("|name| is null")
 * or one whose bits are not 256 ("|name| bits only support 256"). */
int NullIn(const void *p, const char *name);
int Sm2PubArg(const ECCrefPublicKey *pub, const char *name);

/* KekId: the zor_key_id of the KEK at |index|. */
inline uint32_t KekId(uint32_t index) { return ZOR_KEY_ID(ZOR_KT_KEK, index); }

/* Wrapped: the wrapped bytes of one record. */
struct Wrapped {
  const uint8_t *p;
  uint32_t n;
};

/* RsaWrapped / Sm2Wrapped: the wrapped bytes of a record, or SDR_EXT_SIZE
 * after the line "|name|->bits/8 %d is beyond of %ld" for a length beyond
 * the form (RSA 3072; SM2 64, the record's K). */
int RsaWrapped(const uint8_t *record, const char *name, Wrapped *out);
int Sm2Wrapped(const ECCrefPrivateKey *record, const char *name, Wrapped *out);

/* CheckSessionAndGrant: the session checks and the KEK grant ("uiKeyIndex
 * Permission denied"); 0 with *code set, else the result. */
int CheckSessionAndGrant(void *h, uint32_t index, sdf_session_handle **s, const uint8_t **code);

/* Slot: a firmware key slot this call loaded, destroyed (with its code)
 * when the Slot goes, on every path. */
class Slot {
 public:
  Slot() = default;
  ~Slot() { Drop(); }
  Slot(const Slot &) = delete;
  Slot &operator=(const Slot &) = delete;

  uint32_t id() const { return id_; }
  const uint8_t *code() const { return code_; }
  /* Release: the slot passes to a new owner; nothing is destroyed. */
  void Release();
  /* Drop: destroys the slot now (failures logged there). */
  void Drop();

  /* Load: imports |blob| wrapped by |wrap| (code |wrap_code|) into a slot
   * of |attr| with |mode| under a fresh random code (or |code| when
   * given). 0, or the batch's result after the failure line (then no slot
   * exists). The blob is the firmware's to read; the caller keeps a copy
   * when it loads the same value again. */
  int Load(uint32_t wrap, const uint8_t *wrap_code, uint32_t attr, uint32_t mode, zor_key_blob *blob,
           const uint8_t *code = nullptr);

 private:
  uint32_t id_ = 0;
  uint8_t code_[4] = {};
};

/* LoadTemp: the wrapped private key |w| of |kind| under the KEK into |t|. */
int LoadTemp(uint32_t kek, const uint8_t *kek_code, const WrapKind &kind, Wrapped w, Slot *t);

/* CipherToBlob: the SM2 ciphertext of the caller's |c| (L bytes of C2)
 * into the zeroed |blob| with the type word |type|; the fixed part (x, y,
 * M, L) is read once. Refused before anything is written: L beyond
 * kCipherLMax, SDR_EXT_SIZE after "|name|->L %d is beyond of %ld"; a C1
 * that is not a point of the curve (sdf_sm2_c1_check), SDR_INARGERR. Call
 * it before the first firmware command of the call. */
int CipherToBlob(const ECCCipher *c, const char *name, uint32_t type, zor_key_blob *blob);

/* BlobToCipher: the ECCCipher of the SM2 ciphertext in |blob| into |c| (the
 * first halves of x and y zero). SDR_UNKNOWERR when the blob is shorter
 * than an SM2 ciphertext or longer than |max_l| + 97 (nothing written). */
int BlobToCipher(const zor_key_blob &blob, uint32_t max_l, ECCCipher *c);

/* RsaPubToFirmware / RsaPubFromFirmware: the firmware's RSA public-key
 * record from an RSArefPublicKey (right-aligned values) and back. */
void RsaPubToFirmware(const RSArefPublicKey *in, zor_rsa_pubkey *out);
void RsaPubFromFirmware(const zor_rsa_pubkey &in, RSArefPublicKey *out);

/* BatchResult: the result of a one-request batch, the failure line logged
 * under |fn| when it failed. Read the status after the call returned (not
 * in the same argument list: the order is unspecified). */
int BatchResult(const char *fn, int rc, int32_t status);

}  // namespace sdf::kekwrap

#endif
