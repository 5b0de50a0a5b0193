// zor_sm2_encrypt.cpp - SM2 encryption to caller-given public keys: by the
// firmware (0x1118, sliced: a 28-byte head naming the 164-byte entries,
// per request a plaintext copy and a ciphertext space of src_len + 97
// bytes) or in the library through the SM2 algorithm interface, chosen per
// call by the firmware build and the optimize_nc switch.
#include <openssl/crypto.h>
#include <stdlib.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/zor_helper_args.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_sm_frontend.h"
#include "qlx_zor_sm2.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 28, kEntry = 164, kAlign = ZOR_BATCH_ALIGN, kC1C3 = 96, kFwExtra = 97;
constexpr uint32_t kLastLibraryBuild = 2118;
constexpr const char *kExec = "_zor_ecc_encrypt_psp_execute_batch";
constexpr const char *kCaller = "zor_ecc_encrypt_batch";

// Check: a request's pointers and length; 0, -2 or -13 (|dest|: the word
// naming enc_data in the message).
int Check(const char *fn, const zor_ecc_encrypt_req &q, uint32_t i, const char *dest) {
  const char *miss = q.src == nullptr        ? "src is null pointer"
                     : q.src_len == 0        ? "src len is zero"
                     : q.enc_data == nullptr ? dest
                     : q.ecc_pub == nullptr  ? "ecc_pub is null pointer"
                                             : nullptr;
  if (miss == nullptr) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] %s\n", i, miss);
  return q.src != nullptr && q.src_len == 0 ? -13 : -2;
}

// Put: C1, C3 and the |n| bytes of C2 (|c2|) into the caller's record.
void Put(zor_ecc_cipher *out, const uint8_t *c1, const uint8_t *c3, const uint8_t *c2, uint32_t n) {
  out->L = n;
  memcpy(out->x, c1, 32);
  memcpy(out->y, c1 + 32, 32);
  memcpy(out->M, c3, 32);
  qlx_dma_memcpy(out->C, c2, n);
}

struct Plan {
  const void *base = nullptr;
  bool offset = false;
  uint32_t k = 0;
  uint64_t data = 0;  // over the first k requests: src_len + 32 and src_len + 129
};

uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto *pl = static_cast<Plan *>(ctx);
  if (pl->base != reqs || pl->k > k) *pl = Plan{reqs, cmd_is_offset_mode() != 0, 0, 0};
  if (!pl->offset) return kHead;  // every area is a block of its own
  const auto *r = static_cast<const zor_ecc_encrypt_req *>(reqs);
  for (; pl->k < k; ++pl->k) pl->data += 2 * uint64_t{r[pl->k].src_len} + kAlign + kFwExtra + kAlign;
  return kHead + uint64_t{kEntry} * k + kAlign + pl->data;
}

