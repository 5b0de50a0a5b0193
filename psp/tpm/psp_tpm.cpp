// psp_tpm.cpp - TPM 2.0 commands through the PSP: failure code, repair,
// self test and PCR reading.
#include "psp/tpm/psp_tpm.h"

#include <stdlib.h>

#include "psp/psp_cmd_block.h"

using qlx::psp::Align;
using qlx::psp::CmdBlock;
using qlx::psp::GetBe16;
using qlx::psp::GetBe32;
using qlx::psp::PutBe32;

namespace {

constexpr uint32_t kBufSize = 4096;      // the PSP buffer of the small commands
constexpr uint32_t kPcrBufSize = 4104;   // 8-byte head + 4096 bytes of TPM area
constexpr size_t kTpm = 8;               // TPM command / answer within the buffer
constexpr size_t kTpmArea = 4096;
constexpr uint16_t kNoSessions = 0x8001;
constexpr uint32_t kCcPcrRead = 0x17E;
constexpr uint32_t kRepairableCode = 8;

#define TPM_ERR(func, ...) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, (func), __LINE__, __VA_ARGS__)

// The first bytes of a small command's TPM answer, copied out of the block.
constexpr size_t kAnswer = 32;
using Answer = uint8_t[kAnswer];

uint32_t AnsSize(const Answer a) { return GetBe32(a + 2); }
uint32_t AnsCode(const Answer a) { return GetBe32(a + 6); }

// A response whose size field cannot hold |need| bytes of TPM answer is
// not read further (the firmware's short answer is a TPM error).
bool Holds(const Answer a, uint32_t need) {
  const uint32_t size = AnsSize(a);
  return size >= need && size <= kTpmArea;
}

// RunSmall: one fixed TPM command in a 4160-byte block, logged under
// |func|; the answer's first bytes in |a| on success. psp_dispatch_cmd's
// result, or -4 without DMA memory.
int RunSmall(const char *func, const uint8_t *cmd, uint32_t len, Answer a) {
  CmdBlock b(kBufSize + 64, Align::k64);
  if (!b.ok()) {
    TPM_ERR(func, "cmdbuf malloc failed\n");
    return -4;
  }
  PutBe32(b.buf(), kBufSize);
  PutBe32(b.buf() + 4, len);
  memcpy(b.buf() + kTpm, cmd, len);
  const int r = qlx::psp::SendLogged(func, PSP_CMD_TPM2, b);
  if (r >= 0) memcpy(a, b.buf() + kTpm, kAnswer);
  return r;
}

// Checked: 0 for response code 0 in an answer long enough to carry it,
// else -8 with "<what>, return code: 0x%x" under |func|.
int Checked(const char *func, const Answer a, const char *what) {
  if (Holds(a, 10) && AnsCode(a) == 0) return 0;
  TPM_ERR(func, "%s, return code: 0x%x\n", what, AnsCode(a));
  return -8;
}

int tpm2_pcr_read(const TPML_PCR_SELECTION *want, TPML_PCR_SELECTION *got, TPML_DIGEST *digests) {
  CmdBlock b(kPcrBufSize + 64, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -4;
  }
  uint8_t *tpm = b.buf() + kTpm;
  size_t off = 0;
  if (TPM2_MU_UINT16_Marshal(kNoSessions, tpm, kTpmArea, &off) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Tss2_MU_TPM2_ST_Marshal failed\n");
    return -5;
  }
  PutBe32(tpm + 6, kCcPcrRead);
  off = 10;
  if (TPM2_MU_TPML_PCR_SELECTION_Marshal(want, tpm, kTpmArea, &off) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Tss2_MU_TPML_PCR_SELECTION_Marshal failed\n");
    return -5;
  }
  PutBe32(tpm + 2, static_cast<uint32_t>(off));
  PutBe32(b.buf() + 4, static_cast<uint32_t>(off));
  PutBe32(b.buf(), kPcrBufSize);
  const int r = PSP_SEND(PSP_CMD_TPM2, b);
  if (r < 0) return r;
  off = 0;
  uint16_t tag = 0;
  uint32_t size = 0, rc = 0, counter = 0;
  if (TPM2_MU_UINT16_Unmarshal(tpm, kTpmArea, &off, &tag) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Tss2_MU_TPM2_ST_Unmarshal failed\n");
    return -6;
  }
  if (tag != kNoSessions) {
    QLX_LOG(QLX_LOG_ERR, "Response invalid session\n");
    return -7;
  }
  if (TPM2_MU_UINT32_Unmarshal(tpm, kTpmArea, &off, &size) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Tss2_MU_UINT32_Unmarshal failed\n");
    return -6;
  }
  if (size > kTpmArea) {
    QLX_LOG(QLX_LOG_ERR, "responseSize is beyond maxsize\n");
    return -2;
  }
  if (size < 10) {
    QLX_LOG(QLX_LOG_ERR, "responseSize is small\n");
    return -3;
  }
  // Every field after the header lies within the size the TPM declared: a
  // field running past it is a short answer (-3), never read from what the
  // buffer held before.
  const size_t end = size;
  if (TPM2_MU_UINT32_Unmarshal(tpm, end, &off, &rc) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Tss2_MU_UINT32_Unmarshal failed\n");
    return -6;
  }
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "Command response failed with code 0x%x\n", rc);
    return -8;
  }
  if (TPM2_MU_UINT32_Unmarshal(tpm, end, &off, &counter) != 0 ||
      TPM2_MU_TPML_PCR_SELECTION_Unmarshal(tpm, end, &off, got) != 0 ||
      TPM2_MU_TPML_DIGEST_Unmarshal(tpm, end, &off, digests) != 0) {
    QLX_LOG(QLX_LOG_ERR, "PCR read answer runs past its %u bytes\n", size);
    return -3;
  }
  return 0;
}

