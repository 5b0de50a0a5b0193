/* psp_fuse.h - the firmware's fuse-programming service (PSP commands 0x140
 * to 0x143). Each call sends one command in a 4160-byte normal-heap block
 * (64-byte aligned address, not cleared) and frees it. Multi-byte
 * parameters and answers are big-endian, except the answer word of 0x140.
 *
 * Results: psp_dispatch_cmd's (0 or negative); -10 no DMA memory
 * ("cmdbuf malloc failed"). wbf_fuse_program also answers -1 when the
 * firmware's answer word is negative. Nothing is stored through the
 * wbf_status pointers on failure; any of them may be NULL. */
#ifndef QLX_PSP_FUSE_PSP_FUSE_H
#define QLX_PSP_FUSE_PSP_FUSE_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT int wbf_fuse_program(void);
QLX_EXPORT int wbf_status(uint32_t *a, uint16_t *b, uint8_t *c);
/* Sends the low 16 bits of |mode|. */
QLX_EXPORT int wbf_test_mode(int mode);
QLX_EXPORT int wbf_fuse_program_manual(uint32_t value, uint16_t value2);

QLX_END_DECLS

#endif
