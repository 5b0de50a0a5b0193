// aigis_front.cpp - the Aigis front end: each call goes to the software
// Aigis engine (see include/qlx_single.h and front_call.h).
#include "frontend/single/front_call.h"
#include "qlx_single.h"

namespace {
using qlx::front::Call;
using qlx::front::Member;
using qlx::front::Refuse;

// Each row fixes what one public function logs. Call runs the engine lambda only if the pointer
// check holds; otherwise Refuse logs the second string and returns -22, so the lambdas may use the
// checked pointers freely. With the last flag false, the failure line carries no result code.
constexpr Member kInit{"qlx_aigis_akcipher_init", "Invalid aigis context", "Software aigis init failed", false};
// Shares the public name with kInit, so the log names the same function and the text tells which
// argument was wrong. The failure text is empty because this row is passed only to Refuse, which
// doesn't read it.
constexpr Member kInitFlag{"qlx_aigis_akcipher_init", "Invalid input flag parameter for aigis init", "", false};
constexpr Member kInitLevel{"qlx_aigis_akcipher_init", "Invalid input level parameter for aigis init", "", false};
constexpr Member kCleanup{"qlx_aigis_akcipher_cleanup", "Invalid aigis context", "Software aigis cleanup failed",
                          false};
constexpr Member kGen{"qlx_aigis_akcipher_gen_keypair", "Invalid input", "Software aigis key generation failed",
                      false};
constexpr Member kSetKey{"qlx_aigis_akcipher_set_key", "Invalid input", "Software aigis key set failed", false};
constexpr Member kSign{"qlx_aigis_akcipher_sign", "Invalid input", "Software aigis sign failed", false};
// The -1 is the engine result for a signature that does not verify: Pass logs it at debug level
// and still returns it. Any other non-zero result is logged as an error.
constexpr Member kVerify{"qlx_aigis_akcipher_verify", "Invalid input", "Software aigis verify failed", false, -1};

// Both limits are inclusive: flag 0 or 1, level 0 to 3. The comparison is unsigned, so a caller's
// -1 arrives as 4294967295 and is refused, and the later casts to int can't change a value.
constexpr uint32_t kMaxFlag = 1;
constexpr uint32_t kMaxLevel = 3;
}  // namespace

extern "C" int qlx_aigis_akcipher_init(AIGIS_PKEY_CTX *ctx, uint32_t flag, uint32_t level) {
  // Checked in this order: the first failing check names the fault.
  if (ctx == nullptr) return Refuse(kInit);
  if (flag > kMaxFlag) return Refuse(kInitFlag);
  if (level > kMaxLevel) return Refuse(kInitLevel);
  // The checks are already done, so the condition is simply true; Call is used here for its
  // logging of an engine failure.
  return Call(kInit, true, [&] {
    return qlx_sw_aigis_akcipher_init(ctx, static_cast<int>(flag), static_cast<int>(level));
  });
}

extern "C" int qlx_aigis_akcipher_cleanup(AIGIS_PKEY_CTX *ctx) {
  return Call(kCleanup, ctx != nullptr, [&] { return qlx_sw_aigis_akcipher_cleanup(ctx); });
}

extern "C" int qlx_aigis_akcipher_gen_keypair(uint32_t flag, uint32_t level, uint8_t *sk, uint64_t *sklen,
                                              uint8_t *pk, uint64_t *pklen) {
  // Only the pointers are judged, not the lengths they point to. This comes before the range
  // check, so a null sk with flag 7 still logs a line, while good pointers with flag 7 return the
  // same -22 silently.
  if (!(sk && sklen && pk && pklen)) return Refuse(kGen);
  if (flag > kMaxFlag || level > kMaxLevel) return -EINVAL;  // refused without a log line
  return Call(kGen, true, [&] {
    return qlx_sw_aigis_akcipher_gen_keypair(static_cast<int>(flag), static_cast<int>(level), sk, sklen, pk,
                                             pklen);
  });
}

extern "C" int qlx_aigis_akcipher_set_key(AIGIS_PKEY_CTX *ctx, const uint8_t *sk, uint64_t sklen, const uint8_t *pk,
                                          uint64_t pklen) {
  // At least one whole key: a buffer with a non-zero length. The engine
  // refuses keys longer than the record's buffers.
  const bool pair = (sk != nullptr && sklen != 0) || (pk != nullptr && pklen != 0);
  // A public key alone is enough: sk null and pk with pklen 64 passes. An sk with sklen 0 and no
  // pk is refused. All four values go on as given, including an unused half.
  return Call(kSetKey, ctx && pair, [&] { return qlx_sw_aigis_akcipher_set_key(ctx, sk, sklen, pk, pklen); });
}

extern "C" int qlx_aigis_akcipher_sign(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen, uint8_t *sig,
                                       uint64_t *siglen) {
  // The signature length pointer is checked too: the engine writes it.
  return Call(kSign, ctx && msg && msglen != 0 && sig && siglen,
              [&] { return qlx_sw_aigis_akcipher_sign(ctx, msg, msglen, sig, siglen); });
}

// An empty message or a signature length of 0 counts as a bad call and returns -22, so it can't be
// confused with the -1 of a signature that was judged and did not verify.
extern "C" int qlx_aigis_akcipher_verify(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen,
                                         const uint8_t *sig, uint64_t siglen) {
  return Call(kVerify, ctx && msg && msglen != 0 && sig && siglen != 0,
              [&] { return qlx_sw_aigis_akcipher_verify(ctx, msg, msglen, sig, siglen); });
}
