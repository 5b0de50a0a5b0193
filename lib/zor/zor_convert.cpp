// zor_convert.cpp - key encryption conversion (0x1128): the firmware
// decrypts each request's data under its from-side key and encrypts the
// plaintext under its to-side key. The batch is sliced by the frame's
// splitter; each command carries two arrays of 88-byte records (from-side,
// to-side) and one data sub-buffer per side and request.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/zor_convert.h"
#include "psp/psp_lock.h"
#include "qlx_zor_keys.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kMinFw = 2374, kHead = 40, kRec = 88, kAlign = ZOR_BATCH_ALIGN;
constexpr const char *kExec = "_zor_key_encrypt_convert_execute_batch";
constexpr HeadPair kPairs[] = {
    {16, kAlign, "\t&from_location: 0x%p, from_location: 0x%lx, from_length: 0x%x\n"},
    {28, kAlign, "\t&to_location  : 0x%p, to_location  : 0x%lx, to_length  : 0x%x\n"},
};

// Offsets of a firmware record.
enum : uint32_t { kRStatus = 0, kROpt = 4, kRKey = 8, kRAuth = 12, kRPad = 48, kRMode = 52, kRIv = 56,
                  kRIvLen = 72, kRLoc = 76, kRLen = 84 };

// Running sum of the offset-mode estimate: the splitter asks for the whole
// rest first and, when that does not fit, for k = 1, 2, ... over one slice
// start, so each step adds one request (linear planning); any other
// question is summed afresh. The command mode is read once per slice
// start.
struct Plan {
  const void *base = nullptr;
  bool offset = false;
  uint32_t k = 0;
  uint64_t data = 0;  // sum of from + to + 64 over the first k requests
};

uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto *pl = static_cast<Plan *>(ctx);
  if (pl->base != reqs || pl->k > k) *pl = Plan{reqs, cmd_is_offset_mode() != 0, 0, 0};
  if (!pl->offset) return kHead;
  const auto *r = static_cast<const zor_key_convert_req *>(reqs);
  for (; pl->k < k; ++pl->k)
    pl->data += uint64_t{r[pl->k].from.data_len} + r[pl->k].to.data_len + 2 * kAlign;
  return kHead + uint64_t{2 * kRec} * k + 2 * kAlign + pl->data;
}

// Side: fills every byte of one record (checks first) and takes its data
// sub-buffer: the caller's input (from-side) or output buffer (to-side)
// copied into it unchanged (the firmware is handed the output buffer as
// the caller left it).
int Side(ZorCmd &c, uint8_t *rec, const zor_encrypted_blob_info &s, uint32_t i, const char *name,
         uint8_t **sub) {
  const uint8_t type = static_cast<uint8_t>(s.key >> 24);
  if (type != ZOR_KT_KEK && type != ZOR_KT_APP_SM4) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u].%s.key: 0x%x is invalid\n", i, name, s.key);
    return -14;
  }
  if ((s.crypt_mode & 1u) == 0) {
    if (s.iv == nullptr) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] %s iv is null pointer\n", i, name);
      return -2;
    }
    qlx_dma_memcpy(rec + kRIv, s.iv, 16);
    Put32(rec + kRIvLen, 16);
  } else {
    memset(rec + kRIv, 0, kRLoc - kRIv);  // no IV: IV and its length stay 0
  }
  Put32(rec + kRStatus, 0);
  Put32(rec + kROpt, s.flags);
  Put32(rec + kRKey, s.key);
  memcpy(rec + kRAuth, &s.auth, sizeof s.auth);
  Put32(rec + kRPad, s.padding);
  Put32(rec + kRMode, s.crypt_mode);
  Put32(rec + kRLen, s.data_len);
  uint8_t *d = c.Sub(s.data_len, kAlign);
  if (d == nullptr) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "%s_data_ptr[%u] malloc failed\n", name, i);
    return -10;
  }
  qlx_dma_memcpy(d, s.data, s.data_len);
  Put64(rec + kRLoc, c.Loc(d));
  *sub = d;
  return 0;
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *) {
  const uint32_t fw = get_psp_fw_version();
  if (fw < kMinFw) {
    ZOR_LOG(kExec, QLX_LOG_ERR, "fw_version[%u] does not support to key_encrypt_convert\n", fw);
    return -1;
  }
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<zor_key_convert_req *>(reqs);
  uint8_t *out[MAX_BATCH_NUMS];
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, ZOR_SUB_KEY_ENCRYPT_CONVERT_BATCH, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  const uint32_t alen = kRec * k;
  Put32(b + 12, k);
  uint8_t *from = c.Sub(alen, kAlign, "x2p_from_re malloc failed");
  if (from == nullptr) return -10;
  uint8_t *to = c.Sub(alen, kAlign, "x2p_to_re malloc failed");
  if (to == nullptr) return -10;
  PutLoc(b + 16, c.Loc(from), alen);
  PutLoc(b + 28, c.Loc(to), alen);
  for (uint32_t i = 0; i < k; ++i) {
    const zor_key_convert_req &q = r[i];
    const char *miss = q.from.data == nullptr ? "from enc_data is null pointer"
                       : q.from.data_len == 0 ? "from enc_data_len is zero"
                       : q.to.data == nullptr ? "to enc_data is null pointer"
                       : q.to.data_len == 0   ? "to enc_data_len is zero"
                                              : nullptr;
    if (miss != nullptr) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] %s\n", i, miss);
      return strstr(miss, "null") != nullptr ? -2 : -13;
    }
    uint8_t *in = nullptr;
    rc = Side(c, from + kRec * i, q.from, i, "from", &in);
    if (rc == 0) rc = Side(c, to + kRec * i, q.to, i, "to", &out[i]);
    if (rc != 0) return rc;
  }
  // The guest's map: both record arrays, then every request's two data
  // sub-buffers inside them.
  const uint64_t fpa = Get64(b + 16), tpa = Get64(b + 28);
  rc = Send(c, kPairs, 2, false, 2 * k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) {
      e = m.MapFill(fpa, alen, kRLoc + kRec * i, r[i].from.data_len, kAlign);
      if (e == 0) e = m.MapFill(tpa, alen, kRLoc + kRec * i, r[i].to.data_len, kAlign);
    }
    return e;
  });
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *fr = from + kRec * i, *tr = to + kRec * i;
    int32_t s = static_cast<int32_t>(Get32(fr + kRStatus));
    if (s == 0) s = static_cast<int32_t>(Get32(tr + kRStatus));
    const uint32_t n = Get32(tr + kRLen);
    // The firmware's length is bounded by the capacity this request gave:
    // more than that would overrun the caller's buffer.
    if (s == 0 && n > r[i].to.data_len) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "reqs[%u] output length %u is beyond its capacity %u\n", i, n,
              r[i].to.data_len);
      s = ZOR_ERR_BEYOND_BOUNDARY;
    }
    r[i].status = s;
    if (s == 0) {
      r[i].to.data_len = n;
      qlx_dma_memcpy(r[i].to.data, out[i], n);
    }
  }
  return 0;
}

constexpr ZorBatchFamily kConvert{"key_encrypt_convert", kHead, sizeof(zor_key_convert_req), Estimate, Execute};

}  // namespace

uint32_t qlx::zor::ConvertPlan(zor_batch_param *p, const zor_key_convert_req *reqs, uint32_t num) {
  Plan plan;
  return zor_batch_max_executable(kConvert, p, reqs, num, &plan);
}

extern "C" int zor_key_encrypt_convert_batch(zor_key_convert_req *reqs, uint32_t num) {
  Plan plan;
  return zor_batch_run(kConvert, __func__, reqs, num, &plan);
}
