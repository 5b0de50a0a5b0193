// agreement_handle.cpp - the process's list of key-agreement handles, each
// with its session, and their retirement.
#include "sdf/agreement/agreement_handle.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

#include "foundation/log.h"
#include "sdf/agreement/agreement_keys.h"

namespace {

// Keeps agreement records in one linked list under a mutex. A record is added, claimed for one
// step, then unclaimed or retired. Retiring calls the firmware without holding the lock, so the
// claim flag, not the mutex, keeps other claims off the record meanwhile. Session close repeats
// claim and retire until none of its records is left.
std::mutex g_mu;  // guards g_head and every record's links and claim flag
sdf_agreement_handle *g_head = nullptr;

// pprev points at whichever pointer leads to the record, g_head or a neighbour's next, so removal
// needs no walk. The caller holds g_mu; an unlisted record is left alone.
void Unlist(sdf_agreement_handle *rec) {
  if (rec->pprev == nullptr) return;
  if (rec->next != nullptr) rec->next->pprev = rec->pprev;
  *rec->pprev = rec->next;
  rec->next = nullptr;
  rec->pprev = nullptr;
}

void Free(sdf_agreement_handle *rec) {
  // A plain memset before free could be optimised away, leaving the authorisation code in the
  // heap.
  OPENSSL_cleanse(rec, sizeof *rec);
  std::free(rec);
}

// DestroyTmp: the temporary key's destruction; a slot already gone counts.
int DestroyTmp(sdf_agreement_handle *rec) {
  if (int r = sdf_agree_tmp_drop(rec->tmp_key, rec->tmp_code); r != 0) return r;
  rec->tmp_key = 0;
  return 0;
}

}  // namespace

void sdf_agreement_add(sdf_agreement_handle *rec, sdf_session_handle *owner) {
  std::lock_guard<std::mutex> g(g_mu);
  rec->owner = owner;
  rec->claimed = 0;
  rec->next = g_head;
  if (g_head != nullptr) g_head->pprev = &rec->next;
  rec->pprev = &g_head;
  g_head = rec;
}

sdf_agreement_handle *sdf_agreement_claim(sdf_session_handle *session, const void *h) {
  std::lock_guard<std::mutex> g(g_mu);
  for (sdf_agreement_handle *r = g_head; r != nullptr; r = r->next) {
    if (r != h) continue;
    if (r->owner != session || r->claimed != 0) return nullptr;
    r->claimed = 1;
    return r;
  }
  return nullptr;
}

void sdf_agreement_unclaim(sdf_agreement_handle *rec) {
  std::lock_guard<std::mutex> g(g_mu);
  rec->claimed = 0;
}

int sdf_agreement_retire(sdf_agreement_handle *rec) {
  // The key goes first: if that fails, the listed record still has the id and code for another
  // attempt.
  if (int r = DestroyTmp(rec); r != 0) {
    sdf_agreement_unclaim(rec);
    return r;
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    Unlist(rec);
  }
  Free(rec);
  return 0;
}

int sdf_agreement_session_close(sdf_session_handle *session) {
  // Each pass searches again from the head, because the list may change while the lock is
  // released.
  for (;;) {
    sdf_agreement_handle *rec = nullptr;
    {
      std::lock_guard<std::mutex> g(g_mu);
      for (sdf_agreement_handle *r = g_head; r != nullptr && rec == nullptr; r = r->next)
        if (r->owner == session) rec = r;
      if (rec == nullptr) return 0;
      rec->claimed = 1;
    }
    // Stopping here also prevents endless retries of the same record.
    if (int r = sdf_agreement_retire(rec); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "agreement handle's temporary key not destroyed %d\n", r);
      return r;
    }
  }
}

uint32_t sdf_agreement_count(const sdf_session_handle *session) {
  std::lock_guard<std::mutex> g(g_mu);
  uint32_t n = 0;
  for (const sdf_agreement_handle *r = g_head; r != nullptr; r = r->next)
    if (session == nullptr || r->owner == session) ++n;
  return n;
}
