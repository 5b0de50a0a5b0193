// psp_fuse.cpp - the fuse service: program, status, test mode and manual
// programming, one PSP command each.
#include "psp/fuse/psp_fuse.h"

#include "psp/psp_cmd_block.h"

using qlx::psp::Align;
using qlx::psp::CmdBlock;

namespace {

constexpr uint64_t kBlock = 4160;

}  // namespace

extern "C" {

int wbf_fuse_program(void) {
  CmdBlock b(kBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const int r = PSP_SEND(PSP_CMD_FUSE_FIRST, b);
  if (r < 0) return r;
  // A sent command is not yet a programmed fuse: r covers the transport alone, and the firmware's
  // own verdict is this signed word at offset 4. An answer of 0xFFFFFFFF becomes -1 here and fails
  // the call, while zero or a positive word lets r through.
  const int32_t answer = static_cast<int32_t>(qlx::psp::GetLe32(b.buf() + 4));
  if (answer < 0) {
    QLX_LOG(QLX_LOG_ERR, "psp ret error[%x]\n", static_cast<uint32_t>(answer));
    return -1;
  }
  return r;
}

int wbf_status(uint32_t *a, uint16_t *b, uint8_t *c) {
  CmdBlock blk(kBlock, Align::k64);
  if (!blk.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const int r = PSP_SEND(PSP_CMD_FUSE_FIRST + 1, blk);
  if (r < 0) return r;
  // Answers are read only once r is known to be non-negative, and each pointer is tested by
  // itself, so a caller may ask for one field. Bytes 00 00 01 02 at offset 8 give 0x102.
  if (a != nullptr) *a = qlx::psp::GetBe32(blk.buf() + 8);
  if (b != nullptr) *b = qlx::psp::GetBe16(blk.buf() + 12);
  if (c != nullptr) *c = blk.buf()[14];
  return r;
}

int wbf_test_mode(int mode) {
  CmdBlock b(kBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  // Going through uint32_t keeps the masking well defined for negative modes: -1 goes out as FF
  // FF, and 0x12345 as 23 45.
  qlx::psp::PutBe16(b.buf(), static_cast<uint16_t>(static_cast<uint32_t>(mode) & 0xFFFF));
  return PSP_SEND(PSP_CMD_FUSE_FIRST + 2, b);
}

int wbf_fuse_program_manual(uint32_t value, uint16_t value2) {
  CmdBlock b(kBlock, Align::k64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  qlx::psp::PutBe32(b.buf(), value);
  qlx::psp::PutBe16(b.buf() + 4, value2);
  return PSP_SEND(PSP_CMD_FUSE_LAST, b);
}

}  // extern "C"
