// sha2_front.cpp - the SHA-2 front end: each call goes to the co-processor
// SHA-2 driver unchanged (see include/qlx_single.h and front_call.h).
#include "ccp/alg/sha2/sha2_ccp.h"
#include "frontend/single/front_call.h"
#include "qlx_single.h"

namespace {
using qlx::front::Call;
using qlx::front::Member;

constexpr Member kInit{"qlx_sha2_digest_init", "Invalid sha2_ctx", "CCP sha2 digest init failed", false};
// The flag true adds the driver's result to the failure line, as for final and dupctx; init and
// cleanup log a fixed sentence instead.
constexpr Member kUpdate{"qlx_sha2_digest_update", "Invalid parameters", "qlx_ccp_sha2_digest_update failed with",
                         true};
constexpr Member kFinal{"qlx_sha2_digest_final", "Invalid parameters", "qlx_ccp_sha2_digest_final failed with",
                        true};
constexpr Member kDup{"qlx_sha2_digest_dupctx", "Invalid parameters", "qlx_ccp_sha2_digest_dupctx failed with",
                      true};
constexpr Member kCleanup{"qlx_sha2_digest_cleanup", "Invalid sha2_ctx", "CCP sha2 digest cleanup failed", false};
}  // namespace

// Only the context pointer is checked. The type goes to the driver as it is, so an unsuitable
// value is not refused here.
extern "C" int qlx_sha2_digest_init(QLX_SHA2_DIGEST_CTX *ctx, ccp_sha2_type type) {
  return Call(kInit, ctx != nullptr, [&] { return qlx_ccp_sha2_digest_init(ctx, type); });
}

// The pointer is required even when len is 0: a null data with length 0 returns -22 and never
// reaches the driver.
extern "C" int qlx_sha2_digest_update(QLX_SHA2_DIGEST_CTX *ctx, const uint8_t *data, size_t len) {
  // A length of 0 is the driver's to judge.
  return Call(kUpdate, ctx && data, [&] { return qlx_ccp_sha2_digest_update(ctx, data, len); });
}

extern "C" int qlx_sha2_digest_final(QLX_SHA2_DIGEST_CTX *ctx, uint8_t *md) {
  return Call(kFinal, ctx && md, [&] { return qlx_ccp_sha2_digest_final(ctx, md); });
}

// The destination comes first, as in memcpy. Both contexts must be non-null, and nothing here
// checks whether they are the same one.
extern "C" int qlx_sha2_digest_dupctx(QLX_SHA2_DIGEST_CTX *dst, const QLX_SHA2_DIGEST_CTX *src) {
  return Call(kDup, dst && src, [&] { return qlx_ccp_sha2_digest_dupctx(dst, src); });
}

extern "C" int qlx_sha2_digest_cleanup(QLX_SHA2_DIGEST_CTX *ctx) {
  return Call(kCleanup, ctx != nullptr, [&] { return qlx_ccp_sha2_digest_cleanup(ctx); });
}
