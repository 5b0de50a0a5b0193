// psp_platform.cpp - platform initialisation, shut-down and status,
// firmware download, chip id, IKEK decryption, certificate import and the
// two state queries.
#include "psp/psp_platform.h"

#include <string.h>

#include "foundation/log.h"
#include "psp/psp_cmd.h"
#include "psp/psp_cmd_block.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "sim/shared/psp_sme_request.h"

// Wraps single PSP commands as plain calls. Each builds its request in a heap Block, sends it with
// Send and copies the answer out only when the result is not negative, so a failed command leaves
// the caller's output unchanged. Larger data goes into a Block of its own, or behind the command,
// and the command carries its physical address. Blocks are freed at scope end, so answers must be
// copied before the return.
extern "C" const psp_hyp_rc g_hyp_rc[2] = {{0, "HYP_NORMAL"}, {21, "HYP_NOXQSC"}};

namespace {

// Block: one cleared normal-heap block, freed (through the transport's
// release) at scope end; buf() is its start rounded up to 64 when asked.
class Block : public qlx::psp::CmdBlock {
 public:
  Block(uint64_t size, bool align64)
      : CmdBlock(size, align64 ? qlx::psp::Align::k64 : qlx::psp::Align::kStart, true) {}
};

int Send(uint32_t id, const Block &b) {
  uint32_t status = 0;
  const int r = psp_dispatch_cmd(id, b.pa(), &status, 0);
  // For the two state queries -17 and -21 are expected answers; StateDebug reports them at debug
  // level instead.
  if (r < 0 && !((id == PSP_CMD_GET_SME_STATE || id == PSP_CMD_GET_STATE) && (r == -17 || r == -21)))
    QLX_LOG(QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d, pspret: %d\n", r, static_cast<int>(status));
  return r;
}

using qlx::psp::PutLe32;
using qlx::psp::PutLe64;

// Covers commands that need no input beyond the cleared block. A null out means that only the
// result matters; otherwise out_len bytes are taken from out_off.
int Simple(uint32_t id, uint64_t size, bool align64, uint8_t *out, size_t out_len, size_t out_off) {
  Block b(size, align64);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  const int r = Send(id, b);
  if (r >= 0 && out != nullptr) memcpy(out, b.buf() + out_off, out_len);
  return r;
}

// StateQuery: 0x301 and 0x302, whose "unsupported" and "no certificate"
// answers are debug lines, not errors.
int StateDebug(int r, const char *unsupported) {
  // The code is only reported, not changed, so callers still see -17 or -21.
  if (r == -17) {
    QLX_LOG(QLX_LOG_DEBUG, "%s\n", unsupported);
    PSP_DBG("%s", unsupported);
  } else if (r == -21) {
    QLX_LOG(QLX_LOG_DEBUG, "no xqsc certificate is imported\n");
    PSP_DBG("no xqsc certificate is imported");
  }
  return r;
}

}  // namespace

extern "C" {

int platform_init(void) { return Simple(PSP_CMD_INIT, 84, true, nullptr, 0, 0); }

// The smallest command here: four cleared bytes with no 64-byte alignment.
int platform_shutdown(void) { return Simple(PSP_CMD_SHUTDOWN, 4, false, nullptr, 0, 0); }

int platform_status(uint8_t out[12]) {
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -1;
  }
  return Simple(PSP_CMD_PLATFORM_STATUS, 76, true, out, 12, 0);
}

int download_firmware(const psp_blob *image) {
  if (image == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -1;
  }
  if (image->addr == 0) {
    QLX_LOG(QLX_LOG_ERR, "address to store firmware is NULL\n");
    return -1;
  }
  // This bound also limits the allocation below, since its size follows from the caller's length.
  if (image->len == 0 || image->len > PSP_FW_IMAGE_MAX) {
    QLX_LOG(QLX_LOG_ERR, "the length of address to store firmware is invalid\n");
    return -1;
  }
  // The first 0x20 of the added 0x60 bytes hold the command, and the image follows. Widening to 64
  // bits keeps the sum from wrapping.
  Block b(uint64_t{image->len} + 0x60, true);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "buffer malloc failed\n");
    return -10;
  }
  // pa() and buf() name the same byte, so both take the same offset: with pa() at 0x100000040 the
  // command carries 0x100000060.
  PutLe64(b.buf(), b.pa() + 0x20);
  PutLe32(b.buf() + 8, image->len);
  memcpy(b.buf() + 0x20, reinterpret_cast<const void *>(image->addr), image->len);
  return Send(PSP_CMD_DOWNLOAD_FIRMWARE, b);
}

