/* qlx_zor_dev.h - device information and the key buffer and key
 * information commands of the key-management service that the PSP
 * bring-up uses.
 *
 * Results as in qlx_zor.h: 0, a negated firmware status, or an errno-style
 * value (-2 missing pointer, -6 above 128 records, -10 no DMA memory,
 * -13 zero count). Thread-safe. */
#ifndef QLX_ZOR_DEV_H
#define QLX_ZOR_DEV_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor.h"

QLX_BEGIN_DECLS

/* zor_device_info: the firmware's 52-byte device information. */
typedef struct __attribute__((packed)) zor_device_info {
  uint32_t version;
  uint32_t fw_build; /* the firmware build number, the system's feature gate */
  uint8_t opaque0[12];
  uint8_t serial[16];
  uint8_t opaque1[16];
} zor_device_info;

/* zor_device_info_get: the device information; the first successful query
 * learns the command mode (0x128 answered 17 or 1: legacy). */
QLX_EXPORT int zor_device_info_get(zor_device_info *info);
/* zor_external_key_buffer_set: tells the firmware where the host key
 * buffer lies (physical address, size). */
QLX_EXPORT int zor_external_key_buffer_set(uint64_t pa, uint32_t size);
/* zor_key_info_get: status, info and state of |num| (1..128) records. */
QLX_EXPORT int zor_key_info_get(zor_key_info_req *reqs, uint32_t num);

/* zor_key_usage: the firmware's 322-byte key-usage summary. */
typedef struct zor_key_usage {
  uint8_t bytes[322];
} zor_key_usage;
/* Key generation (0x1003), under the system authorisation (0x10FF), and
 * refresh (0x1004): 1..128 records, each returned as the firmware left
 * it; a batch naming an RSA internal key goes one record per command and
 * stops at the first failure. Success saves the root-key image. */
QLX_EXPORT int zor_key_gen(zor_key_gen_req *reqs, uint32_t num);
QLX_EXPORT int zor_internal_key_gen(const zor_auth_info *sysauth, zor_key_gen_req *reqs, uint32_t num);
QLX_EXPORT int zor_key_refresh(zor_key_gen_req *reqs, uint32_t num);
QLX_EXPORT int zor_get_key_usage(zor_key_usage *usage);
/* Authorisations: role 0 or 1 (not sent; above 1: -14); key batches of
 * 1..128 records whose status words carry the per-key results. */
QLX_EXPORT int zor_change_sysauth(uint32_t role, const zor_auth_info *old_auth, const zor_auth_info *new_auth);
QLX_EXPORT int zor_change_keyauth(zor_keyauth_change_req *reqs, uint32_t num);
QLX_EXPORT int zor_check_keyauth_batch(zor_key_auth_req *reqs, uint32_t num);
/* zor_ctrl_debug: the debug control word (always PSP command 0x120). */
QLX_EXPORT int zor_ctrl_debug(uint32_t value, const uint32_t *dp);
/* zor_device_info_get2: the 2232-byte extended device information. */
#define ZOR_DEVICE_INFO2_LEN 2232u
QLX_EXPORT int zor_device_info_get2(void *info);
/* zor_device_config_set: item 0..5 (low 8 bits), 1..64 data bytes (item 2
 * exactly 64), under the system authorisation; saves the root-key image on
 * success (firmware 2095 and later). */
QLX_EXPORT int zor_device_config_set(const zor_auth_info *sysauth, uint32_t item, const void *data,
                                     uint32_t length);
/* zor_device_config_show: buf NULL: *length = the item's answer length
 * (no command). Else *length must hold it and is set to it. */
QLX_EXPORT int zor_device_config_show(uint32_t item, void *buf, uint32_t *length);
/* zor_self_check / zor_check_fw_version_valid: the device-information
 * query's result. */
QLX_EXPORT int zor_self_check(void);
QLX_EXPORT int zor_check_fw_version_valid(void);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(zor_device_info) == 52, "device information layout");
static_assert(sizeof(zor_key_usage) == 322, "key usage layout");
#endif

#endif
