// sdf_slot_ledger.cpp - the ledger of firmware session-key slots by owner:
// noting, forgetting, and destroying the slots of dead owners.
#include "sdf/sdf_slot_ledger.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_owner.h"
#include "sdf/sdf_shm_attach.h"

namespace {

constexpr uint64_t kMagic = 0x31524744454c5453ull;  // "STLEDGR1"
constexpr uint32_t kBusy = 1u;                      // owner bit 0: being written or released
constexpr int32_t kKeyNotExist = 15;                // the firmware's "no key in that slot"
constexpr int32_t kAuthCode = 37;                   // ... "wrong authorisation code"

sdf_slot_ledger *g_ledger = nullptr;
int g_fd = -1;

void Initialise(void *base, void *) {
  auto *l = static_cast<sdf_slot_ledger *>(base);
  // Left by processes that all ended: their slots are still in the
  // firmware, so their entries stay (entries caught mid-write are
  // released by the next scan).
  if (l->magic == kMagic && l->entries == SDF_SLOT_LEDGER_ENTRIES) return;
  std::memset(l, 0, sizeof *l);
  l->entries = SDF_SLOT_LEDGER_ENTRIES;
  __atomic_store_n(&l->magic, kMagic, __ATOMIC_RELEASE);
}

bool Prepared(const void *base, void *) {
  const auto *l = static_cast<const sdf_slot_ledger *>(base);
  return __atomic_load_n(&l->magic, __ATOMIC_ACQUIRE) == kMagic && l->entries == SDF_SLOT_LEDGER_ENTRIES;
}

sdf_slot_ledger *Ledger() {
  sdf_slot_ledger *l = __atomic_load_n(&g_ledger, __ATOMIC_ACQUIRE);
  if (l != nullptr) return l;
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  l = __atomic_load_n(&g_ledger, __ATOMIC_ACQUIRE);
  if (l != nullptr) return l;
  l = static_cast<sdf_slot_ledger *>(sdf_shm_attach(SDF_SLOT_LEDGER_NAME, sizeof(sdf_slot_ledger), 0, Initialise,
                                                    Prepared, nullptr, nullptr, &g_fd));
  if (l == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "session-key slot ledger not attached: slots of dead processes are not reclaimed\n");
    return nullptr;
  }
  __atomic_store_n(&g_ledger, l, __ATOMIC_RELEASE);
  return l;
}

// Releases entry |e|, which the caller holds busy: the code is wiped
// before the entry is free (release: the next taker sees it cleared).
void Release(sdf_slot_entry *e) {
  OPENSSL_cleanse(e->code, sizeof e->code);
  __atomic_store_n(&e->key_id, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&e->owner, 0u, __ATOMIC_RELEASE);
}

