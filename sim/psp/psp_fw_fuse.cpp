// psp_fw_fuse.cpp - the fuse service (0x140-0x143) and the dispatch of the
// periphery commands.
#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp {

std::shared_ptr<PeriState> MakePeriState() { return std::make_shared<PeriState>(); }

// Returns true when the id belongs here, whatever the outcome, which is in *status. On false
// *status is not set, and Execute passes the command on to Platform.
bool PspDevice::Periphery(const Cmd &c, uint16_t *status) {
  switch (c.id) {
    case kCmdFuseProgram:
    case kCmdFuseStatus:
    case kCmdFuseTestMode:
    case kCmdFuseManual:
      *status = Fuse(c);
      return true;
    case kCmdTpcm:
    case kCmdTpcmTest:
      *status = Tpcm(c);
      return true;
    case kCmdTpm:
      *status = Tpm(c);
      return true;
    case kCmdPmuLog:
      *status = PmuLog(c);
      return true;
    case kCmdLogRegister:
    case kCmdLogUnregister:
    case kCmdLogSetLevel:
    case kCmdLogGetLevel:
      *status = UserLog(c);
      return true;
    default:
      return false;
  }
}

uint16_t PspDevice::Fuse(const Cmd &c) {
  PeriState &p = *peri_;
  uint8_t b[16] = {};
  std::lock_guard<std::mutex> g(p.mu);
  switch (c.id) {
    case kCmdFuseProgram:
      // Counted before the answer is written, so a command with a bad address counts as well. The
      // configured answer goes into guest memory and does not change the command status.
      ++p.fuse_programs;
      Put<int32_t>(b, 4, p.fuse_answer);
      return Phys(c.pa + 4, b + 4, 4, true) ? kStOk : kStAddr;
    case kCmdFuseStatus:
      // Big-endian: the last manual value, the test mode, the programs run.
      for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(p.manual_value >> (24 - 8 * i));
      b[12] = static_cast<uint8_t>(p.test_mode >> 8);
      b[13] = static_cast<uint8_t>(p.test_mode);
      // The count has one byte here and stops at 255 instead of wrapping: 300 programs read as
      // 255.
      b[14] = static_cast<uint8_t>(p.fuse_programs > 255 ? 255 : p.fuse_programs);
      return Phys(c.pa + 8, b + 8, 7, true) ? kStOk : kStAddr;
    case kCmdFuseTestMode:
      if (!Phys(c.pa, b, 2, false)) return kStAddr;
      // Big-endian, as Status reports it: bytes 01 02 give 0x0102.
      p.test_mode = static_cast<uint16_t>(b[0] << 8 | b[1]);
      return kStOk;
    default:  // kCmdFuseManual
      if (!Phys(c.pa, b, 6, false)) return kStAddr;
      // Widening to uint32_t before the shift keeps a first byte of 0x80 or more out of the sign
      // bit of an int.
      p.manual_value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
      p.manual_value2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
      ++p.fuse_programs;
      return kStOk;
  }
}

}  // namespace qlx::sim::psp
