// zor_sm2_lp.cpp - SM2 point multiplication with firmware keys (0x1119:
// one command per call, a 40-byte head naming the 236-byte entries and the
// SM2 chain in lP form) and the fast decryption built on it: the firmware
// only computes d * C1, the library derives the key stream (X9.63 KDF with
// SM3), XORs and checks C3 in constant time.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include "lib/zor/frame.h"
#include "lib/zor/zor_sm2_chain.h"
#include "lib/zor/zor_sm2_decrypt.h"
#include "qlx_zor_sm2.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 40, kEntry = 236, kAlign = ZOR_BATCH_ALIGN, kPoint = 64;
constexpr const char *kFast = "zor_ecc_decrypt_high_perf_batch";

// Wiped: OPENSSL_cleanse of a region when the scope ends.
struct Wiped {
  void *p;
  size_t n;
  ~Wiped() {
    if (p != nullptr) OPENSSL_cleanse(p, n);
  }
};

bool LpType(uint32_t type) {
  return type == ZOR_KT_ISK_SM2_SIGN || type == ZOR_KT_ISK_SM2_ENCRYPT || type == ZOR_KT_APP_SM2;
}

// Fill: the fast way's checks of request |i| and its lP record; 0, -2, -5.
int Fill(const zor_ecc_decrypt_req &q, uint32_t i, zor_ccp_sm2_lp_req *lp) {
  if (q.enc_data == nullptr || q.dest_data == nullptr) {
    ZOR_LOG(kFast, QLX_LOG_ERR, "reqs[%u].%s is null\n", i, q.enc_data == nullptr ? "enc_data" : "dest_data");
    return -2;
  }
  if (q.enc_data->L == 0) {
    ZOR_LOG(kFast, QLX_LOG_ERR, "reqs[%u].enc_data->L is zero\n", i);
    return -5;
  }
  if (q.enc_data->L > q.dest_len) {
    ZOR_LOG(kFast, QLX_LOG_ERR, "reqs[%u].dest_len: %d is invalid\n", i, static_cast<int>(q.dest_len));
    return -5;
  }
  lp->key = q.key;
  lp->auth = q.auth;
  memcpy(lp->point, q.enc_data->x, 32);
  memcpy(lp->point + 32, q.enc_data->y, 32);
  return 0;
}

// Finish: request |q|'s plaintext from its shared point |z| (x2 || y2):
// 0, or -12 when the derivation or the digest fails. A zero key stream
// or a C3 that differs leaves the request at -22 with its plaintext area
// wiped and dest_len 0.
int Finish(zor_ecc_decrypt_req &q, const uint8_t *z, uint8_t *mask, EVP_MD_CTX *h, const EVP_MD *md) {
  const uint32_t n = q.enc_data->L;
  if (ECDH_KDF_X9_62(mask, n, z, kPoint, nullptr, 0, md) != 1) {
    ZOR_LOG(kFast, QLX_LOG_ERR, "ecdh_KDF_X9_63 for kdf failed\n");
    return -12;
  }
  uint8_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    acc |= mask[i];
    q.dest_data[i] = mask[i] ^ q.enc_data->C[i];
  }
  uint8_t c3[EVP_MAX_MD_SIZE];
  unsigned int c3_len = 0;
  if (EVP_DigestInit(h, md) != 1 || EVP_DigestUpdate(h, z, 32) != 1 || EVP_DigestUpdate(h, q.dest_data, n) != 1 ||
      EVP_DigestUpdate(h, z + 32, 32) != 1 || EVP_DigestFinal(h, c3, &c3_len) != 1) {
    OPENSSL_cleanse(q.dest_data, n);
    ZOR_LOG(kFast, QLX_LOG_ERR, "Compute hash failed!\n");
    return -12;
  }
  const bool good = (CRYPTO_memcmp(c3, q.enc_data->M, c3_len) == 0) & (acc != 0);
  if (!good) {
    OPENSSL_cleanse(q.dest_data, n);
    q.status = -22;
    q.dest_len = 0;
    return 0;
  }
  q.dest_len = n;
  return 0;
}

// Points: the shared points of every request (lp records); 0, or the
// failure to return (statuses set: a failed multiplication keeps its code,
// every other request -42, 1 returned to stop without an error).
int Points(zor_ecc_decrypt_req *reqs, uint32_t num, zor_ccp_sm2_lp_req *lp) {
  const int rc = zor_ccp_sm2_lp_batch(lp, num);
  if (rc != 0) {
    ZOR_LOG(kFast, QLX_LOG_ERR, "zor_ccp_sm2_lp_batch failed\n");
    return rc;
  }
  bool failed = false;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = lp[i].status;
    failed |= lp[i].status != 0;
  }
  if (!failed) return 0;
  for (uint32_t i = 0; i < num; ++i)
    if (reqs[i].status == 0) reqs[i].status = -42;
  return 1;
}

}  // namespace

