/* qlx_zor.h - the key-management service of the PSP firmware: result
 * codes, key identifiers and authorisations, the audit log, the root-key
 * image, and key images, backups and restores.
 *
 * Results: 0, a negated firmware status (-1 to -71), a negated library code
 * (-4097 command mode unknown or bring-up failed, -4098, -4099 time-out),
 * or an errno-style value (-2 missing pointer, -5 bad length, -6 beyond a
 * limit, -7 wrong command mode, -10 no memory or a request larger than one
 * DMA block, -13 zero count, -14 unsupported type, -17 firmware too old,
 * -27 a file too large for one command, -51 VID 0). All functions are
 * thread-safe; every DMA buffer a call takes is given back before it
 * returns. Requests are little-endian and packed. */
#ifndef QLX_ZOR_H
#define QLX_ZOR_H

#include <stdint.h>
#include <stdio.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* --- result codes --- */
typedef struct zor_rc_entry {
  int code;
  const char *name;
} zor_rc_entry;
#define ZOR_RC_COUNT 75
#define ZOR_NORMAL 0
#define ZOR_ERR_SIZE_SMALL 5
#define ZOR_ERR_STATUS 7
#define ZOR_KEY_FILE_DAMAGED 9
#define ZOR_ERR_API 11
#define ZOR_UNSUPPORTED_CMD 17
#define ZOR_INVALID_VID 51
/* Library codes (returned negated). */
#define ZOR_ERR_INIT 4097
#define ZOR_ERR_ROLE 4098
#define ZOR_ERR_TIMEOUT 4099
/* g_zor_rc: codes 0-71 of the firmware, then 4097-4099 of the library. */
QLX_EXPORT extern const zor_rc_entry g_zor_rc[ZOR_RC_COUNT];
/* get_zor_rc_str: the name of |code|, "unknown error" when it has none. */
QLX_EXPORT const char *get_zor_rc_str(int code);

/* --- key identifiers and authorisations --- */
/* zor_key_id: type << 24 | index; index 0 the device key, 0xFFFFFF every
 * index of the type. */
#define ZOR_KEY_ID(type, index) ((uint32_t)(type) << 24 | ((uint32_t)(index) & 0xFFFFFFu))
#define ZOR_KEY_INDEX_ALL 0xFFFFFFu
enum zor_key_type {
  ZOR_KT_KEK = 0x02,
  ZOR_KT_ISK_SM2_SIGN = 0x0A,
  ZOR_KT_ISK_SM2_ENCRYPT = 0x0B,
  ZOR_KT_ISK_RSA_2048_SIGN = 0x1A,
  ZOR_KT_ISK_RSA_2048_ENCRYPT = 0x1B,
  ZOR_KT_ISK_PQC_AIGIS2_SIGN = 0x1E,
  ZOR_KT_APP_SM4 = 0x82,
  ZOR_KT_APP_SYM_128 = 0x84,
  ZOR_KT_APP_SYM_192 = 0x85,
  ZOR_KT_APP_SYM_256 = 0x86,
  ZOR_KT_APP_SYM_8 = 0x87,
  ZOR_KT_APP_SM2 = 0x89,
  ZOR_KT_APP_RSA_1024 = 0x8F,
  ZOR_KT_APP_RSA_2048 = 0x90,
  ZOR_KT_APP_RSA_4096 = 0x91,
  ZOR_KT_APP_SYM_OTHER = 0x9F,
};
#define ZOR_AUTH_OWN 1u
#define ZOR_AUTH_SYSTEM 0x101u
/* zor_auth_info: u32 type, 4-byte code, 28 zero bytes. */
typedef struct __attribute__((packed)) zor_auth_info {
  uint32_t type;
  uint8_t code[4];
  uint8_t reserved[28];
} zor_auth_info;
typedef struct __attribute__((packed)) zor_key_auth_req {
  int32_t status;
  uint32_t key_id;
  zor_auth_info auth;
} zor_key_auth_req;
typedef struct __attribute__((packed)) zor_keyauth_change_req {
  int32_t status;
  uint32_t key_id;
  zor_auth_info old_auth;
  zor_auth_info new_auth;
} zor_keyauth_change_req;
typedef struct __attribute__((packed)) zor_key_gen_req {
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  zor_auth_info auth;
} zor_key_gen_req;
typedef struct __attribute__((packed)) zor_key_info_req {
  int32_t status;
  uint32_t info;
  uint32_t key_id;
  uint32_t state;
} zor_key_info_req;
QLX_EXPORT extern const uint8_t g_dev_ktypes[2];
QLX_EXPORT extern const uint8_t g_intl_ktypes[6];
QLX_EXPORT extern const uint8_t g_app_ktypes[9];
/* zor_get_sym_block_and_iv_size: block and IV size of a symmetric key type
 * (low 8 bits count); 0, or -14 with both outputs untouched. */
