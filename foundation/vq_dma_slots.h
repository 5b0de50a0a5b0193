/* vq_dma_slots.h - the 16 DMA slots of each virtual queue's DMA area.
 *
 * Slot s of virtual queue v covers bytes s * vq_dma_mem_slot_size[v] to
 * (s + 1) * vq_dma_mem_slot_size[v] - 1 of the queue's area; its word
 * qlx_shared_cfg->dma_mem_state[v][s] is 1 while taken (compare-and-swap,
 * no lock, never sleeps), shared by every process and thread of the queue.
 * Results: -200 invalid argument or inconsistent slot word, -201 full. */
#ifndef QLX_FOUNDATION_VQ_DMA_SLOTS_H
#define QLX_FOUNDATION_VQ_DMA_SLOTS_H

#include "qlx_export.h"

#define QLX_VQ_MEM_EINVAL (-200)
#define QLX_VQ_MEM_FULL (-201)

QLX_BEGIN_DECLS
/* qlx_vq_mem_alloc: a free slot (0 to 15) for |len| bytes (at most one slot
 * length), -200 or -201. */
QLX_EXPORT int qlx_vq_mem_alloc(int vq, int len);
/* qlx_vq_mem_free: gives back the slots covering |len| bytes from |first|
 * (never past slot 15). 0, or -200 (bad argument, or a slot not taken: the
 * slots before it stay freed). While the vq's queue has a timed-out command
 * of this process pending, the slots stay taken (0 all the same) until the
 * device has passed it; a claim that finds no free slot, or a later
 * release, gives them back then (foundation/dma_defer.h). */
QLX_EXPORT int qlx_vq_mem_free(int vq, int first, int len);
/* qlx_vq_mem_occupied_count: taken slots (0 to 16), or -1 for a bad vq. */
QLX_EXPORT int qlx_vq_mem_occupied_count(int vq);
QLX_END_DECLS

#endif