// Deliver: the ciphertexts of the requests whose status is 0. A length the
// firmware reports outside 97 .. src_len + 97 is status 60 with nothing
// copied; one beyond the caller's room (L + 97) fails that request (status
// -5, nothing written) and the call (-5), the others still delivered.
int Deliver(zor_ecc_encrypt_req *r, uint32_t k, const uint8_t *area, uint8_t *const *dest) {
  int rc = 0;
  for (uint32_t i = 0; i < k; ++i) {
    if (r[i].status != 0) continue;
    const uint32_t n = Get32(area + size_t{kEntry} * i + 160);
    if (n < kFwExtra || n > uint64_t{r[i].src_len} + kFwExtra) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] dest data len %u is beyond its buffer\n", i, n);
      r[i].status = ZOR_ERR_BEYOND_BOUNDARY;
      continue;
    }
    if (uint64_t{r[i].enc_data->L} + kFwExtra < n) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%d] dest data len is too small\n", static_cast<int>(i));
      r[i].status = -5;
      if (rc == 0) rc = -5;
      continue;
    }
    Put(r[i].enc_data, dest[i] + 1, dest[i] + 65, dest[i] + kFwExtra, n - kFwExtra);  // the leading 0x04 dropped
  }
  return rc;
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *) {
  if (get_psp_fw_version() <= kLastLibraryBuild) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "fw_version[%d] does not support sm2_enc\n", static_cast<int>(get_psp_fw_version()));
    return -1;
  }
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<zor_ecc_encrypt_req *>(reqs);
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, ZOR_SUB_ECC_ENCRYPT_BATCH, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 12, k);
  const uint32_t alen = kEntry * k;
  uint8_t *area = c.Sub(alen, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  uint8_t *dest[MAX_BATCH_NUMS];
  for (uint32_t i = 0; i < k; ++i) {
    const zor_ecc_encrypt_req &q = r[i];
    if ((rc = Check(kExec, q, i, "dest is null pointer")) != 0) return rc;
    uint8_t *e = area + size_t{kEntry} * i;
    memset(e, 0, kEntry);
    Put32(e + 4, q.ecckey_type);
    memcpy(e + 8, q.ecc_pub, sizeof(zor_ecc_pubkey));
    uint8_t *s = c.Sub(q.src_len, kAlign, "re src data malloc failed");
    if (s == nullptr) return -10;
    qlx_dma_memcpy(s, q.src, q.src_len);
    PutLoc(e + 140, c.Loc(s), q.src_len);
    if ((dest[i] = c.Sub(uint64_t{q.src_len} + kFwExtra, kAlign, "re dest malloc failed")) == nullptr) return -10;
    PutLoc(e + 152, c.Loc(dest[i]), q.src_len + kFwExtra);
  }
  PutLoc(b + 16, c.Loc(area), alen);
  const uint64_t apa = Get64(b + 16);
  const HeadPair pair{16, kAlign, "\t&req_location  : 0x%p, req_location  : 0x%lx, req_len   : 0x%x\n", alen};
  rc = Send(c, &pair, 1, true, 2 * k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) {
      e = m.MapFill(apa, alen, kEntry * i + 140, r[i].src_len, kAlign);
      if (e == 0) e = m.MapFill(apa, alen, kEntry * i + 152, r[i].src_len + kFwExtra, kAlign);
    }
    return e;
  });
  for (uint32_t i = 0; c.sent() && i < k; ++i) r[i].status = static_cast<int32_t>(Get32(area + size_t{kEntry} * i));
  if (rc != 0) return rc;
  return Deliver(r, k, area, dest);
}

constexpr ZorBatchFamily kEncrypt{"ecc_encrypt_psp", kHead, sizeof(zor_ecc_encrypt_req), Estimate, Execute};

bool AllZero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// Fill: the library record of request |q|; 0, a check's result or -10.
int Fill(const zor_ecc_encrypt_req &q, uint32_t i, ccp_sm2_encrypt_req *v) {
  int rc = Check(kCaller, q, i, "enc_data is null pointer");
  if (rc != 0) return rc;
  if (q.src_len > static_cast<uint32_t>(INT32_MAX) - kC1C3) {  // the record's lengths are int
    ZOR_LOG(kCaller, QLX_LOG_ERR, "reqs[%u] src len %u is too large\n", i, q.src_len);
    return -13;
  }
  memcpy(v->pub_key, q.ecc_pub->x, 32);
  memcpy(v->pub_key + 32, q.ecc_pub->y, 32);
  v->src = q.src;
  v->src_len = static_cast<int32_t>(q.src_len);
  v->dest_len = static_cast<int32_t>(q.src_len + kC1C3);
  v->dest = static_cast<uint8_t *>(calloc(1, size_t{q.src_len} + kC1C3));
  if (v->dest == nullptr) {
    ZOR_LOG(kCaller, QLX_LOG_ERR, "calloc for dest_data failed\n");
    return -10;
  }
  return 0;
}

