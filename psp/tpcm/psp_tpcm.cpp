// psp_tpcm.cpp - TPCM firmware update, information read and measurement
// test.
#include "psp/tpcm/psp_tpcm.h"

#include "foundation/dma_copy.h"
#include "psp/psp_cmd_block.h"

using qlx::psp::Align;
using qlx::psp::CmdBlock;

namespace {

// Builds command blocks in DMA memory and sends them to the firmware with PSP_SEND. tpcm_manage
// checks the record and picks the update or the information read, while tpcm_test stands alone.
// Fields are little-endian at fixed byte offsets, bulk data is passed by physical address, and
// answers are copied out only when the send result is not negative.
constexpr uint64_t kCmdBlock = 0x1000;
constexpr uint64_t kInfoBlock = 0x1040;
constexpr size_t kInfoAt = 20;

int do_tpcm_update_fw(tpcm_manage_param *param) {
  CmdBlock image(param->image_len, Align::kStart);
  if (!image.ok()) {
    QLX_LOG(QLX_LOG_ERR, "tpcm buffer alloc failed[%x]\n", param->image_len);
    return -10;
  }
  CmdBlock cmd(kCmdBlock, Align::kStart);
  if (!cmd.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmd buffer alloc failed[%x]\n", static_cast<unsigned>(kCmdBlock));
    return -10;
  }
  // A null image with length 0 passes the check in tpcm_manage, so the copy is skipped then.
  if (param->image_len != 0) qlx_dma_memcpy(image.buf(), param->image, param->image_len);
  qlx::psp::PutLe32(cmd.buf(), TPCM_OP_UPDATE_FW);
  qlx::psp::PutLe32(cmd.buf() + 4, param->update_param);
  // The firmware gets the image by physical address, so the image block must live until PSP_SEND
  // returns.
  qlx::psp::PutLe64(cmd.buf() + 8, image.pa());
  qlx::psp::PutLe32(cmd.buf() + 16, param->image_len);
  return PSP_SEND(PSP_CMD_TPCM_MGMT, cmd);
}

int do_tpcm_get_info(tpcm_manage_param *param) {
  CmdBlock cmd(kInfoBlock, Align::kStart);
  if (!cmd.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmd buffer alloc failed[%x]\n", static_cast<unsigned>(kInfoBlock));
    return -10;
  }
  qlx::psp::PutLe32(cmd.buf(), TPCM_OP_GET_INFO);
  const int r = PSP_SEND(PSP_CMD_TPCM_MGMT, cmd);
  // The answer comes back in the command's own block, so the operation written at offset 0 must
  // not be relied on after the send.
  if (r >= 0) qlx_dma_memcpy(param->info, cmd.buf() + kInfoAt, TPCM_INFO_LEN);
  return r;
}

}  // namespace

extern "C" {

int tpcm_manage(tpcm_manage_param *param) {
  // The image is checked for an update only, since an information read does not use it.
  if (param == nullptr || (param->operation == TPCM_OP_UPDATE_FW && param->image == nullptr &&
                           param->image_len != 0)) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -2;
  }
  switch (param->operation) {
    case TPCM_OP_UPDATE_FW:
      return do_tpcm_update_fw(param);
    case TPCM_OP_GET_INFO:
      return do_tpcm_get_info(param);
    default:
      return -14;
  }
}

int tpcm_test(tpcm_test_param *param) {
  if (param == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -2;
  }
  CmdBlock mbox(kCmdBlock, Align::kStart);
  if (!mbox.ok()) {
    QLX_LOG(QLX_LOG_ERR, "MboxImageVerifyBuf alloc failed[%x]\n", static_cast<unsigned>(kCmdBlock));
    return -10;
  }
  CmdBlock cmd(kCmdBlock, Align::kStart);
  if (!cmd.ok()) {
    QLX_LOG(QLX_LOG_ERR, "MeasureCmd alloc failed[%x]\n", static_cast<unsigned>(kCmdBlock));
    return -10;
  }
  CmdBlock resp(kCmdBlock, Align::kStart);
  if (!resp.ok()) {
    QLX_LOG(QLX_LOG_ERR, "MeasureResponse alloc failed[%x]\n", static_cast<unsigned>(kCmdBlock));
    return -10;
  }
  qlx_dma_memcpy(cmd.buf(), param->MeasureCmd, TPCM_MEASURE_CMD_LEN);
  qlx::psp::PutLe64(mbox.buf() + 8, cmd.pa());
  qlx::psp::PutLe32(mbox.buf() + 16, TPCM_MEASURE_CMD_LEN);
  // This address directly follows the 4-byte length at 16, so it sits at 20, not on an 8-byte
  // boundary. A plain C struct would normally pad it to 24, which is why the fields are written by
  // offset.
  qlx::psp::PutLe64(mbox.buf() + 20, resp.pa());
  qlx::psp::PutLe32(mbox.buf() + 28, TPCM_MEASURE_RESP_LEN);
  const int r = PSP_SEND(PSP_CMD_TPCM_TEST, mbox);
  // The response is read from its own block, not from mbox; after a negative result
  // MeasureResponse keeps the caller's bytes.
  if (r >= 0) qlx_dma_memcpy(param->MeasureResponse, resp.buf(), TPCM_MEASURE_RESP_LEN);
  return r;
}

}  // extern "C"
