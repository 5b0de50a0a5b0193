/* sdf_owner.h - owner words of the SDF layer's shared objects: which
 * process (which take of a process id) owns a pool block or a ring slot.
 *
 * An owner word is g_id (the process id * 256, bits 8-18) with 19 bits of
 * the stamp of that id's take in bits 2-7 and 19-31; bits 0-1 are left to
 * the user (the pool's block flags, the ring's "results in" bit). The
 * stamp tells a dead owner apart from a later process that took the same
 * id: an id alone names whoever holds it now. */
#ifndef QLX_SDF_SDF_OWNER_H
#define QLX_SDF_SDF_OWNER_H

#include <stdint.h>

#define SDF_OWNER_USER_BITS 0x3u   /* bits an owner word leaves to its user */
#define SDF_OWNER_ID_BITS 0x7FF00u /* g_id's bits */

/* sdf_owner_word: this process's owner word, taking a process id first
 * when it has none; 0 when none can be had (logged). */
uint32_t sdf_owner_word(void);

/* sdf_owner_gone: 1 when |word| (user bits ignored) names no living
 * process: its id is held by nobody, or by a later take (another stamp).
 * 0 when it lives or cannot be judged, and for this process's own word.
 * A word without stamp bits (a bare g_id) is judged by its id alone. */
int sdf_owner_gone(uint32_t word);

#endif