int get_id(const psp_blob *out) {
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -1;
  }
  if (out->addr == 0) {
    QLX_LOG(QLX_LOG_ERR, "address to store id is NULL\n");
    return -1;
  }
  if (out->len == 0) {
    QLX_LOG(QLX_LOG_ERR, "the length of address to store id is 0\n");
    return -1;
  }
  Block cmd(76, true);
  if (!cmd.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  // The answer gets its own block, which must outlive the copy after Send. The copy always takes
  // out->len bytes, so the caller's buffer must hold that many.
  Block id(out->len, false);
  if (!id.ok()) {
    QLX_LOG(QLX_LOG_ERR, "buffer malloc failed\n");
    return -10;
  }
  PutLe64(cmd.buf(), id.pa());
  PutLe32(cmd.buf() + 8, out->len);
  const int r = Send(PSP_CMD_GET_ID, cmd);
  if (r >= 0) memcpy(reinterpret_cast<void *>(out->addr), id.buf(), out->len);
  return r;
}

int decrypt_by_ikek(uint8_t data[16]) {
  if (data == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "wrong input\n");
    return -2;
  }
  Block b(80, true);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  // Input and answer share the first 16 bytes of the block, and the caller's array is overwritten
  // only on success. A null argument gives -2 here, not the -1 of the other calls.
  memcpy(b.buf(), data, 16);
  const int r = Send(PSP_CMD_DECRYPT_BY_IKEK, b);
  if (r >= 0) memcpy(data, b.buf(), 16);
  return r;
}

int xqsc_cert_import(const xqsc_cert_param *param) {
  if (param == nullptr || param->xqscsk == 0 || param->cert == 0) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -1;
  }
  Block sk(param->xqscsk_len, false);
  if (!sk.ok()) {
    QLX_LOG(QLX_LOG_ERR, "xqscsk_buffer malloc failed\n");
    return -10;
  }
  Block cert(param->cert_len, false);
  if (!cert.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cert_buffer malloc failed\n");
    return -10;
  }
  Block cmd(0x5C, true);
  if (!cmd.ok()) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  // Nothing is copied until all three blocks exist, so a failed allocation returns before the key
  // or certificate is read.
  memcpy(sk.buf(), reinterpret_cast<const void *>(param->xqscsk), param->xqscsk_len);
  memcpy(cert.buf(), reinterpret_cast<const void *>(param->cert), param->cert_len);
  // Layout of the command: key address at 0, key length at 8, certificate address at 0x10,
  // certificate length at 0x18.
  PutLe64(cmd.buf(), sk.pa());
  PutLe32(cmd.buf() + 8, param->xqscsk_len);
  PutLe64(cmd.buf() + 0x10, cert.pa());
  PutLe32(cmd.buf() + 0x18, param->cert_len);
  const int r = Send(PSP_CMD_CERT_IMPORT, cmd);
  return r;
}

int psp_get_sme_state(uint32_t *state) {
  if (state == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -1;
  }
  Block b(8, false);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "psp_get_sme_cmd_buf malloc failed\n");
    return -10;
  }
  PutLe32(b.buf(), PSP_SME_REQUEST_WORD);
  const int r = StateDebug(Send(PSP_CMD_GET_SME_STATE, b), "unsupport PSP_CMD_GET_SME_STATE command");
  // The request word occupies bytes 0 to 3 and the state is read from bytes 4 to 7, hence the
  // 8-byte block.
  if (r >= 0) memcpy(state, b.buf() + 4, 4);
  return r;
}

int psp_get_state(uint8_t out[28]) {
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "input param is NULL\n");
    return -1;
  }
  Block b(28, false);
  if (!b.ok()) {
    QLX_LOG(QLX_LOG_ERR, "psp_get_state_cmd_buf malloc failed\n");
    return -10;
  }
  const int r = StateDebug(Send(PSP_CMD_GET_STATE, b), "unsupport PSP_CMD_GET_STATE command");
  // The answer fills the block from its start, so all 28 bytes are copied.
  if (r >= 0) memcpy(out, b.buf(), 28);
  return r;
}

const char *get_hyp_rc_str(int code) {
  // 21 gives "HYP_NOXQSC", while a code outside the table, such as 5, gives null, so callers must
  // test before printing. The names are static and must not be freed.
  for (const psp_hyp_rc &e : g_hyp_rc)
    if (e.code == code) return e.name;
  return nullptr;
}

}  // extern "C"
