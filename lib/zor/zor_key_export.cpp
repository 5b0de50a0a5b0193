// zor_key_export.cpp - key export batches, all in the direct form: SM2
// public keys of slots (0x1101), keys wrapped by a firmware symmetric key
// (0x1107), keys encrypted to a caller's SM2 (0x1108) or RSA (0x1109, one
// request per command) public key. Statuses and outputs are copied back
// only after a successful dispatch, outputs only for status 0.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "qlx_zor_batch.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kBlob = sizeof(zor_key_cipher);
constexpr uint32_t kPubEntry = 140, kSymEntry = 3200, kEccEntry = 3292, kRsaEntry = 4188;

// BlobBack: each status, and the |at| blob bytes of every status-0 entry.
template <typename R>
void BlobBack(const ZorCmd &c, R *reqs, uint32_t num, uint32_t entry, uint32_t at) {
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = DirectEntry(c, i, entry);
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status == 0) qlx_dma_memcpy(reqs[i].enc_key, e + at, kBlob);
  }
}

int RsaOne(zor_rsa_pubkey_encrypt_key_export_req *q) {
  const char *fn = "zor_rsa_pubkey_encrypt_key_export_batch";
  q->status = 0;
  if (q->rsa_pub == nullptr || q->enc_key == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d].%s is null\n", 0, q->rsa_pub == nullptr ? "rsa_pub" : "enc_key");
    return -2;
  }
  ZorCmd c(fn);
  int r = DirectAlloc(c, ZOR_SUB_RSA_PUBKEY_KEY_EXPORT_BATCH, 1, kRsaEntry);
  if (r != 0) return r;
  uint8_t *e = DirectEntry(c, 0, kRsaEntry);
  Put32(e + 4, q->key);
  memcpy(e + 8, &q->auth, sizeof q->auth);
  Put32(e + 44, q->padding);
  memcpy(e + 48, q->rsa_pub, sizeof(zor_rsa_pubkey));
  // The key area: its first word is the firmware's, then the room (3072)
  // and the caller's last 32 blob bytes; the rest goes out zero.
  Put32(e + 1080, 3072);
  memcpy(e + 1076 + 3080, reinterpret_cast<const uint8_t *>(q->enc_key) + 3080, kBlob - 3080);
  r = DirectSend(c);
  if (r != 0) return r;
  BlobBack(c, q, 1, kRsaEntry, 1076);
  return 0;
}

}  // namespace

extern "C" int zor_ecc_pubkey_export_batch(zor_ecc_pubkey_export_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if (reqs[i].ecc_pub == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].ecc_pub is null\n", i);
      return -2;
    }
  }
  ZorCmd c(fn);
  r = DirectAlloc(c, ZOR_SUB_ECC_PUBKEY_EXPORT_BATCH, num, kPubEntry);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) Put32(DirectEntry(c, i, kPubEntry) + 4, reqs[i].key);
  r = DirectSend(c);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = DirectEntry(c, i, kPubEntry);
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status == 0) memcpy(reqs[i].ecc_pub, e + 8, sizeof(zor_ecc_pubkey));
  }
  return 0;
}

extern "C" int zor_symkey_encrypt_key_export_batch(zor_key_wrap_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    if ((reqs[i].key >> 24) != (reqs[0].key >> 24)) {
      ZOR_LOG(fn, QLX_LOG_ERR, "Batch needs the same origin key type now\n");
      return -14;
    }
    if (reqs[i].enc_key == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].enc_key is null\n", i);
      return -2;
    }
    reqs[i].status = 0;
    if (i + 1 < num && (reqs[i + 1].wrap_key >> 24) != (reqs[0].wrap_key >> 24)) {
      ZOR_LOG(fn, QLX_LOG_ERR, "Batch needs the same encryption key type now\n");
      return -14;
    }
  }
  ZorCmd c(fn);
  r = DirectAlloc(c, ZOR_SUB_SYMKEY_EXPORT_BATCH, num, kSymEntry);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = DirectEntry(c, i, kSymEntry);
    memcpy(e + 4, reinterpret_cast<const uint8_t *>(&reqs[i]) + 4, 84);
    qlx_dma_memcpy(e + 88, reqs[i].enc_key, kBlob);
  }
  r = DirectSend(c);
  if (r != 0) return r;
  BlobBack(c, reqs, num, kSymEntry, 88);
  return 0;
}

extern "C" int zor_ecc_pubkey_encrypt_key_export_batch(zor_ecc_pubkey_encrypt_key_export_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if (reqs[i].ecc_pub == nullptr || reqs[i].enc_key == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].%s is null\n", i, reqs[i].ecc_pub == nullptr ? "ecc_pub" : "enc_key");
      return -2;
    }
  }
  ZorCmd c(fn);
  r = DirectAlloc(c, ZOR_SUB_ECC_PUBKEY_KEY_EXPORT_BATCH, num, kEccEntry);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = DirectEntry(c, i, kEccEntry);
    memcpy(e + 4, reinterpret_cast<const uint8_t *>(&reqs[i]) + 4, 44);  // key, auth, padding
    memcpy(e + 48, reqs[i].ecc_pub, sizeof(zor_ecc_pubkey));
    qlx_dma_memcpy(e + 180, reqs[i].enc_key, kBlob);
  }
  r = DirectSend(c);
  if (r != 0) return r;
  BlobBack(c, reqs, num, kEccEntry, 180);
  return 0;
}

extern "C" int zor_rsa_pubkey_encrypt_key_export_batch(zor_rsa_pubkey_encrypt_key_export_req *reqs, uint32_t num) {
  const int r = zor_batch_check(__func__, reqs, num);
  if (r != 0) return r;
  return OnePerCommand(reqs, num, RsaOne);
}
