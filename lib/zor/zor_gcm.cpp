// zor_gcm.cpp - the one-shot GCM batch (0x111A): a 40-byte head (the
// request area and the descriptor area), one 84-byte entry per request,
// per request an IV block and a data block (AAD, input, 16 bytes of tag
// room; the firmware writes the output over the input and the tag behind
// it), and, when every request of the slice qualifies, two descriptors per
// request (IV in, GCM). Decryption tags are compared here, in constant
// time; a mismatch wipes that request's output in the block and gives it
// status -63, the other requests are delivered and the slice returns -63.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/zor_gcm.h"

using namespace qlx::zor;
using namespace qlx::zor::gcm;

namespace {

constexpr uint32_t kHead = 40, kEntry = 84, kSub = 0x111A;
constexpr const char *kExec = "_zor_gcm_crypt_execute_batch";

struct OneShot {
  using R = zor_gcm_crypt_req;
  static constexpr uint32_t kHead = ::kHead, kEntry = ::kEntry, kDescs = 2, kCtxArea = 0;
  static uint64_t Data(const R &q) {
    return uint64_t{q.iv_len} + kAlign + q.aad_len + q.src_len + kTagRoom + kAlign;
  }
  static bool Own(const R &q) { return q.src_len >= 1 && q.aad_len <= 127; }
};

// Check: the request's pointers and lengths; 0, -2, -5 or -13 (logged).
int Check(const zor_gcm_crypt_req &q, uint32_t i) {
  const char *what = nullptr;
  int rc = -2;
  if (q.src_len > 0 && q.src_data == nullptr) what = "src data is null pointer";
  else if (q.tag == nullptr) what = "tag is null pointer";
  else if (q.iv == nullptr) what = "iv is null pointer";
  else if (q.iv_len != ZOR_GCM_IV_LEN) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] iv len only support %d byte now\n", i, ZOR_GCM_IV_LEN);
    return -13;
  } else if (q.src_len > q.dest_len) what = "dest len is too small", rc = -5;
  else if (q.dest_len > 0 && q.dest_data == nullptr) what = "dest data is null pointer";
  else if (q.aad_len > 0 && q.aad == nullptr) what = "aad is null pointer";
  else if (!TagLenOk(q.tag_len)) what = "tag len is invalid", rc = -13;
  if (what == nullptr) return 0;
  ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] %s\n", i, what);
  return rc;
}

// Stage: entry |e| and the IV and data blocks of request |i|.
int Stage(ZorCmd &c, const zor_gcm_crypt_req &q, uint32_t i, uint8_t *e, uint8_t **data) {
  Put32(e, 0xFFFFFFFFu);
  Put32(e + 4, q.flags);
  Put32(e + 8, q.key);
  memcpy(e + 12, &q.auth, sizeof q.auth);
  uint8_t *iv = c.Sub(q.iv_len, kAlign);
  if (iv == nullptr) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] iv data malloc failed\n", i);
    return -10;
  }
  memcpy(iv, q.iv, q.iv_len);
  PutLoc(e + 48, c.Loc(iv), q.iv_len);
  uint8_t *d = c.Sub(uint64_t{q.aad_len} + q.src_len + kTagRoom, kAlign);
  if (d == nullptr) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] src data malloc failed\n", i);
    return -10;
  }
  if (q.aad_len > 0) qlx_dma_memcpy(d, q.aad, q.aad_len);
  if (q.src_len > 0) qlx_dma_memcpy(d + q.aad_len, q.src_data, q.src_len);
  PutLoc(e + 60, c.Loc(d), q.aad_len);
  Put64(e + 72, 0);
  Put32(e + 80, q.src_len);
  *data = d;
  return 0;
}