bool Claim(sdf_slot_entry *e, uint32_t from, uint32_t to) {
  // acquire: the claimer sees the id and code the previous holder wrote.
  return __atomic_compare_exchange_n(&e->owner, &from, to, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Destroys the slot of entry |e| (held busy by the caller; |was| its
// owner word before). true when the entry is to be released.
bool DestroyDead(sdf_slot_entry *e, uint32_t was, int *destroyed) {
  zor_key_destroy_req req;
  std::memset(&req, 0, sizeof req);
  req.key_id = __atomic_load_n(&e->key_id, __ATOMIC_RELAXED);
  if (req.key_id == 0 || fill_auth_info(&req.auth, e->code) != 0) return true;
  const int rc = zor_key_destroy_batch(&req, 1);
  const int32_t st = req.status;
  OPENSSL_cleanse(&req, sizeof req);
  if (rc == 0 && st == 0) {
    ++*destroyed;
    return true;
  }
  if (rc == 0 && (st == kKeyNotExist || st == kAuthCode)) {
    // Gone already, or the index holds another key now: the entry is stale.
    QLX_LOG(QLX_LOG_WARNING, "session-key slot 0x%x of dead owner 0x%x no longer there (status %d): entry dropped\n",
            static_cast<unsigned>(e->key_id), static_cast<unsigned>(was), st);
    return true;
  }
  QLX_LOG(QLX_LOG_ERR, "session-key slot 0x%x of dead owner 0x%x not destroyed: %d, status %d\n",
          static_cast<unsigned>(e->key_id), static_cast<unsigned>(was), rc, st);
  return false;
}

}  // namespace

sdf_slot_ledger *sdf_slot_ledger_get(void) { return Ledger(); }

void sdf_slot_note(uint32_t key_id, const uint8_t *code) {
  if (key_id == 0 || code == nullptr) return;
  sdf_slot_ledger *l = Ledger();
  const uint32_t me = sdf_owner_word();
  if (l == nullptr || me == 0) return;
  // An older entry of this id names a key the firmware no longer has.
  for (sdf_slot_entry &e : l->e) {
    const uint32_t w = __atomic_load_n(&e.owner, __ATOMIC_ACQUIRE);
    if (w == 0 || (w & kBusy) != 0 || __atomic_load_n(&e.key_id, __ATOMIC_RELAXED) != key_id) continue;
    if (Claim(&e, w, me | kBusy)) {
      if (e.key_id == key_id) Release(&e);
      else __atomic_store_n(&e.owner, w, __ATOMIC_RELEASE);
    }
  }
  for (sdf_slot_entry &e : l->e) {
    if (__atomic_load_n(&e.owner, __ATOMIC_RELAXED) != 0 || !Claim(&e, 0, me | kBusy)) continue;
    __atomic_store_n(&e.key_id, key_id, __ATOMIC_RELAXED);
    std::memcpy(e.code, code, sizeof e.code);
    __atomic_store_n(&e.owner, me, __ATOMIC_RELEASE);  // the entry is complete
    return;
  }
  QLX_LOG(QLX_LOG_WARNING, "session-key slot ledger full: slot 0x%x is not reclaimed if this process dies\n",
          static_cast<unsigned>(key_id));
}

void sdf_slot_forget(uint32_t key_id) {
  if (key_id == 0) return;
  sdf_slot_ledger *l = __atomic_load_n(&g_ledger, __ATOMIC_ACQUIRE);
  const uint32_t me = sdf_owner_word();
  if (l == nullptr || me == 0) return;
  for (sdf_slot_entry &e : l->e) {
    if (__atomic_load_n(&e.owner, __ATOMIC_RELAXED) != me || __atomic_load_n(&e.key_id, __ATOMIC_RELAXED) != key_id)
      continue;
    if (Claim(&e, me, me | kBusy)) {
      Release(&e);
      return;
    }
  }
}

int sdf_slot_reclaim_dead(void) {
  sdf_slot_ledger *l = Ledger();
  const uint32_t me = sdf_owner_word();
  if (l == nullptr || me == 0) return -1;
  sdf::OwnerJudge judge;
  int destroyed = 0;
  for (sdf_slot_entry &e : l->e) {
    const uint32_t w = __atomic_load_n(&e.owner, __ATOMIC_ACQUIRE);
    if (w == 0 || (w & ~kBusy) == me || !judge.Gone(w)) continue;
    if (!Claim(&e, w, me | kBusy)) continue;  // another process took it first
    if ((w & kBusy) != 0) {
      // Its owner died while writing or releasing it: whether the slot
      // still has this code cannot be told, so it is not sent.
      QLX_LOG(QLX_LOG_WARNING, "session-key slot ledger: entry left mid-change by dead owner 0x%x dropped\n",
              static_cast<unsigned>(w & ~kBusy));
      Release(&e);
      continue;
    }
    if (DestroyDead(&e, w, &destroyed)) Release(&e);
    else __atomic_store_n(&e.owner, w, __ATOMIC_RELEASE);  // tried again at a later scan
  }
  if (destroyed > 0) QLX_LOG(QLX_LOG_INFO, "%d session-key slots of dead processes destroyed\n", destroyed);
  return destroyed;
}
