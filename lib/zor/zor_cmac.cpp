// zor_cmac.cpp - the CMAC batch (0x110F), sliced by the frame's splitter:
// a 28-byte head, one 88-byte entry per request in the request area, and
// per request a data sub-buffer and a 16-byte MAC sub-buffer. Statuses
// come back whatever the dispatch gave; MACs only after a successful one.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_zor_batch.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 28, kEntry = 88, kAlign = ZOR_BATCH_ALIGN, kMac = 16;
constexpr const char *kExec = "_zor_cmac_execute_batch";
constexpr HeadPair kReqPair{16, kAlign, "\t&req_location  : 0x%p, req_location  : 0x%lx, req_len   : 0x%x\n"};

// Running sum of the offset-mode estimate (linear over one slice start,
// as the splitter asks k = 1, 2, ...); legacy mode: the head alone.
struct Plan {
  const void *base = nullptr;
  bool offset = false;
  uint32_t k = 0;
  uint64_t data = 0;  // sum of src_len + 32 over the first k requests
};

uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto *pl = static_cast<Plan *>(ctx);
  if (pl->base != reqs || pl->k > k) *pl = Plan{reqs, cmd_is_offset_mode() != 0, 0, 0};
  if (!pl->offset) return kHead;
  const auto *r = static_cast<const zor_cmac_req *>(reqs);
  for (; pl->k < k; ++pl->k) pl->data += uint64_t{r[pl->k].src_len} + kAlign;
  return kHead + uint64_t{kEntry} * k + kAlign + pl->data + uint64_t{kMac + kAlign} * k;
}

// Check: the request's pointers and lengths; 0, -2 or -13 (logged).
int Check(const zor_cmac_req &q, uint32_t i) {
  const char *miss = q.iv == nullptr         ? "iv is null pointer"
                     : q.src_data == nullptr ? "src data is null pointer"
                     : q.src_len == 0        ? "src len is zero"
                     : q.mac == nullptr      ? "mac is null pointer"
                     : q.mac_len == 0        ? "mac len is zero"
                                             : nullptr;
  if (miss == nullptr) return 0;
  ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] %s\n", i, miss);
  return strstr(miss, "null") != nullptr ? -2 : -13;
}

// Deliver: each status 0 request's MAC into its buffer. A MAC the firmware
// reports above 16 bytes (more than its sub-buffer holds) is status 60; one
// longer than the caller's room is status -5, and the call's result.
int Deliver(zor_cmac_req *r, uint32_t k, const uint8_t *area, uint8_t *const *macs) {
  int rc = 0;
  for (uint32_t i = 0; i < k; ++i) {
    if (r[i].status != 0) continue;
    const uint32_t n = Get32(area + size_t{kEntry} * i + 68);
    if (n > kMac) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] mac length %u is beyond its buffer\n", i, n);
      r[i].status = ZOR_ERR_BEYOND_BOUNDARY;
    } else if (n > r[i].mac_len) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] mac len is too small\n", i);
      r[i].status = -5;
      rc = -5;
    } else {
      qlx_dma_memcpy(r[i].mac, macs[i], n);
      r[i].mac_len = n;
    }
  }
  return rc;
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<zor_cmac_req *>(reqs);
  uint8_t *macs[MAX_BATCH_NUMS];
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, ZOR_SUB_CMAC_BATCH, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  const uint32_t alen = kEntry * k;
  Put32(b + 12, k);
  uint8_t *area = c.Sub(alen, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  for (uint32_t i = 0; i < k; ++i) {
    const zor_cmac_req &q = r[i];
    if ((rc = Check(q, i)) != 0) return rc;
    uint8_t *e = area + size_t{kEntry} * i;
    Put32(e, 0);
    Put32(e + 4, q.key);
    Put32(e + 8, q.alg_id);
    memcpy(e + 12, &q.auth, sizeof q.auth);
    memcpy(e + 72, q.iv, 16);
    uint8_t *d = c.Sub(q.src_len, kAlign, "src data malloc failed");
    if (d == nullptr) return -10;
    qlx_dma_memcpy(d, q.src_data, q.src_len);
    PutLoc(e + 48, c.Loc(d), q.src_len);
    macs[i] = c.Sub(kMac, kAlign, "mac data malloc failed");
    if (macs[i] == nullptr) return -10;
    PutLoc(e + 60, c.Loc(macs[i]), kMac);
  }
  PutLoc(b + 16, c.Loc(area), alen);
  const uint64_t apa = Get64(b + 16);
  rc = Send(c, &kReqPair, 1, true, 2 * k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) {
      e = m.MapFill(apa, alen, kEntry * i + 48, r[i].src_len, kAlign);
      if (e == 0) e = m.MapFill(apa, alen, kEntry * i + 60, kMac, kAlign);
    }
    return e;
  });
  for (uint32_t i = 0; c.sent() && i < k; ++i) r[i].status = static_cast<int32_t>(Get32(area + size_t{kEntry} * i));
  if (rc != 0) return rc;
  return Deliver(r, k, area, macs);
}

constexpr ZorBatchFamily kCmac{"cmac", kHead, sizeof(zor_cmac_req), Estimate, Execute};

}  // namespace

extern "C" int zor_cmac_batch(zor_cmac_req *reqs, uint32_t num) {
  Plan plan;
  return zor_batch_run(kCmac, __func__, reqs, num, &plan);
}
