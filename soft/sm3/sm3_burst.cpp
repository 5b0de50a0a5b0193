// SM3 and SM3-HMAC bursts: many independent requests in one call. The
// requests are ordered by length (longest first, equal lengths in the
// caller's order) through an index array, walked in groups of 16 lanes
// (8 without AVX-512F), and hashed at levels of 16, 8 and 4 lanes over the
// bytes the lanes of a level share; what remains is finished one lane at
// a time by the process's selected row. Each lane works on a copy of its
// context's state, so contexts are reusable starting points.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "soft/sm3/sm3_internal.h"

namespace {

using namespace qlx::sm3;

constexpr int kEinval = -22;
constexpr int kEnomem = -12;
constexpr uint32_t kMaxCount = 65535;     // request positions are 16-bit
constexpr uint32_t kStackIndex = 512;     // index entries kept on the stack

// The two families: the state record, the multi-lane operations and the
// selected single-lane row.
struct PlainFamily {
  using State = sm3_ctx_t;
  static int UpdateOps(State **s, const uint8_t **d, size_t n, uint16_t k) {
    return qlx_avx_sm3_update_ops(s, d, n, k);
  }
  static int FinalOps(State **s, uint8_t **md, uint16_t k) { return qlx_avx_sm3_final_ops(s, md, k); }
  static int Update(State *s, const uint8_t *d, size_t n) { return PlainSelection().update(s, d, n); }
  static int Final(State *s, uint8_t *md) { return PlainSelection().final(s, md); }
};

struct HmacFamily {
  using State = sm3_hmac_ctx_t;
  static int UpdateOps(State **s, const uint8_t **d, size_t n, uint16_t k) {
    return qlx_avx_sm3_hmac_update_ops(s, d, n, k);
  }
  static int FinalOps(State **s, uint8_t **md, uint16_t k) { return qlx_avx_sm3_hmac_final_ops(s, md, k); }
  static int Update(State *s, const uint8_t *d, size_t n) { return HmacSelection().update(s, d, n); }
  static int Final(State *s, uint8_t *md) { return HmacSelection().final(s, md); }
};

// One group's scratch: lane state copies and the four parallel arrays.
template <class F>
struct Group {
  using State = typename F::State;
  State copy[16];
  State *state[16];
  const uint8_t *data[16];
  uint8_t *md[16];
  uint32_t rem[16];

  ~Group() { OPENSSL_cleanse(copy, sizeof copy); }  // HMAC copies hold key blocks

  // One level over lanes [first, first + k): hashes the bytes all of them
  // share. 1 when the lanes are finished, 0 when lanes remain, or a failure.
  int Step(uint16_t first, uint16_t k, int *rc) {
    const uint32_t n = rem[first + k - 1];
    if (n == 0) return 0;
    *rc = F::UpdateOps(state + first, data + first, n, k);
    if (*rc != 0) return 0;
    if (n == rem[first]) {
      *rc = F::FinalOps(state + first, md + first, k);
      return *rc == 0 ? 1 : 0;
    }
    for (uint16_t i = first; i < first + k; ++i) {
      rem[i] -= n;
      data[i] += n;
    }
    return 0;
  }

  int Run(uint16_t lanes) {
    int rc = 0;
    if (lanes == 16 && (Step(0, 16, &rc) || rc != 0)) return rc;
    for (uint16_t s = 0; s < lanes; s += 8) {
      const uint16_t m = std::min<uint16_t>(8, static_cast<uint16_t>(lanes - s));
      if (m == 8 && (Step(s, 8, &rc) || rc != 0)) {
        if (rc != 0) return rc;
        continue;
      }
      for (uint16_t q = s; q < s + m; q += 4) {
        const uint16_t k = std::min<uint16_t>(4, static_cast<uint16_t>(s + m - q));
        if (k == 4 && (Step(q, 4, &rc) || rc != 0)) {
          if (rc != 0) return rc;
          continue;
        }
        for (uint16_t i = q; i < q + k; ++i) {
          if ((rc = F::Update(state[i], data[i], rem[i])) != 0) return rc;
          if ((rc = F::Final(state[i], md[i])) != 0) return rc;
        }
      }
    }
    return 0;
  }
};

template <class F>
int Burst(sm3_burst_req *reqs, uint32_t count) {
  const uint16_t width = CpuHasAvx512f() ? 16 : 8;
  if (reqs == nullptr || count == 0 || count > kMaxCount) return kEinval;
  uint16_t stack_index[kStackIndex];
  uint16_t *index = stack_index;
  if (count > kStackIndex) {
    index = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * count));
    if (index == nullptr) return kEnomem;
  }
  for (uint32_t i = 0; i < count; ++i) index[i] = static_cast<uint16_t>(i);
  if (count > 1) {
    // Longest first; equal lengths keep the caller's order (a total order,
    // so the unstable sort gives the stable result without a buffer).
    std::sort(index, index + count, [reqs](uint16_t a, uint16_t b) {
      return reqs[a].len != reqs[b].len ? reqs[a].len > reqs[b].len : a < b;
    });
  }
  int rc = 0;
  for (uint32_t g = 0; g < count && rc == 0; g += width) {
    const auto lanes = static_cast<uint16_t>(std::min<uint32_t>(width, count - g));
    Group<F> grp;
    for (uint16_t i = 0; i < lanes; ++i) {
      const sm3_burst_req &r = reqs[index[g + i]];
      if (r.ctx == nullptr || r.ctx->sw_ctx == nullptr) {
        rc = kEinval;
        break;
      }
      std::memcpy(&grp.copy[i], r.ctx->sw_ctx, sizeof grp.copy[i]);
      grp.state[i] = &grp.copy[i];
      grp.data[i] = r.data;
      grp.md[i] = r.md;
      grp.rem[i] = r.len;
    }
    if (rc == 0) rc = grp.Run(lanes);
  }
  if (index != stack_index) std::free(index);
  return rc;
}

}  // namespace

extern "C" {

QLX_EXPORT int qlx_sw_sm3_digest_burst(sm3_burst_req *reqs, uint32_t count) {
  return Burst<PlainFamily>(reqs, count);
}

QLX_EXPORT int qlx_sw_sm3_hmac_digest_burst(sm3_burst_req *reqs, uint32_t count) {
  return Burst<HmacFamily>(reqs, count);
}

}  // extern "C"