extern "C" int zor_ccp_sm2_lp_batch(zor_ccp_sm2_lp_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  const uint32_t a = ChainAlign(num);
  ZorCmd c(fn);
  if ((r = c.Alloc(268ull * num + a + 72, ZOR_SUB_CCP_SM2_LP_BATCH, kHead, 0x120, ZOR_CMD_ALIGN)) != 0) return r;
  uint8_t *b = c.buf();
  Put32(b + 4, c.size());  // the whole buffer in both command modes
  Put32(b + 12, num);
  uint8_t *area = c.Sub(uint64_t{kEntry} * num, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  Wiped wipe{area, size_t{kEntry} * num};  // shared points
  uint8_t *chain = c.Sub(32ull * num, a, "cmd_desc_ptr malloc failed");
  if (chain == nullptr) return -10;
  PutLoc(b + 28, c.Loc(chain), 32 * num);
  for (uint32_t i = 0; i < num; ++i) {
    if (!LpType(reqs[i].key >> 24)) {
      ZOR_LOG(fn, QLX_LOG_ERR, "key_type 0x%x is invalid\n", reqs[i].key >> 24);
      return -10;
    }
    uint8_t *e = area + size_t{kEntry} * i;
    memset(e, 0, kEntry);
    Put32(e + 4, reqs[i].key);
    memcpy(e + 8, &reqs[i].auth, sizeof reqs[i].auth);
    memcpy(e + 44, reqs[i].point, kPoint);
  }
  Sm2Chain(chain, num, 0, ZOR_CCP_SM2_LP);
  PutLoc(b + 16, c.Loc(area), kEntry * num);
  const HeadPair pairs[2] = {
      {16, kAlign, "\t&x2p_re        : 0x%p, x2p_re        : 0x%lx, x2p_re_len       : 0x%x\n"},
      {28, a, "\t&cmd_desc      : 0x%p, cmd_desc      : 0x%lx, cmd_desc_len     : 0x%x\n"}};
  if ((r = Send(c, pairs, 2)) < 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = area + size_t{kEntry} * i;
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status != 0) continue;
    if (Get32(e + 108) != 0) reqs[i].status = -22;
    else memcpy(reqs[i].result, e + 140, kPoint);
  }
  return r;
}

namespace qlx::zor {

int DecryptFast(zor_ecc_decrypt_req *reqs, uint32_t num) {
  const EVP_MD *md = EVP_sm3();
  int rc = zor_batch_check(kFast, reqs, num);
  if (rc != 0) return rc;
  auto *lp = static_cast<zor_ccp_sm2_lp_req *>(calloc(num, sizeof(zor_ccp_sm2_lp_req)));
  if (lp == nullptr) {
    ZOR_LOG(kFast, QLX_LOG_ERR, "calloc for lp_req failed\n");
    return -2;
  }
  uint32_t most = 0;
  for (uint32_t i = 0; i < num && rc == 0; ++i) {
    reqs[i].status = 0;
    if ((rc = Fill(reqs[i], i, &lp[i])) == 0 && reqs[i].enc_data->L > most) most = reqs[i].enc_data->L;
  }
  if (rc == 0) rc = Points(reqs, num, lp);
  uint8_t *mask = rc == 0 ? static_cast<uint8_t *>(calloc(1, most)) : nullptr;
  EVP_MD_CTX *h = mask != nullptr ? EVP_MD_CTX_new() : nullptr;
  if (rc == 0 && (mask == nullptr || h == nullptr)) {
    ZOR_LOG(kFast, QLX_LOG_ERR, mask == nullptr ? "calloc for msg_mask failed\n" : "hash is null pointer\n");
    rc = -2;
  }
  for (uint32_t i = 0; i < num && rc == 0; ++i) rc = Finish(reqs[i], lp[i].result, mask, h, md);
  if (mask != nullptr) OPENSSL_cleanse(mask, most);
  free(mask);
  EVP_MD_CTX_free(h);
  OPENSSL_cleanse(lp, size_t{num} * sizeof *lp);  // shared points
  free(lp);
  return rc == 1 ? 0 : rc;
}

}  // namespace qlx::zor
