/* psp_sme_request.h - the fixed request word of the PSP command 0x301
 * (PSP_CMD_GET_SME_STATE).
 *
 * The firmware answers the SME state query only when the u32 at offset 0 of
 * the command buffer holds this word; the library writes it and the
 * simulated firmware checks it. One definition for both sides. */
#ifndef QLX_SIM_SHARED_PSP_SME_REQUEST_H
#define QLX_SIM_SHARED_PSP_SME_REQUEST_H

#define PSP_SME_REQUEST_WORD 0x534D4551u /* "QEMS" little-endian */

#endif
