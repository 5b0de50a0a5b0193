// zor_desc.cpp - the exported PSP-engine descriptor builders (the inline
// bodies of zor_desc.h), the mode conversion and the capability tests.
#include "lib/zor/zor_desc.h"

#include "lib/zor/frame.h"
#include "psp/psp_config.h"

using namespace qlx::zor::desc;

namespace {

// ModelAbove5: the processor model, read on every call, is 6 or more.
int ModelAbove5() {
  // Starting from 0 means that a failed read which leaves the variable untouched answers "not
  // supported".
  uint32_t model = 0;
  (void)get_cpu_model(&model);
  return model > 5 ? 1 : 0;
}

}  // namespace

extern "C" {

// The source is a slot number that Pt scales by 32, so slot 2 becomes offset 64, while the
// destination is an address cut to 48 bits. cmd_desc must not be null, as all eight words are
// written through it.
void zor_ccp_fill_pt_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                         uint32_t byteswap, uint32_t bitwise, uint32_t length, uint32_t src_slot, uint32_t src_mem,
                         uint64_t dst_addr, uint32_t dst_mem) {
  Pt(cmd_desc, soc, ioc, init, eom, byteswap, bitwise, length, src_slot, src_mem, dst_addr, dst_mem);
}

// total_len is in bytes and counts only when eom is set: 96 is then stored as 768 bits, otherwise
// as 0. The running context sits in one fixed slot, so the pieces of one hash must follow each
// other from init to eom without another hash between them.
void zor_ccp_fill_sha_cmd(ccp_desc *cmd_desc, uint32_t sha_type, uint32_t soc, uint32_t ioc, uint32_t init,
                          uint32_t eom, uint32_t length, uint64_t src_addr, uint32_t src_mem, uint64_t total_len) {
  Sha(cmd_desc, sha_type, soc, ioc, init, eom, length, src_addr, src_mem, total_len);
}

void zor_ccp_fill_sm3_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                          uint32_t length, uint64_t src_addr, uint32_t src_mem, uint64_t total_len) {
  Sm3(cmd_desc, soc, ioc, init, eom, length, src_addr, src_mem, total_len);
}

// Unlike the other builders it takes no init, eom or length: Sm2 sets both flags itself and picks
// 160 or 96 bytes from the mode.
int zor_ccp_fill_sm2_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t rand, uint32_t mode,
                         uint32_t src_mem, uint32_t dst_mem) {
  if (cmd_desc == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cmd_desc is null pointer\n");
    return -2;
  }
  // Sm2 rejects an unknown mode before writing, so on -14 the descriptor keeps its old content.
  return Sm2(cmd_desc, soc, ioc, rand, mode, src_mem, dst_mem) ? 0 : -14;
}

int zor_ccp_fill_aes_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                         uint32_t encrypt, uint32_t mode, uint32_t type, uint32_t size, uint32_t length,
                         uint32_t src_lo, uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id, uint32_t dst_lo,
                         uint32_t dst_hi, uint32_t dst_mem, uint32_t key_mem) {
  // Fields are masked, not checked: a mode of -1 from crypt_mode_convert_ccp_mode would turn into
  // 0x1F, so callers must test for it first. Encrypt 1, mode 1, type 2 and size 0 give 0x4180.
  const uint32_t fn = (size & 0x7Fu) | (encrypt & 1u) << 7 | (mode & 0x1Fu) << 8 | (type & 3u) << 13;
  // Sym keeps only the low 16 bits of each high address half, and of the key it records just the
  // memory type.
  Sym(cmd_desc, Word0(soc, ioc, init, eom, fn, CCP_ENGINE_AES), length, src_lo, src_hi, src_mem, lsb_ctx_id, dst_lo,
      dst_hi, dst_mem, key_mem);
  return 0;
}

int zor_ccp_fill_sm4_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                         uint32_t encrypt, uint32_t mode, uint32_t aux, uint32_t length, uint32_t src_lo,
                         uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id, uint32_t dst_lo, uint32_t dst_hi,
                         uint32_t dst_mem, uint32_t key_mem) {
  // The mode has four bits here, not five, with aux directly above it; the low seven bits stay 0.
  // Encrypt 1, mode 2 and aux 1 give 0x1280.
  const uint32_t fn = (encrypt & 1u) << 7 | (mode & 0xFu) << 8 | (aux & 1u) << 12;
  Sym(cmd_desc, Word0(soc, ioc, init, eom, fn, CCP_ENGINE_SM4), length, src_lo, src_hi, src_mem, lsb_ctx_id, dst_lo,
      dst_hi, dst_mem, key_mem);
  return 0;
}

