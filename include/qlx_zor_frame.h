/* qlx_zor_frame.h - the key-management command frame: the layouts every
 * key-management command shares and the exported helpers that size a
 * command, carve its parameter sub-buffers and fill a guest's map table.
 *
 * A command is one buffer in the normal PSP DMA heap: the 12-byte
 * zor_cmd_head, the sub-command's fixed parameters, then (offset mode) the
 * parameter sub-buffers carved behind the fixed part, or (legacy mode)
 * location fields pointing at separate DMA blocks. A guest in legacy mode
 * sends a map table naming every location field with the command. All
 * layouts are little-endian and packed. The functions keep no state and
 * are thread-safe. */
#ifndef QLX_ZOR_FRAME_H
#define QLX_ZOR_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor.h"

#define MAX_BATCH_NUMS 128
#define ZOR_CMD_ALIGN 64u       /* plain, counted and direct-batch buffers */
#define ZOR_BATCH_ALIGN 32u     /* x2p buffers, record areas and data */
#define ZOR_MIN_BUF_SIZE 4096u  /* smallest command buffer */
#define ZOR_LOC_OFFSET_BIT (1ULL << 63)
#define ZOR_MAP_ENTRY_SIZE 28u
#define ZOR_BATCH_WORDS 32

QLX_BEGIN_DECLS

/* zor_cmd_head: size (the buffer size), length (offset mode: the size;
 * legacy mode: the fixed part), sub-command. */
typedef struct __attribute__((packed)) zor_cmd_head {
  uint32_t size;
  uint32_t length;
  uint32_t sub_cmd;
} zor_cmd_head;

/* zor_batch_head: the direct batch form; phy_addr is the buffer's own
 * physical address (both modes). Records follow at 24. */
typedef struct __attribute__((packed)) zor_batch_head {
  zor_cmd_head head;
  uint64_t phy_addr;
  uint32_t num;
} zor_batch_head;

/* zor_x2p_loc: a location and the length of what it addresses. */
typedef struct __attribute__((packed)) zor_x2p_loc {
  uint64_t location;
  uint32_t length;
} zor_x2p_loc;

/* zor_x2p_head: the sliced form; families append further pairs. */
typedef struct __attribute__((packed)) zor_x2p_head {
  zor_cmd_head head;
  uint32_t count;
  zor_x2p_loc req;
} zor_x2p_head;

/* mem_adaptive_head: the sub-allocator of one command. */
typedef struct mem_adaptive_head {
  uint64_t base;  /* start of the (aligned) command buffer */
  uint32_t size;  /* its capacity */
  uint32_t start; /* first sub-buffer offset: the header length */
  uint32_t cur;   /* next free offset */
  uint32_t count; /* live sub-buffers */
} mem_adaptive_head;

/* map_tbl: the address-translation table of a guest command in legacy
 * mode: a count, then packed 28-byte entries. */
typedef struct __attribute__((packed)) map_tbl_entry {
  uint64_t parent_pa; /* buffer that holds the 8-byte address field */
  uint32_t offset;    /* offset of the field inside it */
  uint32_t size;      /* length of what the field points to */
  uint32_t align;     /* alignment that buffer needs (0: none) */
  uint64_t hva;       /* 0 from the library */
} map_tbl_entry;

typedef struct __attribute__((packed)) map_tbl {
  uint32_t map_tbl_nums;
  map_tbl_entry entries[];
} map_tbl;

/* zor_batch_param: the slice description a splitter hands to its execute
 * step. words[0] is the request-record alignment and words[1] the data
 * alignment (32 each unless a family says otherwise); families keep their
 * own values in the further words. */
typedef struct zor_batch_param {
  uint32_t cmd_id;       /* 0x120 before sizing, then as sizing sets it */
  uint32_t max_buf_size; /* get_max_mem_alloc_size() */
  uint32_t buf_align;    /* 32 */
  uint32_t buf_size;     /* computed for the slice */
  uint32_t head_len;     /* the sub-allocator start */
  uint32_t words[ZOR_BATCH_WORDS];
} zor_batch_param;
#define ZOR_BP_REQ_ALIGN 0
#define ZOR_BP_DATA_ALIGN 1

