// psp_fw_tpm.cpp - command 0x100: the TPM 2.0 command at offset 8 goes to
// libtpms and its answer is written in place; the knobs answer in its stead
// (failure mode, empty PCR selections, a response code for the N-th
// command) or bend the answer's size field.
#include <cstring>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp {
namespace {

constexpr uint32_t kMaxBuf = 4104;  // the largest buffer size the library sends (8 + 4096)
constexpr uint32_t kCcGetCap = 0x17A, kCcGetTestResult = 0x17C, kCcPcrRead = 0x17E;
constexpr uint32_t kRcFailure = 0x101;

uint32_t Be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void PutBe32(std::vector<uint8_t> *v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (24 - 8 * i)));
}
void PutBe16(std::vector<uint8_t> *v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x >> 8));
  v->push_back(static_cast<uint8_t>(x));
}

// Answer: tag 0x8001, size, response code, then |body|.
std::vector<uint8_t> Answer(uint32_t rc, const std::vector<uint8_t> &body = {}) {
  std::vector<uint8_t> r;
  PutBe16(&r, 0x8001);
  PutBe32(&r, static_cast<uint32_t>(10 + body.size()));
  PutBe32(&r, rc);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

}  // namespace

uint16_t PspDevice::Tpm(const Cmd &c) {
  uint8_t head[8];
  if (!Phys(c.pa, head, sizeof head, false)) return kStAddr;
  const uint32_t bufsize = Be32(head), len = Be32(head + 4);
  // The buffer size counts the 8-byte head: command and answer fit behind it.
  if (bufsize > kMaxBuf || bufsize < 18 || len < 10 || len > bufsize - 8) return kStSize;
  std::vector<uint8_t> cmd(len);
  if (!Phys(c.pa + 8, cmd.data(), len, false)) return kStAddr;
  const uint32_t cc = Be32(&cmd[6]);
  PeriState &p = *peri_;
  std::vector<uint8_t> resp;
  uint32_t resize = 0;
  {
    std::lock_guard<std::mutex> g(p.mu);
    if (p.tpm_codes.size() >= 256) p.tpm_codes.erase(p.tpm_codes.begin());
    p.tpm_codes.push_back(cc);
    p.last_cmd = cmd;
    resize = p.respsize_once;
    p.respsize_once = 0;
    if (p.rc_countdown > 0 && --p.rc_countdown == 0) {
      resp = Answer(p.rc_value);
    } else if (p.tpm_failmode) {
      if (cc == kCcGetTestResult) {
        // outData of 12 bytes with the failure code in bytes 8-11, then
        // testResult TPM_RC_FAILURE.
        std::vector<uint8_t> body;
        PutBe16(&body, 12);
        PutBe32(&body, 0);
        PutBe32(&body, 0);
        PutBe32(&body, p.tpm_failcode);
        PutBe32(&body, kRcFailure);
        resp = Answer(0, body);
      } else if (cc == kCcGetCap) {
        ++p.repairs;
        std::vector<uint8_t> body = {0};  // moreData NO
        PutBe32(&body, 6);                // TPM_CAP_TPM_PROPERTIES
        PutBe32(&body, 0);                // no properties
        resp = Answer(0, body);
      } else {
        resp = Answer(kRcFailure);
      }
    } else if (p.pcr_empty && cc == kCcPcrRead) {
      std::vector<uint8_t> body;
      PutBe32(&body, 1);  // update counter
      PutBe32(&body, 0);  // no selection read
      PutBe32(&body, 0);  // no digests
      resp = Answer(0, body);
    }
  }
  if (resp.empty() && !TpmProcess(cmd, &resp)) return kStUnsupported;
  if (resp.size() > bufsize - 8) return kStSize;
  if (resize != 0 && resp.size() >= 6) {
    resp[2] = static_cast<uint8_t>(resize >> 24);
    resp[3] = static_cast<uint8_t>(resize >> 16);
    resp[4] = static_cast<uint8_t>(resize >> 8);
    resp[5] = static_cast<uint8_t>(resize);
  }
  return Phys(c.pa + 8, resp.data(), resp.size(), true) ? kStOk : kStAddr;
}

}  // namespace qlx::sim::psp
