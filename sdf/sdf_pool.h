/* sdf_pool.h - the shared request pool: a best-fit heap in the POSIX
 * shared-memory object "sdf_mem_pool", mapped at one address in every
 * process (QLX_VA_SDF_POOL), so that a request record posted on the
 * shared request ring may point into it and a batch leader of another
 * process reads and writes the buffers it points to.
 *
 * Object: a 536-byte head, then the block area (0x8000000 bytes from
 * device open). Blocks tile the area without gaps; each starts with a
 * 72-byte header directly before its data. Free blocks are on one list
 * sorted by size, then address; free neighbours are always merged. Every
 * pointer stored inside is an address valid in every process.
 *
 * The pool lock is an owner word: 0 free, else the holder's owner id
 * (g_id, taken from the process-id bitmap at attach when the process has
 * none). A waiter that finds the holder dead takes the word over (after
 * the dump of the lock-owner records) and, when the dead holder was inside
 * a change (the head's op word still names it), rebuilds the free list and
 * the count from the block chain. Every change keeps the chain whole: a
 * block's size is the one word that commits a split or a merge.
 *
 * Ownership: an allocated block belongs to the process that took it (its
 * owner word, sdf/sdf_owner.h, is in the header's padding word, with two
 * flags: a thread's buffer, and retired). Only the owner frees it (sdf_mem_free), except
 * that the blocks of a dead owner may be freed by anyone
 * (sdf_mem_reclaim_owner) once nobody can still write them. At normal exit
 * a process returns every block it holds except retired ones; a thread
 * returns its thread buffers when it exits.
 *
 * All calls are thread-safe. Every wait is bounded by the SDF time-out
 * (global_sdf_timeout, 10,000 ms when 0). */
#ifndef QLX_SDF_SDF_POOL_H
#define QLX_SDF_SDF_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_sdf.h"

#define SDF_MEM_POOL_NAME "sdf_mem_pool"
#define SDF_MEM_POOL_SIZE 0x8000000u /* block area of the device-open pool */
#define SDF_POOL_HEAD_SIZE 536u
#define SDF_POOL_BLOCK_HEADER 72u
#define SDF_POOL_NAME_LEN 512u

struct sdf_pool_block;

/* sdf_pool_head: the object's first 536 bytes. */
struct sdf_pool_head {
  int32_t lock;  /* owner word: 0 free, else the holder's owner id */
  int32_t op;    /* the holder's owner id while it changes the pool, else 0 */
  uint64_t blocks_in_use;
  sdf_pool_block *free_list; /* smallest first; equal sizes by address */
  char name[SDF_POOL_NAME_LEN];
};

/* Owner-word flags of an allocated block (owner ids keep bits 0-1 clear). */
#define SDF_BLOCK_THREAD 0x1u  /* a thread's buffer: returned when the thread exits */
#define SDF_BLOCK_RETIRED 0x2u /* kept when its thread or process ends */
#define SDF_BLOCK_FLAGS 0x3u

/* sdf_pool_block: the header before every block's data. */
struct sdf_pool_block {
  sdf_pool_block *free_next;   /* free blocks only */
  sdf_pool_block *free_prev;   /* the first free block: the head's free_list field */
  sdf_pool_block *proc_next;   /* allocated blocks: the owner process's list */
  sdf_pool_block **proc_pprev; /* ... address of the previous proc_next or of the list head */
  sdf_pool_block *lower;       /* the block just below, or NULL */
  sdf_pool_block *higher;      /* the block just above, or NULL */
  uint32_t in_use;             /* 1 allocated, 0 free */
  uint32_t owner_id;           /* allocated: owner id | SDF_BLOCK_* flags; free: 0 */
  sdf_pool_head *owner;        /* the pool head */
  uint64_t size;               /* bytes including this header */
};

/* g_sdf_mem_pool, sdf_mem_alloc and sdf_mem_free: see qlx_sdf.h. */

