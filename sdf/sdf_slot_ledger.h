/* sdf_slot_ledger.h - which process holds which firmware session-key slot,
 * so that the slots of a process that ended without closing its sessions
 * (killed, or a plain exit) are destroyed by a later process instead of
 * filling the firmware's key store for good.
 *
 * The ledger is the POSIX shared-memory object "sdf_slot_ledger" (mode
 * 0660 with the configured group, like the ring and the pool): 4,096
 * entries of {owner word, key id, authorisation code}. The owner word is
 * sdf_owner_word() (sdf/sdf_owner.h), judged dead by sdf_owner_gone, the
 * judgement the ring and the pool use. The code is what the firmware asks
 * before it destroys a slot; it is the same code the shared ring's records
 * carry, visible to the same processes, and it is wiped from the entry
 * when the entry is released.
 *
 * A slot is noted once its handle exists and forgotten before its
 * destruction is sent, so that an entry never names a slot the firmware
 * may have given to another key (it hands out the lowest free index);
 * noting an id also drops any older entry with that id (the firmware only
 * hands out a free index, so the older key is gone). A process killed
 * between a destruction and the note of a slot that stayed leaks that slot
 * rather than risk a wrong code.
 *
 * The ledger is created by the first process that needs it; a ledger left
 * by processes that all ended is kept as it is (their slots are still in
 * the firmware). All calls are thread-safe and never fail the caller: a
 * ledger that cannot be had, or is full, is logged and the slot is not
 * noted. */
#ifndef QLX_SDF_SDF_SLOT_LEDGER_H
#define QLX_SDF_SDF_SLOT_LEDGER_H

#include <stdint.h>

#include "qlx_export.h"

#define SDF_SLOT_LEDGER_NAME "sdf_slot_ledger"
#define SDF_SLOT_LEDGER_ENTRIES 4096u

/* sdf_slot_entry: one entry; a cross-process format. owner: 0 free, else
 * an owner word with bit 0 set while the entry is being written or
 * released by the process its word names. */
struct sdf_slot_entry {
  uint32_t owner;
  uint32_t key_id;
  uint8_t code[4];
  uint32_t pad;
};

struct sdf_slot_ledger {
  uint64_t magic;
  uint32_t entries;
  uint32_t pad;
  sdf_slot_entry e[SDF_SLOT_LEDGER_ENTRIES];
};

#ifdef __cplusplus
static_assert(sizeof(sdf_slot_entry) == 16, "ledger entry");
static_assert(sizeof(sdf_slot_ledger) == 16 + 16 * SDF_SLOT_LEDGER_ENTRIES, "ledger");
#endif

/* The ledger is process-wide state: the SDF module objects call the
 * library's (exported, C names). */
QLX_BEGIN_DECLS

/* sdf_slot_note: notes firmware slot |key_id| (0: nothing) with |code| (4
 * bytes) as this process's. */
QLX_EXPORT void sdf_slot_note(uint32_t key_id, const uint8_t *code);

/* sdf_slot_forget: drops this process's entry of |key_id| (0 or none:
 * nothing). Called before the slot's destruction is sent. */
QLX_EXPORT void sdf_slot_forget(uint32_t key_id);

/* sdf_slot_reclaim_dead: destroys the noted slots of dead owners (one
 * firmware call per slot; a slot already gone, or whose code the firmware
 * no longer takes, leaves the ledger too, logged). The number of slots
 * destroyed, or -1 without a ledger. Run at every device open and
 * session open. */
QLX_EXPORT int sdf_slot_reclaim_dead(void);

/* sdf_slot_ledger_get: the attached ledger (attached on first use), or
 * NULL. For tests. */
struct sdf_slot_ledger *sdf_slot_ledger_get(void);

QLX_END_DECLS

#endif