/* zor_sub_command: the u32 at offset 8. */
enum zor_sub_command {
  ZOR_SUB_API_EXAMPLE = 0x0000,
  ZOR_SUB_CTRL_DEBUG = 0x0001,
  ZOR_SUB_UK_GET_AUTH_NONCE = 0x0800,
  ZOR_SUB_UK_IMPORT_CERT = 0x0801,
  ZOR_SUB_UK_VERIFY_LOGIN_TOKEN = 0x0802,
  ZOR_SUB_UK_AGREEMENT_DATA = 0x0803,
  ZOR_SUB_UK_AGREEMENT_KEY = 0x0804,
  ZOR_SUB_UK_TRANSMIT_CIPHER_DATA = 0x0805,
  ZOR_SUB_UK_CLEAR_DATA = 0x0806,
  ZOR_SUB_VZOR_CREATE = 0x0900,
  ZOR_SUB_VZOR_DESTROY = 0x0901,
  ZOR_SUB_VZOR_KEY_USAGE = 0x0902,
  ZOR_SUB_VZOR_ALL_KEY_USAGE = 0x0903,
  ZOR_SUB_VZOR_KEY_BACKUP = 0x0905,
  ZOR_SUB_VZOR_KEY_RESTORE = 0x0906,
  ZOR_SUB_EXTERNAL_KEY_BUFFER = 0x1000,
  ZOR_SUB_DEVICE_INFO = 0x1001,
  ZOR_SUB_KEY_INFO = 0x1002,
  ZOR_SUB_KEY_GEN = 0x1003,
  ZOR_SUB_KEY_REFRESH = 0x1004,
  ZOR_SUB_KEY_IMAGE_LOAD = 0x1006,
  ZOR_SUB_KEY_IMAGE_SAVE = 0x1007,
  ZOR_SUB_DEV_PUBKEY_CERT_EXPORT = 0x1008,
  ZOR_SUB_CHANGE_SYSAUTH = 0x1009,
  ZOR_SUB_TP_CERT_IMPORT = 0x100A,
  ZOR_SUB_DEVICE_CONFIG_SET = 0x100B,
  ZOR_SUB_DEVICE_CONFIG_SHOW = 0x100C,
  ZOR_SUB_KEY_BACKUP = 0x100D,
  ZOR_SUB_KEY_RESTORE = 0x100E,
  ZOR_SUB_GET_KEY_USAGE = 0x100F,
  ZOR_SUB_DEVICE_INFO2 = 0x1010,
  ZOR_SUB_INTERNAL_KEY_GEN = 0x10FF,
  ZOR_SUB_CHANGE_KEYAUTH = 0x1100,
  ZOR_SUB_ECC_PUBKEY_EXPORT_BATCH = 0x1101,
  ZOR_SUB_SYM_KEYGEN_BATCH = 0x1102,
  ZOR_SUB_ASYM_KEYGEN_BATCH = 0x1103,
  ZOR_SUB_KEY_IMPORT_BATCH = 0x1104,
  ZOR_SUB_KDF_BATCH = 0x1105,
  ZOR_SUB_KEY_DESTROY_BATCH = 0x1106,
  ZOR_SUB_SYMKEY_EXPORT_BATCH = 0x1107,
  ZOR_SUB_ECC_PUBKEY_KEY_EXPORT_BATCH = 0x1108,
  ZOR_SUB_RSA_PUBKEY_KEY_EXPORT_BATCH = 0x1109,
  ZOR_SUB_ECC_SIGN_BATCH = 0x110A,
  ZOR_SUB_RSA_SIGN_BATCH = 0x110B,
  ZOR_SUB_ECC_DECRYPT_BATCH = 0x110C,
  ZOR_SUB_RSA_DECRYPT_BATCH = 0x110D,
  ZOR_SUB_CMAC_BATCH = 0x110F,
  ZOR_SUB_RSA_PUBKEY_EXPORT_BATCH = 0x1111,
  ZOR_SUB_ECC_SHAREDKEY_GEN_BATCH = 0x1112,
  ZOR_SUB_ECC_SHAREDKEY_EXPORT_BATCH = 0x1113,
  ZOR_SUB_ECC_ENCRYPT_BATCH = 0x1118,
  ZOR_SUB_CCP_SM2_LP_BATCH = 0x1119,
  ZOR_SUB_ECC_VERIFY_BATCH = 0x1121,
  ZOR_SUB_AIGIS_PUBKEY_EXPORT_BATCH = 0x1125,
  ZOR_SUB_AIGIS_SIGN_BATCH = 0x1126,
  ZOR_SUB_CHECK_KEYAUTH_BATCH = 0x1127,
  ZOR_SUB_KEY_ENCRYPT_CONVERT_BATCH = 0x1128,
};

