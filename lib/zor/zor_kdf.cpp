// zor_kdf.cpp - the KDF batch (0x1105), sliced by the frame's splitter: a
// 52-byte head with three location pairs (104-byte request entries, 56-byte
// KDF parameter entries, 3112-byte key-data slots), and per request a data
// sub-buffer located from its parameter entry. Statuses come back whatever
// the dispatch gave; ids and wrapped keys only after a successful one.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_zor_batch.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 52, kEntry = 104, kPara = sizeof(zor_kdf_para), kBlob = sizeof(zor_key_cipher);
constexpr uint32_t kAlign = ZOR_BATCH_ALIGN, kMinFwSm3 = 2374;
constexpr const char *kExec = "_zor_kdf_execute_batch";
constexpr HeadPair kPairs[] = {
    {16, kAlign, "\t&req_location : 0x%p, req_location : 0x%lx, req_len     : 0x%x\n"},
    {28, kAlign, "\t&kdf_para_location: 0x%p, kdf_para_location: 0x%lx, kdf_para_len: 0x%x\n"},
    {40, kAlign, "\t&key_data_location: 0x%p, key_data_location: 0x%lx, key_data_len: 0x%x\n"},
};

// The request's data and its length, by kdf_mode (mode 1 at 104 and 112).
const uint8_t *Data(const zor_kdf_req &q) { return q.kdf_mode == ZOR_KDF_MODE_SM3 ? q.kdf.m1.src_data : q.kdf.m0.src_data; }
uint32_t Len(const zor_kdf_req &q) { return q.kdf_mode == ZOR_KDF_MODE_SM3 ? q.kdf.m1.src_len : q.kdf.m0.src_len; }
// DataAt: the location field of the data inside a parameter entry.
uint32_t DataAt(const zor_kdf_req &q) { return q.kdf_mode == ZOR_KDF_MODE_SM3 ? 40 : 44; }

// Running sum of the offset-mode estimate, as the CMAC batch keeps it.
struct Plan {
  const void *base = nullptr;
  bool offset = false;
  uint32_t k = 0;
  uint64_t data = 0;  // sum of 32 + data length over the first k requests
};

uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto *pl = static_cast<Plan *>(ctx);
  if (pl->base != reqs || pl->k > k) *pl = Plan{reqs, cmd_is_offset_mode() != 0, 0, 0};
  if (!pl->offset) return kHead;
  const auto *r = static_cast<const zor_kdf_req *>(reqs);
  for (; pl->k < k; ++pl->k) pl->data += uint64_t{kAlign} + Len(r[pl->k]);
  return kHead + 3 * kAlign + uint64_t{kEntry + kPara + kBlob} * k + pl->data;
}

// Request: the checks and entries of request i; 0 or its refusal.
int Request(ZorCmd &c, const zor_kdf_req &q, uint32_t i, uint32_t fw, uint8_t *e, uint8_t *para) {
  if (!(q.flags & ZOR_KEYGEN_KEEP) && q.enc_key == nullptr) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] enc key is null pointer\n", i);
    return -2;
  }
  Put32(e, 0);
  Put32(e + 4, q.flags);
  Put32(e + 8, q.kdf_mode);
  Put32(e + 12, q.kek_id);
  memcpy(e + 16, &q.kek_auth, sizeof q.kek_auth);
  Put32(e + 52, q.wrap_param == 0 ? ZOR_PADDING_NONE : q.wrap_param);
  Put32(e + 56, q.alg_id);
  Put32(e + 60, q.key_bits);
  Put32(e + 64, q.new_key_id);
  memcpy(e + 68, &q.new_key_auth, sizeof q.new_key_auth);
  if (q.kdf_mode == ZOR_KDF_MODE_SM3 && fw < kMinFwSm3) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "fw_version[%u] does not support to kdf by sm3\n", fw);
    return -1;
  }
  if (q.kdf_mode != ZOR_KDF_MODE_WORD && q.kdf_mode != ZOR_KDF_MODE_SM3) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "kdf_mode: %u is invalid\n", q.kdf_mode);
    return -49;
  }
  if (Data(q) == nullptr) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] src data is null pointer\n", i);
    return -2;
  }
  if (Len(q) == 0) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] src len is zero\n", i);
    return -13;
  }
  // The parameter entry is the request's 56 parameter bytes with the data
  // pointer replaced by the location of its copy (the length stays).
  memcpy(para, &q.kdf, kPara);
  if (q.kdf_mode == ZOR_KDF_MODE_SM3) memset(para + 52, 0, 4);
  uint8_t *d = c.Sub(Len(q), kAlign, "src data malloc failed");
  if (d == nullptr) return -10;
  qlx_dma_memcpy(d, Data(q), Len(q));
  Put64(para + DataAt(q), c.Loc(d));
  return 0;
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<zor_kdf_req *>(reqs);
  const uint32_t fw = get_psp_fw_version();
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, ZOR_SUB_KDF_BATCH, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 12, k);
  uint8_t *area = c.Sub(uint64_t{kEntry} * k, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  uint8_t *paras = c.Sub(uint64_t{kPara} * k, kAlign, "x2p para failed");
  if (paras == nullptr) return -10;
  uint8_t *keys = c.Sub(uint64_t{kBlob} * k, kAlign, "key data malloc failed");
  if (keys == nullptr) return -10;
  PutLoc(b + 16, c.Loc(area), kEntry * k);
  PutLoc(b + 28, c.Loc(paras), kPara * k);
  PutLoc(b + 40, c.Loc(keys), kBlob * k);
  for (uint32_t i = 0; i < k; ++i)
    if ((rc = Request(c, r[i], i, fw, area + size_t{kEntry} * i, paras + size_t{kPara} * i)) != 0) return rc;
  const uint64_t ppa = Get64(b + 28);
  rc = Send(c, kPairs, 3, true, k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) e = m.MapFill(ppa, kPara * k, kPara * i + DataAt(r[i]), Len(r[i]), kAlign);
    return e;
  });
  for (uint32_t i = 0; c.sent() && i < k; ++i) r[i].status = static_cast<int32_t>(Get32(area + size_t{kEntry} * i));
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    if (r[i].status != 0) continue;
    if (r[i].flags & ZOR_KEYGEN_KEEP)
      r[i].new_key_id = Get32(area + size_t{kEntry} * i + 64);
    else
      qlx_dma_memcpy(r[i].enc_key, keys + size_t{kBlob} * i, kBlob);
  }
  return 0;
}

constexpr ZorBatchFamily kKdf{"kdf", kHead, sizeof(zor_kdf_req), Estimate, Execute};

}  // namespace

extern "C" int zor_kdf_batch(zor_kdf_req *reqs, uint32_t num) {
  Plan plan;
  return zor_batch_run(kKdf, __func__, reqs, num, &plan);
}