// Deliver: statuses, outputs and tags of the slice; -63 after a mismatch.
int Deliver(zor_gcm_crypt_req *r, uint32_t k, const uint8_t *area, uint8_t *const *data) {
  int rc = 0;
  for (uint32_t i = 0; i < k; ++i) {
    zor_gcm_crypt_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(area + size_t{kEntry} * i));
    if (q.status != 0) continue;
    uint8_t *out = data[i] + q.aad_len, *tag = out + q.src_len;
    if ((q.flags & ZOR_GCM_DECRYPT) != 0) {
      if (!Same(q.tag, tag, q.tag_len)) {
        Wipe(out, q.src_len);
        ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] tag check failed\n", i);
        q.dest_len = 0;  // nothing delivered
        q.status = -ZOR_ERR_GCM_TAG;
        rc = -ZOR_ERR_GCM_TAG;
        continue;
      }
      q.dest_len = q.src_len;
      if (q.src_len > 0) qlx_dma_memcpy(q.dest_data, out, q.src_len);
    } else {
      q.dest_len = q.src_len;
      if (q.src_len > 0) qlx_dma_memcpy(q.dest_data, out, q.src_len);
      memcpy(q.tag, tag, q.tag_len);
    }
  }
  return rc;
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *ctx) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<zor_gcm_crypt_req *>(reqs);
  const bool chain = ChainOn<OneShot>(*static_cast<Plan *>(ctx), r, k);
  uint8_t *data[MAX_BATCH_NUMS];
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, kSub, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  const uint32_t alen = kEntry * k;
  Put32(b + 12, k);
  uint8_t *area = c.Sub(alen, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  for (uint32_t i = 0; i < k; ++i) {
    if ((rc = Check(r[i], i)) != 0) return rc;
    if ((rc = Stage(c, r[i], i, area + size_t{kEntry} * i, &data[i])) != 0) return rc;
  }
  PutLoc(b + 16, c.Loc(area), alen);
  const uint32_t d = chain ? 2 * k : 0, a = d != 0 ? ChainAlign(d) : 0;
  if (d != 0) {
    auto *descs = reinterpret_cast<ccp_desc *>(c.Sub(uint64_t{d} * 32, a, "cmd desc malloc failed"));
    if (descs == nullptr) return -10;
    PutLoc(b + 28, c.Loc(descs), d * 32);
    for (uint32_t i = 0; i < k; ++i) {
      IvIn(&descs[2 * i], r[i].iv_len);
      // Lengths are bounded by now: their blocks were taken.
      GcmDesc(&descs[2 * i + 1], Classify(r[i].key), 1, 1, Encrypt(r[i].flags), r[i].aad_len,
              static_cast<uint32_t>(uint64_t{r[i].aad_len} + r[i].src_len));
    }
  }
  const HeadPair pairs[2] = {
      {16, kAlign, "\t&req_location : 0x%p, req_location : 0x%lx, req_len     : 0x%x\n"},
      {28, a, "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"}};
  const uint64_t apa = Get64(b + 16);
  rc = Send(c, pairs, d != 0 ? 2 : 1, true, 2 * k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) {
      e = m.MapFill(apa, alen, kEntry * i + 48, r[i].iv_len, kAlign);
      const uint64_t block = uint64_t{r[i].aad_len} + r[i].src_len + kTagRoom;
      if (e == 0) e = m.MapFill(apa, alen, kEntry * i + 60, static_cast<uint32_t>(block), kAlign);
    }
    return e;
  });
  if (!c.sent()) return rc;  // statuses come back only from a dispatched command
  const int tag_rc = Deliver(r, k, area, data);
  return rc != 0 ? rc : tag_rc;
}

constexpr ZorBatchFamily kGcm{"gcm_crypt", kHead, sizeof(zor_gcm_crypt_req), Estimate<OneShot>, Execute};

}  // namespace

extern "C" int zor_gcm_crypt_batch(zor_gcm_crypt_req *reqs, uint32_t num) {
  return Run(kGcm, __func__, reqs, num, offsetof(zor_gcm_crypt_req, key), nullptr, nullptr);
}
