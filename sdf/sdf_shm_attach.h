/* sdf_shm_attach.h - creating or attaching one of the SDF layer's shared
 * objects at its fixed address, with one initialiser elected.
 *
 * sdf_shm_attach: opens (creating when needed, mode 0660 with the
 * configured group) the POSIX shared-memory object |name|. A process is
 * elected without waiting by an OFD write lock, which holds only when no
 * other process is attached, so what the object holds was left by ended
 * processes: it backs the object with |len| bytes, maps it at |addr|
 * (never over another mapping; 0: anywhere, for an object that holds no
 * pointers), calls |initialise| on it and turns its
 * lock into a read lock in place. Another process waits (bounded by the
 * SDF time-out) for a read lock, maps the object and asks |prepared|
 * whether an initialiser finished ("%s was never initialised" otherwise).
 * The descriptor stays open, holding the read lock, for the life of the
 * process (*fd_out). |stop| (may be NULL) is called with
 * SDF_SHM_STOP_ELECTED, _INITIALISED and _ATTACH_WAIT for tests. Returns
 * the mapping, or NULL (logged with the messages "shm_open %s",
 * "ftruncate failed %s", "mmap failed %s", "flock with LOCK_SH %s";
 * nothing stays open or mapped). */
#ifndef QLX_SDF_SDF_SHM_ATTACH_H
#define QLX_SDF_SDF_SHM_ATTACH_H

#include <stdint.h>

enum { SDF_SHM_STOP_ELECTED = 1, SDF_SHM_STOP_INITIALISED, SDF_SHM_STOP_ATTACH_WAIT };

void *sdf_shm_attach(const char *name, uint64_t len, uint64_t addr, void (*initialise)(void *base, void *arg),
                     bool (*prepared)(const void *base, void *arg), void *arg, void (*stop)(int point), int *fd_out);

#endif
