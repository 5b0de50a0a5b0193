// psp_periph.h - the firmware's periphery services as the model keeps
// them: fuses, TPCM, the TPM (libtpms behind it) and the two log areas.
// One record per device; its own mutex. See README.md for the behaviour.
#ifndef QLX_SIM_PSP_PSP_PERIPH_H
#define QLX_SIM_PSP_PSP_PERIPH_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qlx::sim::psp {

struct PeriState {
  std::mutex mu;
  // Fuses.
  int32_t fuse_answer = 0;      // the answer word of 0x140
  uint32_t fuse_programs = 0;   // 0x140 and 0x143 runs
  uint16_t test_mode = 0;
  uint32_t manual_value = 0;
  uint16_t manual_value2 = 0;
  // TPCM.
  uint32_t tpcm_updates = 0, tpcm_param = 0, tpcm_len = 0;
  uint8_t tpcm_digest[32] = {};
  // TPM knobs and record.
  bool tpm_failmode = false;
  uint32_t tpm_failcode = 0;
  bool pcr_empty = false;
  uint32_t respsize_once = 0;   // 0: none
  uint32_t rc_countdown = 0;    // the N-th TPM command from now answers rc_value
  uint32_t rc_value = 0;
  uint32_t repairs = 0;
  std::vector<uint32_t> tpm_codes;  // command codes in order (last 256)
  std::vector<uint8_t> last_cmd;
  // PMU log (0x303).
  uint64_t pmu_area = 0;  // host-physical, 0: none
  uint32_t pmu_size = 0, pmu_arg = 0, pmu_written = 0;
  // User log (0x80-0x83).
  uint64_t user_area = 0;
  uint32_t user_level = 0;
  uint32_t user_parts = 4;               // announced in split mode
  std::vector<uint64_t> user_streams;    // bytes written per part
};

std::shared_ptr<PeriState> MakePeriState();

// Tpm: one TPM 2.0 command through libtpms (started once per process,
// calls serialised); the response in |out|. False when libtpms is missing
// or refuses to start.
bool TpmProcess(const std::vector<uint8_t> &cmd, std::vector<uint8_t> *out);

}  // namespace qlx::sim::psp

#endif
