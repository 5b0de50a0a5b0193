/* sym_ring.h - the record checkers of request sub-rings 2, 3 and 4 (the
 * symmetric requests: plain firmware key, wrapped key, derived key).
 *
 * A leader runs the records of other processes; before it does, the
 * checker makes sure every buffer a record names lies in the shared
 * request pool with the length the record states: the IV (16 bytes,
 * unless the mode is ECB), the input, the output room, and the wrapped
 * key or the derivation data. A record that fails is not run (-22). */
#ifndef QLX_SDF_SYM_SYM_RING_H
#define QLX_SDF_SYM_SYM_RING_H

/* sdf_sym_ring_checkers: registers the three checkers in this process
 * (once; thread-safe). */
void sdf_sym_ring_checkers(void);

/* The checkers themselves (0, or -22), for tests. */
int sdf_sym_check_crypt(const void *record);
int sdf_sym_check_enckey(const void *record);
int sdf_sym_check_kdf(const void *record);

#endif