/* zor_get_cmd_param_adaptive: sizes a command for |param_len| bytes of
 * parameters: *buf_size 4096 up to 4096, else param_len rounded up to 16;
 * *cmd_id 0x128 in offset mode (0x122 kept), 0x120 in legacy mode. 0, or
 * -4097 (logged) when the command mode is not known: outputs unchanged. */
QLX_EXPORT int zor_get_cmd_param_adaptive(uint64_t param_len, uint64_t *buf_size, uint32_t *cmd_id);
QLX_EXPORT void mem_adaptive_head_init(mem_adaptive_head *head, uint64_t base, uint32_t size, uint32_t start);
/* Offset mode: base + cur when |length| fits (no alignment of its own),
 * else null; legacy mode: a DMA block of |length| bytes or null. */
QLX_EXPORT void *psp_mem_alloc_adaptive(mem_adaptive_head *head, uint64_t length);
/* Offset mode: one live sub-buffer less for p in [base, base + cur), and
 * cur back at start after the last; other pointers ignored. Legacy mode:
 * the block is released (psp_cmd_release). Always 0. */
QLX_EXPORT int psp_mem_free_adaptive(mem_adaptive_head *head, void *p);
/* Offset mode (p - base) | 1 << 63; legacy mode the physical address. */
QLX_EXPORT uint64_t psp_mem_location_get(mem_adaptive_head *head, void *p);
/* Appends one entry (hva 0). 0, or -6 (logged, table unchanged) when the
 * table is full or offset + 8 is not below parent_size. */
QLX_EXPORT int map_tbl_fill(map_tbl *tbl, uint32_t max_entries, uint64_t parent_pa, uint32_t parent_size,
                            uint32_t offset, uint32_t size, uint32_t align);
/* The table's entries as debug lines (only with PSP debugging on). */
QLX_EXPORT void map_tbl_dump(const char *label, const map_tbl *tbl);
/* floor(log2 n); 0 for 0 and 1. */
QLX_EXPORT int get_logarithm(uint32_t n);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(zor_cmd_head) == 12);
static_assert(sizeof(zor_batch_head) == 24 && offsetof(zor_batch_head, phy_addr) == 12 &&
              offsetof(zor_batch_head, num) == 20);
static_assert(sizeof(zor_x2p_loc) == 12 && sizeof(zor_x2p_head) == 28 && offsetof(zor_x2p_head, req) == 16);
static_assert(sizeof(mem_adaptive_head) == 24);
static_assert(sizeof(map_tbl_entry) == ZOR_MAP_ENTRY_SIZE && offsetof(map_tbl_entry, hva) == 20);
static_assert(sizeof(map_tbl) == 4);
static_assert(offsetof(zor_batch_param, head_len) == 16 && offsetof(zor_batch_param, words) == 20);
#endif

#endif
