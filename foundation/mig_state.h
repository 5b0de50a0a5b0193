/* mig_state.h - the migration page "/dev/qlx_mig" of a guest.
 *
 * 0x1040 bytes shared with the guest's kernel module: int32 use counts of
 * guest process index i at 4 * i (i < 1024), 0x1000 running word, 0x1004
 * epoch, 0x1008 resume state (0 not resumed, 0xF being resumed, 0xFF done).
 * On bare metal every routine returns at once. The per-operation checks
 * (qlx_migrate_in_progress, use counts) make no system call.
 *
 * Safety: the process index from the module is refused when >= 1024 (the
 * attachment then fails). The re-initialisation after a migration waits
 * (bounded, 5 s) until this process's use count is 0 before tearing the
 * library down; on timeout the request goes to software and a later call
 * retries. */
#ifndef QLX_FOUNDATION_MIG_STATE_H
#define QLX_FOUNDATION_MIG_STATE_H

#include <stdint.h>

#include "qlx_export.h"

#define QLX_MIG_NODE "/dev/qlx_mig"
#define QLX_MIG_PAGE_SIZE 0x1040u
#define QLX_MIG_OP_GET_PIDX 1
#define QLX_MIG_MAX_PIDX 1024
#define QLX_MIG_RUNNING_OFF 0x1000u
#define QLX_MIG_EPOCH_OFF 0x1004u
#define QLX_MIG_RESUME_OFF 0x1008u
#define QLX_MIG_EPOCH_REINIT 0x7FFFFFFF

QLX_BEGIN_DECLS

QLX_EXPORT extern void *qlx_migrate_state;
extern int qlx_mig_fd;
extern int32_t qlx_mig_pidx;
extern int32_t qlx_mig_epoch;

/* qlx_shared_migrate_state_mmap: attaches the page (0 also when the node is
 * absent or on a second call); after a migration one process of the guest
 * re-enumerates the PCI functions. 0 or -1. */
QLX_EXPORT int qlx_shared_migrate_state_mmap(void);
/* qlx_migrate_state_release: unmaps and closes the page (nothing when not
 * attached). */
void qlx_migrate_state_release(void);
/* qlx_pci_enumeration_resume: removes every guest function, re-registers
 * its id with vfio-pci and rescans. 0; -22 a sysfs step failed; -1 the PCI
 * devices directory cannot be opened. */
QLX_EXPORT int qlx_pci_enumeration_resume(void);
/* qlx_process_used_count_inc / _dec: count an operation of this process in
 * flight (inside a guest with the page attached; nothing otherwise). An
 * operation that begins while this process re-initialises after a
 * migration waits in _inc until the library is set up again (bounded,
 * 60 s, logged every 5 s), so a re-initialisation never tears the library
 * down under an operation that took its count after the quiesce check. */
QLX_EXPORT void qlx_process_used_count_inc(void);
QLX_EXPORT void qlx_process_used_count_dec(void);
QLX_EXPORT int qlx_migrate_in_progress(void);
QLX_EXPORT int qlx_ccp_initialize_suspend(void);
/* qlx_get_method_from_migrate_state: 3 (software) or 0 (no constraint). */
QLX_EXPORT int qlx_get_method_from_migrate_state(void);

QLX_END_DECLS

#endif
