/* psp_platform.h - firmware commands that manage the PSP platform itself.
 *
 * Each builds its buffer in the normal DMA heap, sends it with
 * psp_dispatch_cmd (host: always the mailbox; guest: refused with -1),
 * copies the answer out only on success and frees its blocks. Results: 0,
 * psp_dispatch_cmd's negative result, -1 (-2 for decrypt_by_ikek) for bad
 * arguments, -10 without DMA memory. Blocking up to the transport's T;
 * thread-safe. */
#ifndef QLX_PSP_PSP_PLATFORM_H
#define QLX_PSP_PSP_PLATFORM_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

typedef struct psp_blob {
  uint64_t addr;
  uint32_t len;
} psp_blob;

typedef struct __attribute__((packed)) xqsc_cert_param {
  uint64_t xqscsk;
  uint32_t xqscsk_len;
  uint64_t cert;
  uint32_t cert_len;
} xqsc_cert_param;

typedef struct psp_hyp_rc {
  int code;
  const char *name;
} psp_hyp_rc;

QLX_EXPORT extern const psp_hyp_rc g_hyp_rc[2];

#define PSP_FW_IMAGE_MAX 0x80000u

QLX_EXPORT int platform_init(void);
QLX_EXPORT int platform_shutdown(void);
QLX_EXPORT int platform_status(uint8_t out[12]);
QLX_EXPORT int download_firmware(const psp_blob *image);
QLX_EXPORT int get_id(const psp_blob *out);
QLX_EXPORT int decrypt_by_ikek(uint8_t data[16]);
QLX_EXPORT int xqsc_cert_import(const xqsc_cert_param *param);
QLX_EXPORT int psp_get_sme_state(uint32_t *state);
QLX_EXPORT int psp_get_state(uint8_t out[28]);
QLX_EXPORT const char *get_hyp_rc_str(int code);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(xqsc_cert_param) == 24);
#endif

#endif