/* sdf_mem_pool_create: creates or attaches the pool object |name| with a
 * block area of |size| bytes (a multiple of 8, at least 144) at |addr|.
 * The object is made mode 0660 with the configured group and backed at
 * creation. One process is elected without waiting by an OFD write lock
 * (it holds when no other process is attached), initialises the pool
 * (clearing whatever processes that died left, the data of their blocks
 * too) and turns its lock into a read lock in place; the others wait for a read lock (bounded). Every
 * attached process keeps its read lock (the descriptor stays open). The
 * mapping never replaces another (an address in use fails). The first
 * success registers the exit handler and the fork handler; when the ring
 * is attached already, it also returns the blocks of dead owners
 * (sdf_ring_reclaim_dead; the ring's attachment does it otherwise).
 * Returns the head, or NULL (logged; nothing stays open or mapped). */
sdf_pool_head *sdf_mem_pool_create(const char *name, uint32_t size, uint64_t addr);

/* sdf_mem_pool_attach: the pool of device open (SDF_MEM_POOL_NAME,
 * SDF_MEM_POOL_SIZE, QLX_VA_SDF_POOL) into g_sdf_mem_pool, once per
 * process; later calls return it. NULL on failure (tried again next time).
 * Exported (C name) for the SDF module objects. */
QLX_BEGIN_DECLS
QLX_EXPORT sdf_pool_head *sdf_mem_pool_attach(void);
QLX_END_DECLS

/* sdf_mem_atexit: returns every block this process holds, except retired
 * ones, to the pool (run at exit, or when the library is unloaded). */
void sdf_mem_atexit(void);

/* sdf_mem_retire: marks a block of this process retired: a late writer of
 * another process may still write it, so neither the thread's nor the
 * process's end returns it. It is freed later by sdf_mem_free, or after
 * the process died by sdf_mem_reclaim_owner. 0, or -1 (refused as
 * sdf_mem_free refuses). */
int sdf_mem_retire(void *ptr);

/* sdf_mem_block_owner: the owner word (owner id | flags) of the allocated
 * block at |ptr|, 0 when |ptr| is no allocated block of the pool. */
uint32_t sdf_mem_block_owner(const void *ptr);

/* sdf_mem_reclaim_owner: frees every block whose owner is |owner_id| (the
 * flags ignored) when that owner is dead (judged by the process-id
 * records), its data wiped first (the owner's data is never handed on). Returns the number freed, or -1 when the owner is alive (or
 * cannot be judged) or the lock was not had. The caller makes sure that
 * no writer still holds a pointer into these blocks. */
int sdf_mem_reclaim_owner(void *pool, uint32_t owner_id);

/* sdf_mem_reclaim_dead: frees the blocks of every dead owner (judged by
 * owner word: a later process that took the same process id is another
 * owner) except the owners in |busy| (|nbusy| words, flags ignored),
 * whose blocks a writer may still hold. The number freed, or -1 when the
 * lock was not had. */
int sdf_mem_reclaim_dead(void *pool, const uint32_t *busy, int nbusy);

/* Thread buffers: blocks a thread takes once and keeps for its later
 * requests; returned when the thread exits (a retired one is not). */
enum sdf_thread_buf {
  SDF_BUF_SIGN = 0, /* sdf_sign_alloc_data, 160 bytes */
  SDF_BUF_DEC,      /* sdf_dec_alloc_data, 1,024 bytes */
  SDF_BUF_SM4,      /* sdf_sm4_alloc_data, 0x20010 bytes */
  SDF_BUF_COUNT
};
extern __thread void *sdf_sign_alloc_data;
extern __thread void *sdf_dec_alloc_data;
extern __thread void *sdf_sm4_alloc_data;
/* sdf_thread_buf_size: the size of buffer |which|, 0 for another value. */
size_t sdf_thread_buf_size(int which);
/* sdf_thread_buf: the thread's buffer |which| from the attached pool,
 * taken on first use; NULL without a pool or a block. */
void *sdf_thread_buf(int which);
/* sdf_thread_buf_retire: retires the thread's buffer |which| (see
 * sdf_mem_retire) and forgets it: the next sdf_thread_buf takes another. */
void sdf_thread_buf_retire(int which);

#endif