QLX_EXPORT int zor_get_sym_block_and_iv_size(uint32_t *block_size, uint32_t *iv_size, uint32_t key_type);
/* zor_key_is_internal: 1 when the key id's type byte lies in 0x01..0x1E. */
QLX_EXPORT int zor_key_is_internal(uint32_t key_id);

/* --- audit log and file helpers --- */
/* zor_write_log_to_file: one audit record in "/var/log/qlx/zor.log",
 * formatted whole and written with one write on an O_APPEND descriptor (so
 * records of several threads and processes never mix); the file is made
 * 0660 with the configured shm_group. 0 or -256. */
QLX_EXPORT int zor_write_log_to_file(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* readx / writex: 0 when exactly |len| bytes moved (EINTR resumed); -1. */
QLX_EXPORT int readx(FILE *f, void *buf, uint64_t len);
QLX_EXPORT int writex(FILE *f, const void *buf, uint64_t len);

/* --- root-key image and service checks --- */
#define ZOR_ROOTKEY_IMG "/etc/zor_rootkey_img"
#define ZOR_ROOTKEY_CONTAINER "/etc/zor_rootkey_container"
#define ZOR_ROOTKEY_CONTAINER_BAK "/etc/zor_rootkey_container.bak"
/* zor_finish: after a successful command |sub_cmd| that changes internal
 * keys, advances the key-store generation of the shared PSP record and
 * saves the root-key image; 0 or the save's result (logged). */
QLX_EXPORT int zor_finish(uint32_t sub_cmd);
/* zor_save_rootkey_image: fetches the image and replaces the image file
 * atomically (temporary file, fsync, rename; written in place only when
 * the rename is refused), under an OFD lock on "<image>.lock" held across
 * fetch and write, so the last writer holds the newest image. 0 or
 * negative. Blocks at most the command time-out on the lock. */
QLX_EXPORT int zor_save_rootkey_image(void);
/* zor_load_rootkey_image: hands the image file to the firmware; 0 also
 * when there is no file or an empty one. */
QLX_EXPORT int zor_load_rootkey_image(void);
/* zor_api_example: the firmware test command; logs the answered word. */
QLX_EXPORT int zor_api_example(uint32_t value);

/* --- key images, backup and restore --- */
QLX_EXPORT int zor_key_image_load(const void *image, uint32_t length);
/* image NULL: size query into *length. */
QLX_EXPORT int zor_key_image_save(void *image, uint32_t *length);
QLX_EXPORT int zor_key_backup(const zor_auth_info *sysauth, uint32_t mode, const void *cert_chain,
                              uint32_t cert_chain_len, void *shared_data, uint32_t *shared_len, void *image,
                              uint32_t *length);
QLX_EXPORT int zor_key_restore(const zor_auth_info *sysauth, uint32_t mode, const void *shared_data,
                               uint32_t shared_len, const void *image, uint32_t length);
QLX_EXPORT int vzor_key_backup_by_vid(uint16_t vid, uint32_t mode, const void *cert_chain, uint32_t cert_chain_len,
                                      void *shared_data, uint32_t *shared_len, void *image, uint32_t *length);
QLX_EXPORT int vzor_key_restore_by_vid(uint16_t vid, uint32_t mode, const void *shared_data, uint32_t shared_len,
                                       const void *image, uint32_t length);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(zor_auth_info) == 36 && sizeof(zor_key_auth_req) == 44 && sizeof(zor_keyauth_change_req) == 80 &&
              sizeof(zor_key_gen_req) == 48 && sizeof(zor_key_info_req) == 16);
#endif

#endif
