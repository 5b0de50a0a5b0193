// ecc_front.cpp - the ECC front end: each call goes to the co-processor
// P-256 driver unchanged (see include/qlx_single.h and front_call.h).
#include "ccp/alg/ecc/ecc_ccp.h"
#include "frontend/single/front_call.h"
#include "qlx_single.h"

namespace {
using qlx::front::Call;
using qlx::front::Member;

constexpr Member kInit{"qlx_ecc_akcipher_init", "Invalid ecc_ctx", "CCP ecc akcipher init failed", false};
constexpr Member kCleanup{"qlx_ecc_akcipher_cleanup", "Invalid ecc_ctx", "CCP ecc akcipher cleanup failed", false};
// The text ends in "failed with" because the flag true makes Pass append the result: an engine
// result of -5 ends the line with "failed with -5". A row with the flag false needs a text that is
// complete by itself.
constexpr Member kSign{"qlx_ecc_akcipher_sign", "Invalid parameters", "qlx_ccp_ecc_akcipher_sign failed with", true};
// A result of -74 is the answer for a signature that does not verify. It is returned unchanged but
// logged at debug level; a result of -5, say, is logged as an error.
constexpr Member kVerify{"qlx_ecc_akcipher_verify", "Invalid parameters", "qlx_ccp_ecc_akcipher_verify failed with",
                         true, -74};
constexpr Member kKeypair{"qlx_ecc_gen_keypair", "Invalid parameters", "qlx_ccp_ecc_gen_keypair failed with", true};
}  // namespace

extern "C" int qlx_ecc_akcipher_init(ECC_CCP_PKEY_CTX *ctx) {
  return Call(kInit, ctx != nullptr, [&] { return qlx_ccp_ecc_akcipher_init(ctx); });
}

extern "C" int qlx_ecc_akcipher_cleanup(ECC_CCP_PKEY_CTX *ctx) {
  return Call(kCleanup, ctx != nullptr, [&] { return qlx_ccp_ecc_akcipher_cleanup(ctx); });
}

extern "C" int qlx_ecc_akcipher_sign(ECC_CCP_PKEY_CTX *ctx, const uint8_t *digest, size_t digest_len, uint8_t *sig,
                                     size_t *sig_len) {
  // The digest length is the driver's to judge.
  return Call(kSign, ctx && digest && sig && sig_len,
              [&] { return qlx_ccp_ecc_akcipher_sign(ctx, digest, digest_len, sig, sig_len); });
}

// Neither length is checked here, so a zero digest_len or sig_len reaches the driver. Callers must
// tell -22 (refused here, or the driver's own), -74 (does not verify) and other failures apart by
// value.
extern "C" int qlx_ecc_akcipher_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *digest, size_t digest_len,
                                       const uint8_t *sig, size_t sig_len) {
  return Call(kVerify, ctx && digest && sig,
              [&] { return qlx_ccp_ecc_akcipher_verify(ctx, digest, digest_len, sig, sig_len); });
}

// The private key length is passed by value and the public key length by pointer, so only the
// latter needs a null check. Only 0 counts as success: a positive driver result would be logged as
// a failure, though still returned.
extern "C" int qlx_ecc_gen_keypair(ECC_CCP_PKEY_CTX *ctx, uint8_t *priv, size_t priv_len, uint8_t *pub,
                                   size_t *pub_len) {
  return Call(kKeypair, ctx && priv && pub && pub_len,
              [&] { return qlx_ccp_ecc_gen_keypair(ctx, priv, priv_len, pub, pub_len); });
}
