/* qlx_zor_desc.h - co-processor descriptors for the PSP's own engine, as
 * key-management commands carry them, and the capability tests that tell
 * which algorithms that engine may be given.
 *
 * Every builder writes the version-5 packing of one 32-byte descriptor
 * (whatever the host's co-processors are): it clears the 32 bytes, then
 * writes word 0 (soc bit 0, ioc bit 1, init bit 3, eom bit 4, the function
 * in bits 5-19, the engine in bits 20-23) and the words it names. Flag
 * arguments contribute only their bit 0; other arguments are cut to their
 * field's width (memory types 2 bits, lsb_ctx_id 8 bits, high address
 * parts 16 bits). Memory types: 1 the engine's LSB (slot x 32), 2 and 3
 * areas the firmware binds to the request (address 0). The builders touch
 * only the caller's descriptors: no DMA memory, no queue, no state; they
 * are re-entrant. The capability tests read the processor's model on
 * every call (1 for a model above 5). */
#ifndef QLX_ZOR_DESC_H
#define QLX_ZOR_DESC_H

#include <stdbool.h>
#include <stdint.h>

#include "qlx_ccp_desc.h"
#include "qlx_export.h"

/* The LSB slot holding the hash state of the SM3 and SHA descriptors. */
#define ZOR_CCP_HASH_SLOT 17u
#define ZOR_CCP_MEM_LSB 1u
#define ZOR_CCP_MEM_REQ_IN 2u
#define ZOR_CCP_MEM_REQ_OUT 3u
#define ZOR_CCP_SM2_VERIFY 0u
#define ZOR_CCP_SM2_LP 1u
#define ZOR_CCP_SM2_SIGN 3u
#define ZOR_HMAC_CHAIN_DESCS 6u

QLX_BEGIN_DECLS

/* Pass-through (engine 5): source LSB slot src_slot (src_lo = slot x 32),
 * destination dst_addr (bits 0-47). */
QLX_EXPORT void zor_ccp_fill_pt_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                                    uint32_t byteswap, uint32_t bitwise, uint32_t length, uint32_t src_slot,
                                    uint32_t src_mem, uint64_t dst_addr, uint32_t dst_mem);
/* SHA (engine 3) and SM3 (engine 9): context in LSB slot 17; with eom the
 * message's total length in bits (total_len x 8) in words 4-5. */
QLX_EXPORT void zor_ccp_fill_sha_cmd(ccp_desc *cmd_desc, uint32_t sha_type, uint32_t soc, uint32_t ioc, uint32_t init,
                                     uint32_t eom, uint32_t length, uint64_t src_addr, uint32_t src_mem,
                                     uint64_t total_len);
QLX_EXPORT void zor_ccp_fill_sm3_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                                     uint32_t length, uint64_t src_addr, uint32_t src_mem, uint64_t total_len);
/* SM2 (engine 8): init and eom set; length 160 (verify, mode 0) or 96 (lP
 * 1, sign 3). 0; -2 null cmd_desc (logged); -14 another mode (nothing
 * written, no message). */
QLX_EXPORT int zor_ccp_fill_sm2_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t rand, uint32_t mode,
                                    uint32_t src_mem, uint32_t dst_mem);
/* AES (engine 0), SM4 (0xA), SM4-GCM (0xC), SM4-CTR (0xB): the named words
 * as given; key address 0. Always 0. */
QLX_EXPORT int zor_ccp_fill_aes_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                                    uint32_t encrypt, uint32_t mode, uint32_t type, uint32_t size, uint32_t length,
                                    uint32_t src_lo, uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id,
                                    uint32_t dst_lo, uint32_t dst_hi, uint32_t dst_mem, uint32_t key_mem);
QLX_EXPORT int zor_ccp_fill_sm4_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                                    uint32_t encrypt, uint32_t mode, uint32_t aux, uint32_t length, uint32_t src_lo,
                                    uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id, uint32_t dst_lo,
                                    uint32_t dst_hi, uint32_t dst_mem, uint32_t key_mem);
QLX_EXPORT int zor_ccp_fill_sm4_gcm_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                                        uint32_t encrypt, uint32_t aux, uint32_t size, uint32_t length,
                                        uint32_t src_lo, uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id,
                                        uint32_t dst_lo, uint32_t dst_hi, uint32_t dst_mem, uint32_t key_mem);
QLX_EXPORT int zor_ccp_fill_sm4_ctr_cmd(ccp_desc *cmd_desc, uint32_t soc, uint32_t ioc, uint32_t init, uint32_t eom,
                                        uint32_t size, uint32_t encrypt, uint32_t step, uint32_t length,
                                        uint32_t src_lo, uint32_t src_hi, uint32_t src_mem, uint32_t lsb_ctx_id,
                                        uint32_t dst_lo, uint32_t dst_hi, uint32_t dst_mem, uint32_t key_mem);
/* The six-descriptor HMAC chain (inner hash start and finish, inner hash
 * out of the engine, outer hash start and finish, HMAC out; only the last
 * carries soc, and only when |last|). 0, or -1 (nothing written) for a
 * null cmd_desc or desc_num below 6. */
QLX_EXPORT int zor_fill_sm3_hmac_cmd_desc(ccp_desc *cmd_desc, uint32_t desc_num, uint32_t data_len, bool last);
QLX_EXPORT int zor_fill_sha256_hmac_cmd_desc(ccp_desc *cmd_desc, uint32_t desc_num, uint32_t data_len, bool last);
/* The engine mode of an SM4 or AES algorithm id: ECB 0, CBC 1, SM4 OFB 2,
 * SM4 CFB 3, SM4 CTR 4; -1 for any other id (AES CFB, OFB, CTR too). */
QLX_EXPORT int crypt_mode_convert_ccp_mode(uint32_t alg_id);

QLX_EXPORT int zor_ccp_aes_is_supported(void);
QLX_EXPORT int zor_ccp_aes_ecb_is_supported(void);
QLX_EXPORT int zor_ccp_aes_cbc_is_supported(void);
QLX_EXPORT int zor_ccp_aes_cfb_is_supported(void); /* 0 always */
QLX_EXPORT int zor_ccp_aes_ofb_is_supported(void); /* 0 always */
QLX_EXPORT int zor_ccp_aes_ctr_is_supported(void); /* 0 always */
QLX_EXPORT int zor_ccp_sha256_is_supported(void);
QLX_EXPORT int zor_ccp_sha512_is_supported(void);
QLX_EXPORT int zor_ccp_sm4_gcm_is_supported(void);
QLX_EXPORT int zor_ccp_aes_gcm_is_supported(void);

QLX_END_DECLS

#endif
