// sm4_burst.cpp - qlx_sw_sm4_cipher_burst: a burst of SM4 requests on
// contexts set up by qlx_sw_sm4_cipher_init, sorted longest first and
// spread over the multi-key functions in lane groups of 32, 16, 8 and 4,
// with what is left of each request finished by the single-stream mode.
//
// Requests the multi-key functions cannot serve exactly run singly through
// their single-stream function first: XTS (no multi-key form; each request
// is one data unit) and streams with a pending partial block (rem != 0),
// whose position must be honoured. All requests are checked before any is
// processed. The request array is never reordered; a compact index array
// is sorted instead (on the stack up to kStackIdx entries, else the heap).
#include <algorithm>
#include <stdlib.h>

#include "soft/sm4/internal.h"

using namespace qlx::sm4;

namespace {

constexpr uint32_t kMaxCount = 65535;
constexpr uint32_t kStackIdx = 256;

struct Lane {
  sm4_key_t *key;
  uint8_t *out;
  const uint8_t *in;
  uint8_t *iv;
  uint32_t len;
};

inline sm4_key_t *key_of(const sm4_burst_req &r) { return static_cast<sm4_key_t *>(r.ctx->sw_ctx); }

// One request through its single-stream function, chosen as the front
// end chooses (instructions unless a long parallel request and AVX-512).
int single(const sm4_burst_req &r, bool cis) {
  sm4_key_t *k = key_of(r);
  const sm4_op_funs_t &row = k->op_funs[0];
  bool vec = !cis || (row.avx512_parallel && r.len >= 512 && cpu_has_avx512f());
  return (vec ? row.avx : row.cis)(k, r.out, r.in, r.iv, static_cast<uint32_t>(r.len));
}

// Stable by index without std::stable_sort, whose scratch buffer would tie
// avx_sm4_mod.o to the C++ run-time library.
void sort_longest_first(uint32_t *idx, uint32_t n, const sm4_burst_req *reqs) {
  if (n > 1)
    std::sort(idx, idx + n, [reqs](uint32_t a, uint32_t b) {
      return reqs[a].len != reqs[b].len ? reqs[a].len > reqs[b].len : a < b;
    });
}

// Serves a run of lanes (sorted longest first) at |width| and narrower.
int serve(Lane *l, uint32_t m, uint32_t width, sm4_ops_fn ops, sm4_mode_fn avx) {
  if (m == 0) return 0;
  if (width == 1) {
    for (uint32_t j = 0; j < m; ++j) {
      if (l[j].len == 0) continue;
      int r = avx(l[j].key, l[j].out, l[j].in, l[j].iv, l[j].len);
      if (r != 0) return r;
    }
    return 0;
  }
  const uint32_t next = width == 32 ? 16 : width == 16 ? 8 : width == 8 ? 4 : 1;
  bool here = width >= 16 ? m == width : width == 8 ? m >= 5 : m >= 2;
  if (!here || m > width) {
    // Cut into runs of the narrower width (runs of |width| when m is larger).
    uint32_t step = m > width ? width : next;
    uint32_t w = m > width ? width : next;
    for (uint32_t s = 0; s < m; s += step) {
      int r = serve(l + s, std::min(step, m - s), w, ops, avx);
      if (r != 0) return r;
    }
    return 0;
  }
  uint32_t last = l[m - 1].len;
  uint32_t common = last & ~15u;
  bool done = (last % 16 == 0) && last == l[0].len;
  if (common > 0) {
    sm4_key_t *k[32];
    uint8_t *o[32], *iv[32];
    const uint8_t *in[32];
    for (uint32_t j = 0; j < m; ++j) k[j] = l[j].key, o[j] = l[j].out, in[j] = l[j].in, iv[j] = l[j].iv;
    int r = ops(k, o, in, iv, common, static_cast<uint16_t>(m));
    if (r != 0) return r;
  }
  if (done) return 0;
  for (uint32_t j = 0; j < m; ++j) l[j].out += common, l[j].in += common, l[j].len -= common;
  for (uint32_t s = 0; s < m; s += next) {
    int r = serve(l + s, std::min(next, m - s), next, ops, avx);
    if (r != 0) return r;
  }
  return 0;
}

int lane_path(const sm4_burst_req *reqs, uint32_t *idx, uint32_t n) {
  if (n == 0) return 0;
  const uint32_t width = cpu_has_avx512f() ? 32 : 16;
  sort_longest_first(idx, n, reqs);
  Lane lanes[32];
  for (uint32_t g = 0; g < n; g += width) {
    uint32_t m = std::min(width, n - g);
    const sm4_op_funs_t &row0 = key_of(reqs[idx[g]])->op_funs[0];
    for (uint32_t j = 0; j < m; ++j) {
      const sm4_burst_req &r = reqs[idx[g + j]];
      sm4_key_t *k = key_of(r);
      if (k->op_funs[0].avx_ops != row0.avx_ops) return -22;  // modes differ in one group
      lanes[j] = Lane{k, r.out, r.in, r.iv, static_cast<uint32_t>(r.len)};
    }
    int rc = serve(lanes, m, width, row0.avx_ops, row0.avx);
    if (rc != 0) return rc;
  }
  return 0;
}

int cis_path(const sm4_burst_req *reqs, uint32_t *idx, uint32_t n) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const sm4_burst_req &r = reqs[idx[i]];
    if (key_of(r)->op_funs[0].avx512_parallel) {
      int rc = key_of(r)->op_funs[0].cis(key_of(r), r.out, r.in, r.iv, static_cast<uint32_t>(r.len));
      if (rc != 0) return rc;
    } else {
      idx[kept++] = idx[i];
    }
  }
  sort_longest_first(idx, kept, reqs);
  for (uint32_t g = 0; g < kept; g += 3) {
    uint32_t m = std::min(3u, kept - g);
    const sm4_burst_req &first = reqs[idx[g]];
    const sm4_op_funs_t &row0 = key_of(first)->op_funs[0];
    if (m == 1) {
      int rc = row0.cis(key_of(first), first.out, first.in, first.iv, static_cast<uint32_t>(first.len));
      if (rc != 0) return rc;
      continue;
    }
    Lane l[3];
    for (uint32_t j = 0; j < m; ++j) {
      const sm4_burst_req &r = reqs[idx[g + j]];
      if (key_of(r)->op_funs[0].cis_ops != row0.cis_ops || row0.cis_ops == nullptr) return -22;
      l[j] = Lane{key_of(r), r.out, r.in, r.iv, static_cast<uint32_t>(r.len)};
    }
    uint32_t last = l[m - 1].len, common = last & ~15u;
    bool done = (last % 16 == 0) && last == l[0].len;
    if (common > 0) {
      sm4_key_t *k[3];
      uint8_t *o[3], *iv[3];
      const uint8_t *in[3];
      for (uint32_t j = 0; j < m; ++j) k[j] = l[j].key, o[j] = l[j].out, in[j] = l[j].in, iv[j] = l[j].iv;
      int rc = row0.cis_ops(k, o, in, iv, common, static_cast<uint16_t>(m));
      if (rc != 0) return rc;
    }
    if (done) continue;
    for (uint32_t j = 0; j < m; ++j) {
      if (l[j].len == common) continue;
      int rc = row0.cis(l[j].key, l[j].out + common, l[j].in + common, l[j].iv, l[j].len - common);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int run(const sm4_burst_req *reqs, uint32_t count, uint32_t *idx) {
  const bool cis = key_of(reqs[0])->qlx_cis_support == 1;
  // Singles first, in array order; the rest by index.
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const sm4_burst_req &r = reqs[i];
    sm4_key_t *k = key_of(r);
    if (r.len == 0) continue;
    if (k->op_funs[0].avx_ops == nullptr || k->rem != 0) {
      int rc = single(r, cis);
      if (rc != 0) return rc;
    } else {
      idx[n++] = i;
    }
  }
  uint32_t first = 0;
  if (cpu_has_avx512f() && n >= 32) {
    first = n - n % 32;
    int rc = lane_path(reqs, idx, first);
    if (rc != 0 || first == n) return rc;
  }
  return cis ? cis_path(reqs, idx + first, n - first) : lane_path(reqs, idx + first, n - first);
}

}  // namespace

extern "C" int qlx_sw_sm4_cipher_burst(sm4_burst_req *reqs, uint32_t count) {
  if (reqs == nullptr || count == 0 || count > kMaxCount) return -22;
  for (uint32_t i = 0; i < count; ++i) {
    const sm4_burst_req &r = reqs[i];
    // The mode functions take 32-bit lengths: refuse, never truncate.
    if (r.ctx == nullptr || r.ctx->sw_ctx == nullptr || r.len > UINT32_MAX) return -22;
    if (r.len != 0 && (r.out == nullptr || r.in == nullptr)) return -22;
    if (r.iv == nullptr && key_of(r)->alg != QLX_CRYPTO_CIPHER_SM4_ECB) return -22;
  }
  uint32_t stack_idx[kStackIdx];
  uint32_t *idx = stack_idx;
  if (count > kStackIdx) {
    idx = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * count));
    if (idx == nullptr) return -12;
  }
  int rc = run(reqs, count, idx);
  if (idx != stack_idx) free(idx);
  return rc;
}
