/* psp_ulv.h - wrappers around the processor's key-management instructions.
 *
 * ulv_selftest (): the self-test instruction; 0, 1 (ZF) or 2 (ZF and CF),
 * -1 when it reports CF without ZF.
 * ulv_sm4_encrypt_ins / ulv_sm4_decrypt_ins (a, in, b, out): one SM4 block
 * with the processor's key-management instruction; 0 with |out| written
 * when the instruction clears ZF, 1 (|out| untouched) when it sets ZF.
 *
 * The instructions raise SIGILL on processors without them. Whether they
 * are present is learnt once per process by executing the self-test in a
 * child made with _Fork (no fork handlers run); without them every wrapper
 * returns -95 and the first call logs it. Thread-safe; no lock. */
#ifndef QLX_PSP_PSP_ULV_H
#define QLX_PSP_PSP_ULV_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define PSP_ULV_ABSENT (-95)

QLX_EXPORT int ulv_selftest(void);
QLX_EXPORT int ulv_sm4_encrypt_ins(uint64_t a, const uint8_t in[16], const uint8_t b[16], uint8_t out[16]);
QLX_EXPORT int ulv_sm4_decrypt_ins(uint64_t a, const uint8_t in[16], const uint8_t b[16], uint8_t out[16]);
/* psp_ulv_forget_probe: the next call probes again (tests). */
void psp_ulv_forget_probe(void);

QLX_END_DECLS

#endif