// DeliverLibrary: statuses and, for status 0, the ciphertexts. A record
// whose L cannot hold src_len bytes of C2 gets -5 (so does the call) and
// the others are still delivered.
int DeliverLibrary(zor_ecc_encrypt_req *reqs, const ccp_sm2_encrypt_req *v, uint32_t num) {
  int rc = 0;
  for (uint32_t i = 0; i < num; ++i) {
    zor_ecc_encrypt_req &q = reqs[i];
    q.status = v[i].status;
    if (q.status != 0) continue;
    if (q.enc_data->L < q.src_len) {
      ZOR_LOG(kCaller, QLX_LOG_ERR, "reqs[%d] dest data len is too small\n", static_cast<int>(i));
      q.status = rc = -5;
      continue;
    }
    Put(q.enc_data, v[i].dest, v[i].dest + 64, v[i].dest + kC1C3, q.src_len);
  }
  return rc;
}

// Library: the requests encrypted through ccp_sm2_encrypt_batch.
int Library(zor_ecc_encrypt_req *reqs, uint32_t num) {
  auto *v = static_cast<ccp_sm2_encrypt_req *>(calloc(num == 0 ? 1 : num, sizeof(ccp_sm2_encrypt_req)));
  if (v == nullptr) {
    ZOR_LOG(kCaller, QLX_LOG_ERR, "calloc for sm2_reqs failed\n");
    return -10;
  }
  int rc = zor_batch_check(kCaller, reqs, num);
  for (uint32_t i = 0; rc == 0 && i < num; ++i) rc = Fill(reqs[i], i, &v[i]);
  if (rc == 0 && (rc = ccp_sm2_encrypt_batch(v, num)) != 0) {
    ZOR_LOG(kCaller, QLX_LOG_ERR, "ccp_sm2_encrypt_batch failed with %d\n", rc);
  }
  if (rc == 0) rc = DeliverLibrary(reqs, v, num);
  for (uint32_t i = 0; i < num; ++i) free(v[i].dest);
  free(v);
  return rc;
}

}  // namespace

extern "C" int zor_ecc_encrypt_psp_batch(zor_ecc_encrypt_req *reqs, uint32_t num) {
  Plan plan;
  return zor_batch_run(kEncrypt, __func__, reqs, num, &plan);
}

extern "C" int zor_ecc_encrypt_batch(zor_ecc_encrypt_req *reqs, uint32_t num) {
  if (get_psp_fw_version() > kLastLibraryBuild && qlx_optimize_nc_enabled() != 1)
    return zor_ecc_encrypt_psp_batch(reqs, num);
  return Library(reqs, num);
}

extern "C" int ccp_sm2_encrypt_batch(ccp_sm2_encrypt_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int rc = HelperArgs(reqs, num, fn);
  if (rc != 0) return rc;
  QLX_SM2_AKCIPHER_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  for (uint32_t i = 0; i < num; ++i) {
    ccp_sm2_encrypt_req &q = reqs[i];
    if (q.src_len <= 0 || int64_t{q.dest_len} < int64_t{q.src_len} + kC1C3 || q.src == nullptr || q.dest == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "invalid input, ret %d\n", 0);
      return -1;
    }
    if (AllZero(q.pub_key, sizeof q.pub_key)) {
      ZOR_LOG(fn, QLX_LOG_ERR, "pkey is zero\n");
      return -1;
    }
    q.status = 0;
    size_t outlen = static_cast<size_t>(q.dest_len);
    if ((rc = qlx_sm2_akcipher_init(&ctx)) != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "qlx_sm2_akcipher_init failed %x\n", static_cast<unsigned>(rc));
      return rc;
    }
    memcpy(ctx.e_key, q.pub_key, sizeof ctx.e_key);
    if ((rc = qlx_sm2_akcipher_encrypt(&ctx, q.src, static_cast<size_t>(q.src_len), q.dest, &outlen)) != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "qlx_sm2_akcipher_encrypt failed %x\n", static_cast<unsigned>(rc));
      (void)qlx_sm2_akcipher_cleanup(&ctx);
      return rc;
    }
    if ((rc = qlx_sm2_akcipher_cleanup(&ctx)) != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "qlx_sm2_akcipher_cleanup failed %x\n", static_cast<unsigned>(rc));
      return rc;
    }
    q.dest_len = static_cast<int32_t>(outlen);
  }
  return 0;
}