int zor_ccp_fill_sm4_gcm_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                             uint32_t encrypt, uint32_t aux, uint32_t size, uint32_t length, uint32_t src_lo,
                             uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id, uint32_t dst_lo, uint32_t dst_hi,
                             uint32_t dst_mem, uint32_t key_mem) {
  // No mode field exists here, and aux sits at bit 14 rather than bit 12 as in the plain SM4
  // builder.
  const uint32_t fn = (size & 0x7Fu) | (encrypt & 1u) << 7 | (aux & 1u) << 14;
  Sym(cmd_desc, Word0(soc, ioc, init, eom, fn, CCP_ENGINE_SM4_GCM), length, src_lo, src_hi, src_mem, lsb_ctx_id,
      dst_lo, dst_hi, dst_mem, key_mem);
  return 0;
}

// size comes before encrypt here but after it in the GCM builder; both are uint32_t, so a swap
// compiles silently.
int zor_ccp_fill_sm4_ctr_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                             uint32_t size, uint32_t encrypt, uint32_t step, uint32_t length, uint32_t src_lo,
                             uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id, uint32_t dst_lo, uint32_t dst_hi,
                             uint32_t dst_mem, uint32_t key_mem) {
  const uint32_t fn = (size & 0x7Fu) | (encrypt & 1u) << 7 | (step & 0x7Fu) << 8;
  Sym(cmd_desc, Word0(soc, ioc, init, eom, fn, CCP_ENGINE_SM4_CTR), length, src_lo, src_hi, src_mem, lsb_ctx_id,
      dst_lo, dst_hi, dst_mem, key_mem);
  return 0;
}

// desc_num is the room at cmd_desc, checked because HmacChain writes six descriptors. Three hash a
// 64-byte block plus the data and copy out the 32-byte digest; three more do the same for a second
// block plus that digest. For data_len 100 the inner length is 164 bytes, stored as 1312 bits.
// last sets soc on the sixth descriptor only.
int zor_fill_sm3_hmac_cmd_desc(ccp_desc *cmd_desc, uint32_t desc_num, uint32_t data_len, bool last) {
  if (cmd_desc == nullptr || desc_num < ZOR_HMAC_CHAIN_DESCS) return -1;
  HmacChain(cmd_desc, true, data_len, last);
  return 0;
}

// The chain matches the SM3 one except for the engine, since SHA type 2 shifted by 10 yields the
// same function value, 0x800.
int zor_fill_sha256_hmac_cmd_desc(ccp_desc *cmd_desc, uint32_t desc_num, uint32_t data_len, bool last) {
  if (cmd_desc == nullptr || desc_num < ZOR_HMAC_CHAIN_DESCS) return -1;
  HmacChain(cmd_desc, false, data_len, last);
  return 0;
}

// Matching is exact: the 0x10000000 bit is accepted with 0x401 and 0x402 only, so 0x10000404 gives
// -1. Results do not follow numeric order, as 0x408 maps to 2 and 0x404 to 3.
int crypt_mode_convert_ccp_mode(uint32_t alg_id) {
  switch (alg_id) {
    case 0x401: case 0x10000401: return 0;
    case 0x402: case 0x10000402: return 1;
    case 0x408: return 2;
    case 0x404: return 3;
    case 0x420: return 4;
    default: return -1;
  }
}

// The builders above do not consult these tests, so a caller has to ask before it builds a chain.
int zor_ccp_aes_is_supported(void) { return ModelAbove5(); }
int zor_ccp_aes_ecb_is_supported(void) { return ModelAbove5(); }
int zor_ccp_aes_cbc_is_supported(void) { return ModelAbove5(); }
// This answer and the next two are fixed at 0 whatever the model, even though the AES builder
// would still encode such a mode.
int zor_ccp_aes_cfb_is_supported(void) { return 0; }
int zor_ccp_aes_ofb_is_supported(void) { return 0; }
int zor_ccp_aes_ctr_is_supported(void) { return 0; }
int zor_ccp_sha256_is_supported(void) { return ModelAbove5(); }
int zor_ccp_sha512_is_supported(void) { return ModelAbove5(); }
int zor_ccp_sm4_gcm_is_supported(void) { return ModelAbove5(); }
int zor_ccp_aes_gcm_is_supported(void) { return ModelAbove5(); }

}  // extern "C"
