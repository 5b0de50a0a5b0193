/* qlx_vzor.h - virtual key-manager instances of the firmware's
 * key-management service: create (with an optional 194-byte configuration
 * and label), destroy, and read the key usage of one or of all instances.
 *
 * Results as in qlx_zor.h. A failed call writes nothing into the caller's
 * buffers; every call gives back its command buffer. Thread-safe. The VIDs
 * given are judged by the firmware. */
#ifndef QLX_VZOR_H
#define QLX_VZOR_H

#include <stdint.h>

#include "qlx_export.h"

#define ZOR_ERR_VZOR_MODE 52
#define VZOR_CONFIG_LEN 194u
#define VZOR_CONFIG_MAX_ENTRIES 64u
#define VZOR_LABEL_FIELD 64u
#define VZOR_KEY_USAGE_LEN 322u
#define VZOR_ALL_USAGE_REC 328u
#define VZOR_ALL_USAGE_HEAD 8u
#define VZOR_ALL_USAGE_MAX 64u
#define VZOR_ALL_USAGE_AREA (VZOR_ALL_USAGE_HEAD + VZOR_ALL_USAGE_MAX * VZOR_ALL_USAGE_REC) /* 21000 */

QLX_BEGIN_DECLS

/* vzor_create: mode 0 or 1 (else -52); configuration NULL or 194 bytes
 * whose first u16 (entry count) is at most 64 (else -5); label NULL or a
 * string (firmware 2294 or later, else ignored with a warning; cut to 63
 * characters). On 0 *vid is the new instance's VID. */
QLX_EXPORT int vzor_create(uint32_t mode, const void *configuration, uint16_t *vid, const char *label);
QLX_EXPORT int vzor_destroy_by_vid(uint16_t vid);
/* vzor_get_key_usage_by_vid: the 322-byte usage record into key_usage. */
QLX_EXPORT int vzor_get_key_usage_by_vid(uint16_t vid, void *key_usage);
/* vzor_get_all_key_usage: buffer NULL: *length gets the size the records
 * need (8 + 328 per instance); otherwise *length is the capacity (below
 * the need: -5, unchanged) and becomes the bytes copied. An answer with
 * more than 64 records gives -6 and nothing copied. */
QLX_EXPORT int vzor_get_all_key_usage(void *buffer, uint32_t *length);

QLX_END_DECLS

#endif
