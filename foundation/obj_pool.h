/* obj_pool.h - two small-object pools (64-byte and 4096-byte objects) and
 * the aligned allocator behind them, for driver contexts.
 *
 * Each pool is 2 MiB of anonymous shared memory (zeroed once at creation;
 * objects are not cleared when handed out again) with a stack of free
 * offsets. Allocation never waits: one try at the pool's spin word, then the
 * heap. Freeing spins until it holds the word, so no object is lost. A free
 * is checked: the pointer must start an object of the pool and the stack
 * must have room (a double free beyond the object count is refused and
 * logged, never written before the stack). Thread-safe; constant time. */
#ifndef QLX_FOUNDATION_OBJ_POOL_H
#define QLX_FOUNDATION_OBJ_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

#define QLX_POOL_MAP_SIZE 0x200000u
#define QLX_POOL_A_OBJ 64u
#define QLX_POOL_A_COUNT 32768
#define QLX_POOL_B_OBJ 4096u
#define QLX_POOL_B_COUNT 512

typedef struct qlx_obj_pool {
  int lock;                /* 0 free, 1 held */
  int32_t offsets[32768];  /* free object offsets from base */
  char *base;              /* NULL while the pool does not exist */
  char *end;               /* base + 2 MiB */
  int next;                /* index of the next object to hand out */
  int free_count;          /* objects on the stack */
} qlx_obj_pool;

QLX_BEGIN_DECLS

/* mem_zalloc: 64-byte aligned block of |len| rounded up to 64, first |len|
 * bytes zeroed; NULL when memory is short. Free with mem_free. */
QLX_EXPORT void *mem_zalloc(size_t len);
QLX_EXPORT void mem_free(void *p);
/* mem_pool_alloc: a pool object for 64 or 4096, else a mem_zalloc block. */
QLX_EXPORT void *mem_pool_alloc(size_t len);
/* mem_pool_free: back to its pool, or mem_free. NULL is ignored. */
QLX_EXPORT void mem_pool_free(void *p);

/* qlx_obj_pools_create: creates the pools that do not exist yet. 0, or -12
 * when a mapping fails (pool B is not tried after pool A failed). */
int qlx_obj_pools_create(void);
/* qlx_obj_pools_destroy: unmaps both pools; their objects must not be used
 * or freed afterwards. */
void qlx_obj_pools_destroy(void);
/* qlx_obj_pool_free_count: objects free in pool 0 (A) or 1 (B); -1 absent. */
int qlx_obj_pool_free_count(int which);

QLX_END_DECLS

#endif
