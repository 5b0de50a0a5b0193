/* psp_init.h - bringing the PSP layer up in a process, and the
 * key-management start that goes with it.
 *
 * psp_dev_init maps "/etc/psp_config" and decides, by an election on the
 * file's flock, whether this process initialises the record, re-attaches
 * to it alone (repairing what dead processes left) or attaches shared.
 * The election and the downgrade of the winner's exclusive flock to a
 * shared one run under an OFD write lock on the same file, so no late
 * starter can win the exclusive flock in the moment between the winner's
 * release of LOCK_EX and its LOCK_SH (which would reset live processes'
 * heap and ring). Every wait here is bounded and logs while it waits. */
#ifndef QLX_PSP_PSP_INIT_H
#define QLX_PSP_PSP_INIT_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* psp_dev_init: 0, -1 (a guest meeting a record of layout 2 or below; every
 * later call returns -1 too), or -256 .. -265. with_zor 1 adds the
 * key-management start (run once per process, also when a first call
 * skipped it). */
QLX_EXPORT int psp_dev_init(int with_zor);
/* zor_dev_init: psp_dev_init(1); any failure is -4097. */
QLX_EXPORT int zor_dev_init(void);
/* record_psp_fw_version: fills fw_version from the device information when
 * it is 0 (a failure is a warning and leaves 0). */
QLX_EXPORT void record_psp_fw_version(void);
/* get_sme_stat: 1 memory encryption active, 2 not, 0 unknown. */
QLX_EXPORT int get_sme_stat(void);
/* get_zor_max_timeout: ZOR_TIMEOUT_MS into global_zor_timeout (0 when
 * unset or invalid, with a warning for invalid). 0 or -1. */
QLX_EXPORT int get_zor_max_timeout(void);

/* Internal steps. */
int psp_init_exclusive(void);
int psp_attach_exclusive(void);
int psp_attach_shared(void);
int psp_init_old(void);
int psp_zor_start(void);
/* psp_init_release_attach: the common ending's release of this process's
 * heap pages, MMIO window and driver mutex page. */
void psp_init_release_attach(void);
/* psp_init_wait_ms: the bound of the bring-up's cross-process waits. */
int psp_init_wait_ms(void);

/* Test hooks: called (when set) while this process holds the election
 * (after it initialised or re-attached, before the downgrade), and inside
 * the key-management start while zor_init_state is held. */
extern void (*psp_init_gap_hook_for_test)(void);
/* Called (when set) inside the winner's lock conversion: its exclusive
 * flock given up, its shared one not yet taken. */
extern void (*psp_init_convert_hook_for_test)(void);
extern void (*psp_zor_hold_hook_for_test)(void);

QLX_END_DECLS

#endif
