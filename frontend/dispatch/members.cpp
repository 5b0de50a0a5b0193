// members.cpp - the member table of the balanced dispatch: what each of the
// seven balanced operations does differently (dispatch.h).
#include "frontend/dispatch/dispatch.h"

#include <cstddef>

namespace qlx::fe {
namespace {

constexpr uint64_t kSm3FinalLength = 4294967295u;  // the largest 32-bit value

// SM2: one request per call, every probe, balancer asked with length 1 on
// the idle path, accel_meth cleared before accounting.
constexpr DispatchMember Sm2(const char *api, const char *sw, const char *ccp, bool forced_counted) {
  return DispatchMember{api, sw,    ccp,   Volume::kOneRequest, Completion::kFull, Idle::kAskOne, 0,
                        false, false, forced_counted,      true,              false,         true,
                        false, false, true,                true,              false};
}

constexpr DispatchMember Answering(DispatchMember m) {
  m.rejects_are_answers = true;
  return m;
}

}  // namespace

constexpr DispatchMember kMembers[] = {
    Sm2("qlx_sm2_akcipher_sign", "qlx_sw_sm2_akcipher_sign failed with %d\n", "qlx_ccp_sm2_akcipher_sign failed with %d\n", true),
    Answering(Sm2("qlx_sm2_akcipher_verify", "qlx_sw_sm2_akcipher_verify failed with %d\n",
                  "qlx_ccp_sm2_akcipher_verify failed with %d\n", true)),
    Sm2("qlx_sm2_akcipher_encrypt", "qlx_sw_sm2_akcipher_encrypt failed with %d\n", "qlx_ccp_sm2_akcipher_encrypt failed with %d\n", false),
    Sm2("qlx_sm2_akcipher_decrypt", "qlx_sw_sm2_akcipher_decrypt failed with %d\n", "qlx_ccp_sm2_akcipher_decrypt failed with %d\n", false),
    // SM3 update: a stream keeps its engine; forced choices are remembered.
    DispatchMember{"qlx_sm3_digest_update", "qlx_sw_sm3_digest_update failed with %d\n", "qlx_ccp_sm3_digest_update failed with %d\n",
                   Volume::kBytes, Completion::kNone, Idle::kSm3Update, 0,
                   /*forced_sw_on_meth3=*/false, /*forced_ccp_by_meth=*/false, /*forced_ccp_counted=*/true,
                   /*forced_logs=*/true, /*marks_forced=*/true, /*clears_meth=*/false, /*skips_account=*/false,
                   /*stream_filter=*/true, /*sync_fallback_ccp_msg=*/true, /*sync_fallback_ends_timing=*/true,
                   /*idle_fallback_ccp_msg=*/true},
    // SM3 final: no volume, forced by the stream's own marks.
    DispatchMember{"qlx_sm3_digest_final", "qlx_sw_sm3_digest_final failed with %d\n", "qlx_ccp_sm3_digest_final failed with %d\n",
                   Volume::kNone, Completion::kSm3Final, Idle::kSm3Final, kSm3FinalLength,
                   /*forced_sw_on_meth3=*/true, /*forced_ccp_by_meth=*/true, /*forced_ccp_counted=*/true,
                   /*forced_logs=*/true, /*marks_forced=*/false, /*clears_meth=*/false, /*skips_account=*/true,
                   /*stream_filter=*/true, /*sync_fallback_ccp_msg=*/true, /*sync_fallback_ends_timing=*/true,
                   /*idle_fallback_ccp_msg=*/true},
    // SM4: quiet forced paths; a failed software rerun in the sync probe
    // leaves the timing open and adds no volume.
    DispatchMember{"qlx_sm4_cipher_do_cipher", "qlx_sw_sm4_cipher_do_cipher failed with %d\n", "qlx_ccp_sm4_cipher_do_cipher failed with %d\n",
                   Volume::kBytes, Completion::kFull, Idle::kAskLength, 0,
                   /*forced_sw_on_meth3=*/false, /*forced_ccp_by_meth=*/false, /*forced_ccp_counted=*/true,
                   /*forced_logs=*/false, /*marks_forced=*/false, /*clears_meth=*/false, /*skips_account=*/false,
                   /*stream_filter=*/false, /*sync_fallback_ccp_msg=*/false, /*sync_fallback_ends_timing=*/false,
                   /*idle_fallback_ccp_msg=*/false},
};
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == static_cast<size_t>(MemberId::kCount), "one row per member");

}  // namespace qlx::fe
