/* iova.h - the process's IOVA window: 0x30000000 bytes of device addresses
 * at 0x40000000 + slot * 0x30000000, one of 1024 slots.
 *
 * Slots are owned through qlx_shared_cfg->iova_owner (compare-and-swap 0 ->
 * g_id, exchange back to 0), or, while the user-space share is active, follow
 * from the process id: slot = (g_id / 256) mod 1024. Products are computed
 * in 64 bits. Thread-safe for the owner words; iova_offset/iova_size are
 * written at start-up and tear-down only. */
#ifndef QLX_FOUNDATION_IOVA_H
#define QLX_FOUNDATION_IOVA_H

#include <stdint.h>

#include "qlx_export.h"

#define QLX_IOVA_WINDOW_BASE 0x40000000ull
#define QLX_IOVA_WINDOW_SIZE 0x30000000ull
#define QLX_IOVA_BURST_OFFSET 0x20000000ull /* burst area inside the window */

QLX_BEGIN_DECLS

/* iova_offset: window start, all ones while none; iova_size: 0 or 0x30000000. */
QLX_EXPORT extern uint64_t iova_offset;
QLX_EXPORT extern uint64_t iova_size;

/* iova_alloc: a new window's device address, or (uint64_t)-1 (no block,
 * |len| above the window, every slot taken, no user-space slot). */
QLX_EXPORT uint64_t iova_alloc(uint64_t len);
/* iova_free: gives the slot of |addr| back (nothing below the window base,
 * without the block, or while the user-space share is active). */
QLX_EXPORT void iova_free(uint64_t addr);
/* qlx_user_iova_slot_alloc: slot 0 to 1023 from g_id (taking an id when
 * there is none); -12 when no id can be had; -1 when the user-space share
 * is not active. */
QLX_EXPORT int qlx_user_iova_slot_alloc(void);
/* qlx_user_iova_slot_free: nothing to do (the slot goes with the id). */
QLX_EXPORT void qlx_user_iova_slot_free(void);

QLX_END_DECLS


QLX_BEGIN_DECLS
/* qlx_iova_user_region_fits: 1 when the user DMA region of device index
 * |dev| with |len| bytes per device ends at or below the burst area
 * ((dev + 1) * len <= 0x20000000, in 64 bits), else 0: device set-up must
 * refuse a device that does not fit rather than overlap the burst area. */
int qlx_iova_user_region_fits(uint32_t dev, uint64_t len);
QLX_END_DECLS

#endif