// One pass: the read step with its two heap records.
int ReadPass(const TPML_PCR_SELECTION *want, TPML_PCR_SELECTION *got, TPML_DIGEST *out) {
  TPML_PCR_SELECTION *sel = static_cast<TPML_PCR_SELECTION *>(calloc(1, sizeof *sel));
  TPML_DIGEST *dig = static_cast<TPML_DIGEST *>(calloc(1, sizeof *dig));
  int r;
  if (sel == nullptr || dig == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Out of memory\n");
    r = -4;
  } else {
    r = tpm2_pcr_read(want, sel, dig);
    if (r == 0) {
      *got = *sel;
      *out = *dig;
    }
  }
  free(sel);
  free(dig);
  return r;
}

bool BitsLeft(const TPML_PCR_SELECTION &w) {
  const uint32_t n = w.count < TPM2_MU_NUM_BANKS ? w.count : TPM2_MU_NUM_BANKS;
  for (uint32_t i = 0; i < n; ++i) {
    const TPMS_PCR_SELECTION &s = w.pcrSelections[i];
    for (uint32_t j = 0; j < s.sizeofSelect && j < TPM2_MU_SELECT_MAX; ++j)
      if (s.pcrSelect[j] != 0) return true;
  }
  return false;
}

void ClearRead(TPML_PCR_SELECTION *w, const TPML_PCR_SELECTION &got) {
  const uint32_t nw = w->count < TPM2_MU_NUM_BANKS ? w->count : TPM2_MU_NUM_BANKS;
  for (uint32_t g = 0; g < got.count && g < TPM2_MU_NUM_BANKS; ++g) {
    const TPMS_PCR_SELECTION &e = got.pcrSelections[g];
    for (uint32_t i = 0; i < nw; ++i) {
      TPMS_PCR_SELECTION &s = w->pcrSelections[i];
      if (s.hash != e.hash) continue;
      for (uint32_t j = 0; j < s.sizeofSelect && j < TPM2_MU_SELECT_MAX; ++j)
        s.pcrSelect[j] = static_cast<uint8_t>(s.pcrSelect[j] & ~e.pcrSelect[j]);
    }
  }
}

}  // namespace

extern "C" {

int tpm_get_failcode(uint32_t *out) {
  static const uint8_t kCmd[10] = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x7C};
  Answer a;
  const int r = RunSmall(__func__, kCmd, sizeof kCmd, a);
  if (r < 0) return r;
  if (Checked(__func__, a, "get test result command failed") != 0) return -8;
  // outData (a u16 size at TPM offset 10); its bytes 8-11 are the code.
  if (!Holds(a, 12)) {
    QLX_LOG(QLX_LOG_ERR, "get test result answer of %u bytes has no outData\n", AnsSize(a));
    return -8;
  }
  const uint16_t data = GetBe16(a + 10);
  if (data != 0 && (data < 12 || !Holds(a, 12 + uint32_t{data}))) {
    QLX_LOG(QLX_LOG_ERR, "get test result answer of %u bytes cannot hold outData of %u bytes\n", AnsSize(a),
            static_cast<unsigned>(data));
    return -8;
  }
  if (out != nullptr) *out = data == 0 ? 0 : GetBe32(a + 20);
  return r;
}

int tpm_failmode_repair(void) {
  uint32_t code = 0;
  if (tpm_get_failcode(&code) != 0) {
    QLX_LOG(QLX_LOG_ERR, "tpm_get_failcode failed\n");
    return -11;
  }
  if (code != kRepairableCode) {
    QLX_LOG(QLX_LOG_ERR, "can not repair, fail code=0x%x\n", code);
    return -8;
  }
  static const uint8_t kCmd[22] = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
  Answer a;
  const int r = RunSmall(__func__, kCmd, sizeof kCmd, a);
  return r < 0 ? r : Checked(__func__, a, "repair failed");
}

int tpm_selftest(int fullTest) {
  const uint8_t cmd[11] = {0x80, 0x01, 0, 0, 0, 11, 0, 0, 0x01, 0x43,
                           static_cast<uint8_t>(static_cast<unsigned>(fullTest) & 0xFF)};
  Answer a;
  const int r = RunSmall(__func__, cmd, sizeof cmd, a);
  return r < 0 ? r : Checked(__func__, a, "selftest failed");
}

int tpm_pcr_read_values(const TPML_PCR_SELECTION *pcr_select, tpm_pcr_values *pcrs) {
  if (pcr_select == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pcr_select is null pointer\n");
    return -1;
  }
  if (pcrs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pcrs is null pointer\n");
    return -1;
  }
  TPML_PCR_SELECTION work = *pcr_select;
  pcrs->count = 0;
  do {
    TPML_PCR_SELECTION got;
    const int r = ReadPass(&work, &got, &pcrs->pcr_values[pcrs->count]);
    if (r != 0) {
      QLX_LOG(QLX_LOG_ERR, "tpm2_pcr_read failed\n");
      return r;
    }
    ClearRead(&work, got);
    ++pcrs->count;
  } while (pcrs->count < TPM_PCR_MAX_PASSES && BitsLeft(work));
  if (BitsLeft(work)) {
    QLX_LOG(QLX_LOG_ERR, "too much pcrs to get! try to split into multiple calls...\n");
    return -2;
  }
  return 0;
}

}  // extern "C"
