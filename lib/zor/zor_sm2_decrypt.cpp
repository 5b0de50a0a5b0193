// zor_sm2_decrypt.cpp - SM2 decryption with firmware keys: the entry point
// choosing the way per call, and the legacy way, where the firmware
// decrypts whole ciphertexts (0x110C, the sliced direct form: 60-byte
// entries, then per request 0x04 || x || y || C3 || C2 and its plaintext
// space, packed from 24 + 60 k).
#include <openssl/crypto.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/zor_sm2_decrypt.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_zor_sm2.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 24, kEntry = 60, kFwExtra = 97;
constexpr uint32_t kLastLegacyBuild = 2152;
constexpr const char *kExec = "_zor_ecc_decrypt_legacy_execute_batch";

// Need: the bytes request |q| takes in the data area (u64: no wrap).
uint64_t Need(const zor_ecc_decrypt_req &q) { return uint64_t{q.enc_data->L} + kFwExtra + q.dest_len; }

uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *) {
  const auto *r = static_cast<const zor_ecc_decrypt_req *>(reqs);
  uint64_t total = kHead + uint64_t{kEntry} * k;
  for (uint32_t i = 0; i < k; ++i) total += Need(r[i]);
  return total;
}

// Deliver: for status 0, the plaintext the firmware reports, when it fits
// the caller's room (else status 60, nothing copied), from the place this
// side gave it (|at|), never from an offset read back.
void Deliver(zor_ecc_decrypt_req *r, uint32_t k, const uint8_t *b, const uint32_t *at) {
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *e = b + kHead + size_t{kEntry} * i;
    r[i].status = static_cast<int32_t>(Get32(e));
    if (r[i].status != 0) continue;
    const uint32_t n = Get32(e + 56);
    if (n > r[i].dest_len) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] plaintext length %u is beyond its buffer\n", i, n);
      r[i].status = ZOR_ERR_BEYOND_BOUNDARY;
      continue;
    }
    qlx_dma_memcpy(r[i].dest_data, b + at[i], n);
    r[i].dest_len = n;
  }
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<zor_ecc_decrypt_req *>(reqs);
  for (uint32_t i = 0; i < k; ++i) {
    r[i].status = 0;
    if (r[i].enc_data == nullptr || r[i].dest_data == nullptr) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u].%s is null\n", i, r[i].enc_data == nullptr ? "enc_data" : "dest_data");
      return -2;
    }
  }
  const uint32_t fixed = kHead + kEntry * k;
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, ZOR_SUB_ECC_DECRYPT_BATCH, fixed, p->cmd_id, ZOR_BATCH_ALIGN);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  struct Wipe {  // plaintexts and ciphertexts leave the block wiped
    uint8_t *p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
  } wipe{b, c.size()};
  Put32(b + 4, c.size());  // the whole buffer in both command modes
  Put64(b + 12, c.Pa());
  Put32(b + 20, k);
  uint32_t places[MAX_BATCH_NUMS];
  uint64_t at = fixed;  // bounded by the slice's size (the splitter's estimate)
  for (uint32_t i = 0; i < k; ++i) {
    const zor_ecc_decrypt_req &q = r[i];
    const zor_ecc_cipher &ct = *q.enc_data;
    uint8_t *e = b + kHead + size_t{kEntry} * i;
    Put32(e, 0);
    Put32(e + 4, q.key);
    memcpy(e + 8, &q.auth, sizeof q.auth);
    Put32(e + 44, static_cast<uint32_t>(at));
    Put32(e + 48, ct.L + kFwExtra);
    uint8_t *d = b + at;
    d[0] = 4;
    memcpy(d + 1, ct.x, 32);
    memcpy(d + 33, ct.y, 32);
    memcpy(d + 65, ct.M, 32);
    qlx_dma_memcpy(d + kFwExtra, ct.C, ct.L);
    at += uint64_t{ct.L} + kFwExtra;
    places[i] = static_cast<uint32_t>(at);
    Put32(e + 52, places[i]);
    Put32(e + 56, q.dest_len);
    memset(b + at, 0, q.dest_len);
    at += q.dest_len;
  }
  if ((rc = DirectSend(c)) < 0) return rc;
  Deliver(r, k, b, places);
  return rc;
}

constexpr ZorBatchFamily kLegacy{"ecc_decrypt_legacy", kHead, sizeof(zor_ecc_decrypt_req), Estimate, Execute};

}  // namespace

extern "C" int zor_ecc_decrypt_legacy_batch(zor_ecc_decrypt_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int rc = zor_batch_check(fn, reqs, num);
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < num; ++i) {  // the splitter reads every L
    if (reqs[i].enc_data == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].enc_data is null\n", i);
      return -2;
    }
  }
  return zor_batch_run(kLegacy, fn, reqs, num, nullptr);
}

extern "C" int zor_ecc_decrypt_batch(zor_ecc_decrypt_req *reqs, uint32_t num) {
  if (get_psp_fw_version() <= kLastLegacyBuild || qlx_optimize_nc_enabled() == 0)
    return zor_ecc_decrypt_legacy_batch(reqs, num);
  return DecryptFast(reqs, num);
}
