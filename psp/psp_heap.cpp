// psp_heap.cpp - the two PSP DMA heaps: best-fit allocation from per-node
// size-sorted free lists, merging frees, growth by single 2 MiB pages, and
// the public calls that wrap them in the heap's cross-process mutex with
// the thread's signals blocked.
#include "psp/psp_heap.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "psp/psp_backing.h"
#include "psp/psp_cmd.h"
#include "psp/psp_guard.h"
#include "psp/psp_lock.h"

extern "C" {
uint64_t non_permanent_mapped_pages_num = 0;
uint64_t permanent_mapped_pages_num = 0;
heap_elem *local_alloc_list = nullptr;
uint64_t total_mgmt_refcount = 0;
__thread uint64_t local_mgmt_refcount = 0;
void (*psp_heap_step_hook_for_test)(int step) = nullptr;
}

namespace {

constexpr uint64_t kHdr = PSP_HEAP_ELEM_SIZE;
constexpr uint64_t kMinRest = 71;  // a found element is split only above this

psp_heap *g_heaps[2] = {nullptr, nullptr};
std::atomic<uint32_t> g_fail_nth{0};

uint64_t &Mapped(int permanent) { return permanent ? permanent_mapped_pages_num : non_permanent_mapped_pages_num; }

// The owner written into normal-heap blocks: a number this process draws
// from the shared record once per attachment (and again in a fork child),
// so no two processes sharing the record hold the same one, whatever
// their pid namespaces (pids repeat across them). Bit 31 is set: never
// the pid a library of the older form wrote as owner.
std::atomic<uint32_t> g_owner{0};
static_assert(PSP_HEAP_OWNER_SEQ_OFFSET >= PSP_KEY_STORE_GEN_OFFSET + 8 && PSP_HEAP_OWNER_SEQ_OFFSET % 4 == 0 &&
              PSP_HEAP_OWNER_SEQ_OFFSET + 4 <= PSP_CONFIG_SIZE);

uint32_t *OwnerSeq() {
  if (g_psp_config == nullptr) return nullptr;
  return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(g_psp_config) + PSP_HEAP_OWNER_SEQ_OFFSET);
}

// The process id (refreshed in a fork child: getpid is a system call on
// every glibc we support); the fork child also draws a new owner.
pid_t g_pid = 0;
std::once_flag g_pid_once;
void RefreshPid() {
  g_pid = getpid();
  g_owner.store(0, std::memory_order_relaxed);
}
pid_t Pid() {
  std::call_once(g_pid_once, [] {
    RefreshPid();
    pthread_atfork(nullptr, nullptr, RefreshPid);
  });
  return g_pid;
}

// OwnerId: this process's owner of normal-heap blocks (drawn at the first
// use; called with the normal heap's mutex held).
uint32_t OwnerId() {
  (void)Pid();  // the fork handler is in place before the first draw
  uint32_t o = g_owner.load(std::memory_order_relaxed);
  if (o == 0) {
    uint32_t *seq = OwnerSeq();
    const uint32_t n = seq == nullptr ? 0 : __atomic_add_fetch(seq, 1, __ATOMIC_RELAXED);
    o = 0x80000000u | (n & 0x7FFFFFFFu);
    g_owner.store(o, std::memory_order_relaxed);
  }
  return o;
}

heap_elem *Elem(void *block) { return reinterpret_cast<heap_elem *>(static_cast<uint8_t *>(block) - kHdr); }
void *Block(heap_elem *e) { return reinterpret_cast<uint8_t *>(e) + kHdr; }

// Kept blocks of timed-out mailbox commands (this process's, under the
// normal heap's mutex), released once the firmware answered the command.
struct Kept {
  heap_elem *elem;
  uint32_t seq;
};
// Never destroyed: a free at process exit (after static destructors) may
// still reach it.
std::vector<Kept> &g_kept = *new std::vector<Kept>();
size_t g_kept_count = 0;  // g_kept.size(), read without the mutex
pid_t g_kept_pid = 0;

void ForgetKept() {
  g_kept.clear();
  __atomic_store_n(&g_kept_count, size_t{0}, __ATOMIC_RELEASE);
}

void KeepUntilAnswered(heap_elem *e, uint32_t seq) {
  if (seq == 0) return;
  if (g_kept_pid != Pid()) g_kept.clear();
  g_kept_pid = Pid();
  try {
    g_kept.push_back(Kept{e, seq});
  } catch (const std::bad_alloc &) {
    return;  // stays kept until the heap is rebuilt
  }
  __atomic_store_n(&g_kept_count, g_kept.size(), __ATOMIC_RELEASE);
}
heap_elem *At(heap_elem *e, uint64_t off) {
  return reinterpret_cast<heap_elem *>(reinterpret_cast<uint8_t *>(e) + off);
}

void Unlink(heap_elem *e) {
  *e->pprev = e->next;
  if (e->next != nullptr) e->next->pprev = e->pprev;
  e->next = nullptr;
  e->pprev = nullptr;
}

void LocalPush(heap_elem *e) {
  e->local_next = local_alloc_list;
  e->local_pprev = &local_alloc_list;
  if (local_alloc_list != nullptr) local_alloc_list->local_pprev = &e->local_next;
  local_alloc_list = e;
}

void LocalUnlink(heap_elem *e) {
  if (e->local_pprev != nullptr) *e->local_pprev = e->local_next;
  if (e->local_next != nullptr) e->local_next->local_pprev = e->local_pprev;
  e->local_next = nullptr;
  e->local_pprev = nullptr;
}

// Inserts |e| into its page's list: sorted by size, then by address.
void InsertFree(heap_elem *e) {
  heap_elem **pp = &e->page->list->head;
  while (*pp != nullptr && ((*pp)->size < e->size || ((*pp)->size == e->size && *pp < e))) pp = &(*pp)->next;
  e->next = *pp;
  e->pprev = pp;
  if (*pp != nullptr) (*pp)->pprev = &e->next;
  *pp = e;
}

// Debug output of the heaps (PSP_DEBUG): to standard error, never to the
// application's standard output.
void DbgRaw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void DbgRaw(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) {
    ssize_t w = write(STDERR_FILENO, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    (void)w;
  }
}

void DumpLists(const psp_heap *h) {
  for (const psp_free_list &l : h->nodes) {
    if (l.head == nullptr) continue;
    DbgRaw("NUMA index %u, pages num %u:\n", l.node, l.pages_num);
    for (const heap_elem *e = l.head; e != nullptr; e = e->next)
      DbgRaw("elem %p(0x%lx), size %lu\n", static_cast<const void *>(e), static_cast<unsigned long>(e->page->pa),
             static_cast<unsigned long>(e->size));
  }
  DbgRaw("\n");
}

heap_elem *HeapAlloc(int permanent, uint64_t size) {
  psp_heap *h = g_heaps[permanent];
  if (try_update_hugepage_map(permanent) != 0) {
    QLX_LOG(QLX_LOG_ERR, "update hugepage map failed\n");
    return nullptr;
  }
  heap_elem *found = nullptr;
  if (size <= PSP_MAX_ALLOC) {  // size + 72 cannot wrap below this
    // Rounded to 8 so that every header is aligned (elements are cut from
    // the top of free ones, so sizes decide where headers lie).
    const uint64_t need = (size + kHdr + 7) & ~uint64_t{7};
    for (int n = 0; n < PSP_NUMA_LISTS && found == nullptr; ++n)
      for (heap_elem *e = h->nodes[n].head; e != nullptr; e = e->next)
        if (e->size >= need) {
          found = e;
          break;
        }
    if (found != nullptr) {
      const uint64_t rest = found->size - need;
      if (rest > kMinRest) {
        heap_elem *blk = At(found, rest);
        elem_init(blk, need, found->page);
        blk->prev_addr = found;
        blk->next_addr = found->next_addr;
        if (blk->next_addr != nullptr) blk->next_addr->prev_addr = blk;
        if (psp_heap_step_hook_for_test != nullptr) psp_heap_step_hook_for_test(PSP_HEAP_STEP_SPLIT);
        Unlink(found);
        found->size = rest;
        found->next_addr = blk;
        InsertFree(found);
        found = blk;
      } else {
        Unlink(found);
      }
      found->state = 1;
      found->page->list->allocated += 1;
    }
  }
  if (psp_sys_dbg_is_open()) node_elem_check("alloc", permanent);
  return found;
}

// Steps of a free after the checks: counters, wipe, state, merges,
// insertion. The state changes before the merges: a holder that dies in
// them leaves free elements that the rebuild of the lists joins.
void HeapFree(heap_elem *e) {
  e->page->list->allocated -= 1;
  memset(Block(e), 0, e->size - kHdr);
  e->state = 0;
  e->owner = 0;
  if (psp_heap_step_hook_for_test != nullptr) psp_heap_step_hook_for_test(PSP_HEAP_STEP_FREE);
  heap_elem *n = e->next_addr;
  if (n != nullptr && n->state == 0) {
    Unlink(n);
    e->size += n->size;
    e->next_addr = n->next_addr;
    if (e->next_addr != nullptr) e->next_addr->prev_addr = e;
    memset(n, 0, kHdr);
  }
  heap_elem *p = e->prev_addr;
  if (p != nullptr && p->state == 0) {
    Unlink(p);
    p->size += e->size;
    p->next_addr = e->next_addr;
    if (p->next_addr != nullptr) p->next_addr->prev_addr = p;
    memset(e, 0, kHdr);
    e = p;
  }
  e->state = 0;
  e->owner = 0;
  InsertFree(e);
}

// RebuildPiece: the elements of one 2 MiB piece of |pg| (at |off|), walked
// by their sizes from the piece's start. Every change of a chain keeps that
// walk whole at each step: a split writes the new element's header before
// the old element shrinks onto it, a merge grows the lower element over the
// upper one before that one's header goes, and a page is cut into pieces
// from its front. So the walk meets whole elements even where a holder died
// half-way; the links by address are made again from it, neighbouring free
// elements are joined, and the free ones go on the list. false (nothing
// changed) for headers no step leaves behind.
bool RebuildPiece(psp_page *pg, uint64_t off) {
  const uint64_t end = pg->len - off < PSP_PIECE_SIZE ? pg->len - off : PSP_PIECE_SIZE;
  auto *first = reinterpret_cast<heap_elem *>(pg->va + off);
  // A page whose cutting into pieces stopped: its last cut element runs to
  // the page's end; cut it at this piece's end.
  if (first->page == pg && first->state == 0 && first->size == pg->len - off && first->size > end) {
    heap_elem *rest = At(first, end);
    elem_init(rest, first->size - end, pg);
    first->size = end;
  }
  for (uint64_t walked = 0; walked < end;) {
    const heap_elem *e = At(first, walked);
    if (e->page != pg || e->size < kHdr || (e->size & 7) != 0 || e->size > end - walked || e->state > 1) return false;
    walked += e->size;
  }
  heap_elem *prev = nullptr;
  for (uint64_t walked = 0; walked < end;) {
    heap_elem *e = At(first, walked);
    walked += e->size;
    if (prev != nullptr && prev->state == 0 && e->state == 0) {
      prev->size += e->size;
      memset(e, 0, kHdr);
      continue;
    }
    e->prev_addr = prev;
    e->next_addr = nullptr;
    if (prev != nullptr) prev->next_addr = e;
    prev = e;
  }
  for (heap_elem *e = first; e != nullptr; e = e->next_addr) {
    if (e->state == 0) {
      e->owner = 0;
      InsertFree(e);
    } else {
      pg->list->allocated += 1;
    }
  }
  return true;
}

// RebuildLists: the free lists and counts of |heap| from the element chains
// of its first |pages| pages (the caller holds the heap's mutex or is alone
// and has those pages mapped). A piece with broken headers is left off the
// lists (its memory is lost until the heap is reset): -1, else 0.
int RebuildLists(psp_heap *heap, uint32_t pages) {
  for (psp_free_list &l : heap->nodes) {
    l.allocated = 0;
    l.head = nullptr;
  }
  int r = 0;
  const uint32_t count = pages < PSP_HEAP_MAX_PAGES ? pages : PSP_HEAP_MAX_PAGES;
  for (uint32_t i = 0; i < count; ++i) {
    psp_page *pg = &heap->pages[i];
    if (!pg->added || pg->list == nullptr || pg->va == 0) continue;
    for (uint64_t off = 0; off < pg->len; off += PSP_PIECE_SIZE) {
      if (RebuildPiece(pg, off)) continue;
      QLX_LOG(QLX_LOG_ERR, "heap page %u piece at 0x%lx broken, left off the lists\n", i,
              static_cast<unsigned long>(off));
      r = -1;
    }
  }
  return r;
}

// A free is accepted only for a live block of heap |permanent| that lies in
// a page this process has mapped, whose header names that page, and (owner
// 0 for the permanent-heap calls) whose owner is |owner|. Run with the
// heap's mutex held and its pages mapped.
bool LiveBlock(int permanent, void *block, uint32_t owner, const char *fn) {
  const psp_heap *h = g_heaps[permanent];
  const uint64_t addr = reinterpret_cast<uint64_t>(block);
  const char *why = nullptr;
  if (block == nullptr) {
    why = "null block";
  } else if (h->page_size == 0 || Mapped(permanent) == 0) {
    why = "heap has no pages";
  } else {
    const uint64_t e = addr - kHdr;
    const uint64_t idx = (e - h->pages[0].va) / h->page_size;
    if (addr < kHdr || idx >= Mapped(permanent) || (e & 7) != 0) {
      why = "not a block of this heap";
    } else {
      const psp_page *pg = &h->pages[idx];
      const heap_elem *he = reinterpret_cast<const heap_elem *>(e);
      const uint64_t off = e - pg->va;
      if (off >= pg->len || pg->len - off < kHdr) {
        why = "not a block of this heap";
      } else if (he->page != pg || he->state != 1) {
        why = "not an allocated block";
      } else if (he->size < kHdr || he->size > PSP_PIECE_SIZE - off % PSP_PIECE_SIZE) {
        why = "damaged block header";
      } else if (he->owner != owner) {
        why = owner == 0 ? "block of the other allocation call" : "block of another process";
      }
    }
  }
  if (why == nullptr) return true;
  QLX_LOG(QLX_LOG_ERR, "%s: refused %p: %s\n", fn, block, why);
  return false;
}

// The heap of the permanent-heap calls: the normal heap for a record of
// layout 2 or below.
int GlobalIdx() { return get_psp_config_version() <= 2 ? 0 : 1; }

bool Lock(psp_heap *h, const char *fn) {
  disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
  if (!psp_mutex_lock_timeout(&h->mutex, psp_lock_timeout_ms(PSP_HEAP_TIMEOUT_MS))) {
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    QLX_LOG(QLX_LOG_ERR, "get mem mutex timeout\n");
    return false;
  }
  (void)qlx_set_lock_record(QLX_LOCK_PSP_HEAP, &h->mutex, zor_trace_fname, fn);
  return true;
}

void Unlock(psp_heap *h) {
  psp_mutex_unlock(&h->mutex);
  enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
}

bool FailThisAlloc() {
  uint32_t n = g_fail_nth.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_fail_nth.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

// One allocation on heap |idx| with the single growth step; |owner| is
// stored in the header (0 for the permanent-heap calls).
heap_elem *AllocGrow(int idx, uint64_t size, uint32_t owner) {
  if (FailThisAlloc()) return nullptr;
  psp_heap *h = g_heaps[idx];
  heap_elem *e = HeapAlloc(idx, size);
  if (e == nullptr && h->page_size == PSP_PIECE_SIZE && size <= PSP_MAX_ALLOC && psp_memory_expand_locked(idx) == 0)
    e = HeapAlloc(idx, size);
  if (e != nullptr) e->owner = owner;
  return e;
}

}  // namespace

extern "C" {

void elem_init(heap_elem *e, uint64_t size, psp_page *page) {
  e->next = nullptr;
  e->pprev = nullptr;
  e->prev_addr = nullptr;
  e->next_addr = nullptr;
  e->state = 0;
  e->owner = 0;
  e->page = page;
  e->size = size;
}

// Each page's first element (made with the page's whole length) is cut
// into 2 MiB pieces that are never linked to each other, then every piece
// goes on the page's list.
void heap_add_pages(psp_page *first, int n) {
  for (int i = 0; i < n; ++i) {
    psp_page *pg = &first[i];
    pg->added = 1;
    auto *e = reinterpret_cast<heap_elem *>(pg->va);
    for (;;) {
      heap_elem *rest = nullptr;
      if (e->size > PSP_PIECE_SIZE) {
        rest = At(e, PSP_PIECE_SIZE);
        elem_init(rest, e->size - PSP_PIECE_SIZE, pg);
        rest->next_addr = e->next_addr;
        if (rest->next_addr != nullptr) rest->next_addr->prev_addr = rest;
        e->size = PSP_PIECE_SIZE;
        e->next_addr = nullptr;
      }
      InsertFree(e);
      if (rest == nullptr) break;
      e = rest;
    }
  }
  if (psp_sys_dbg_is_open()) {
    for (psp_heap *h : g_heaps)
      if (h != nullptr) DumpLists(h);
  }
}

int try_update_hugepage_map(int permanent) {
  psp_heap *h = g_heaps[permanent];
  uint64_t &mapped = Mapped(permanent);
  const uint32_t count = h->page_count;
  if (mapped == count) return 0;
  if (mapped > count) {  // a failed growth was rolled back after we mapped it
    mapped = count;
    return 0;
  }
  psp_page *first = &h->pages[mapped];
  const int n = static_cast<int>(count - mapped);
  if (is_mem2_mode()) {
    if (map_mem2_memory(first, n, 0, h->page_size) != 0) {
      QLX_LOG(QLX_LOG_ERR, "map_mem2_memory failed\n");
      return -1;
    }
  } else if (map_hugepages(first, static_cast<uint32_t>(h->page_size), n) != 0) {
    QLX_LOG(QLX_LOG_ERR, "hugepage map failed\n");
    return -1;
  }
  mapped = count;
  if (psp_sys_dbg_is_open()) DumpLists(h);
  return 0;
}

int psp_memory_expand_locked(int permanent) {
  psp_heap *h = g_heaps[permanent];
  if (is_mem2_mode() || h->page_count >= PSP_HEAP_MAX_PAGES) return -1;
  if (create_2MB_page(1) != 1) return -1;
  psp_page *rec = &h->pages[h->page_count];
  if (map_hugepages(rec, static_cast<uint32_t>(h->page_size), 1) != 0) return -1;
  h->page_count += 1;
  if (find_numanode(h, rec, 1) != 0) {
    // Other processes would fail to map a counted page that is gone, and
    // every allocation of theirs with it: take the page back out.
    remove_hugepage(rec);
    h->page_count -= 1;
    return -1;
  }
  heap_add_pages(rec, 1);
  Mapped(permanent) = h->page_count;
  return 0;
}

int heap_init(psp_heap *heap, int attach, int permanent) {
  const int idx = permanent ? 1 : 0;
  g_heaps[idx] = heap;
  Mapped(idx) = 0;
  if (idx == 0) {
    local_alloc_list = nullptr;
    g_owner.store(0, std::memory_order_relaxed);  // drawn afresh from this record
  }
  if (!attach) {
    heap_add_pages(heap->pages, static_cast<int>(heap->page_count));
    Mapped(idx) = heap->page_count;
  }
  disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
  if (psp_mutex_lock_timeout(&heap->mutex, psp_lock_timeout_ms(PSP_HEAP_TIMEOUT_MS))) {
    (void)qlx_set_lock_record(QLX_LOCK_PSP_HEAP, &heap->mutex, zor_trace_fname, "heap_init");
    const int rc = try_update_hugepage_map(idx);
    psp_mutex_unlock(&heap->mutex);
    if (rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "update hugepage map failed\n");
      enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
      return -1;
    }
  }
  enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
  return 0;
}

int heap_reset(psp_heap *heap, int permanent) {
  if (!permanent) ForgetKept();  // the rebuilt heap frees them
  if (heap_init(heap, 1, permanent) < 0) {
    QLX_LOG(QLX_LOG_ERR, "heap_init failed\n");
    return -258;
  }
  for (psp_free_list &l : heap->nodes) {
    l.allocated = 0;
    l.head = nullptr;
  }
  for (uint32_t i = 0; i < heap->page_count; ++i) {
    psp_page *pg = &heap->pages[i];
    memset(reinterpret_cast<void *>(pg->va), 0, pg->len);
    elem_init(reinterpret_cast<heap_elem *>(pg->va), pg->len, pg);
  }
  heap_add_pages(heap->pages, static_cast<int>(heap->page_count));
  return 0;
}

int heap_rebuild_free_lists(psp_heap *heap) {
  heap->mutex = 0;
  return RebuildLists(heap, heap->page_count);
}

void psp_heap_recover(psp_heap *heap) {
  const int idx = g_heaps[0] == heap ? 0 : g_heaps[1] == heap ? 1 : -1;
  if (idx < 0) {
    QLX_LOG(QLX_LOG_ERR, "heap %p of a dead holder is not mapped here, lists left as they are\n",
            static_cast<void *>(heap));
    return;
  }
  if (try_update_hugepage_map(idx) != 0) QLX_LOG(QLX_LOG_WARNING, "heap pages not all mapped for the rebuild\n");
  if (RebuildLists(heap, static_cast<uint32_t>(Mapped(idx))) != 0)
    QLX_LOG(QLX_LOG_ERR, "heap %p: broken pieces left off the free lists\n", static_cast<void *>(heap));
  else
    QLX_LOG(QLX_LOG_WARNING, "heap %p: free lists rebuilt after a holder died\n", static_cast<void *>(heap));
}

void psp_heap_release_answered(void) {
  if (__atomic_load_n(&g_kept_count, __ATOMIC_ACQUIRE) == 0) return;
  psp_heap *h = g_heaps[0];
  if (h == nullptr || !Lock(h, "psp_heap_release_answered")) return;
  if (g_kept_pid != Pid()) {
    // Inherited over fork: the blocks are the parent's to release.
    g_kept.clear();
  } else {
    if (try_update_hugepage_map(0) != 0) QLX_LOG(QLX_LOG_WARNING, "try_update_hugepage_map fail in heap_free\n");
    for (size_t i = 0; i < g_kept.size();) {
      if (!psp_cmd_late_answered(g_kept[i].seq)) {
        ++i;
        continue;
      }
      HeapFree(g_kept[i].elem);  // wipes the payload
      __atomic_fetch_sub(&psp_quarantined_blocks, 1, __ATOMIC_RELAXED);
      g_kept[i] = g_kept.back();
      g_kept.pop_back();
    }
  }
  __atomic_store_n(&g_kept_count, g_kept.size(), __ATOMIC_RELEASE);
  Unlock(h);
}

void heap_forget(void) {
  ForgetKept();
  g_heaps[0] = g_heaps[1] = nullptr;
  g_owner.store(0, std::memory_order_relaxed);
  non_permanent_mapped_pages_num = permanent_mapped_pages_num = 0;
  local_alloc_list = nullptr;
  total_mgmt_refcount = 0;
  local_mgmt_refcount = 0;
}

void *psp_mem_alloc(uint64_t size) {
  psp_heap *h = g_heaps[0];
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "heap is not initialized\n");
    return nullptr;
  }
  if (!Lock(h, "psp_mem_alloc")) return nullptr;
  heap_elem *e = AllocGrow(0, size, OwnerId());
  if (e != nullptr) {
    LocalPush(e);
    local_mgmt_refcount += 1;
    total_mgmt_refcount += 1;
  }
  Unlock(h);
  return e == nullptr ? nullptr : Block(e);
}

int psp_mem_free(void *block) {
  psp_heap *h = g_heaps[0];
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "heap is not initialized\n");
    return -22;
  }
  if (!Lock(h, "psp_mem_free")) return -16;
  if (try_update_hugepage_map(0) != 0) QLX_LOG(QLX_LOG_WARNING, "try_update_hugepage_map fail in heap_free\n");
  if (!LiveBlock(0, block, OwnerId(), "psp_mem_free")) {
    Unlock(h);
    return -22;
  }
  heap_elem *e = Elem(block);
  LocalUnlink(e);
  if (psp_cmd_may_run()) {
    // The thread's last command may still run: firmware or host may write
    // this block yet. It stays allocated (no longer this process's); a
    // timed-out mailbox command's blocks wait in the kept list for the
    // firmware's answer, the others for the next exclusive re-attach.
    __atomic_fetch_add(&psp_quarantined_blocks, 1, __ATOMIC_RELAXED);
    KeepUntilAnswered(e, psp_cmd_late_seq());
    QLX_LOG(QLX_LOG_WARNING, "block %p of a command that may still run kept\n", block);
  } else {
    HeapFree(e);
  }
  local_mgmt_refcount -= 1;
  total_mgmt_refcount -= 1;
  if (psp_sys_dbg_is_open()) node_elem_check("free", 0);
  Unlock(h);
  return 0;
}

void *psp_mem_alloc_global(uint64_t size) {
  const int idx = GlobalIdx();
  psp_heap *h = g_heaps[idx];
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "heap is not initialized\n");
    return nullptr;
  }
  if (!Lock(h, "psp_mem_alloc_global")) return nullptr;
  heap_elem *e = AllocGrow(idx, size, 0);
  Unlock(h);
  return e == nullptr ? nullptr : Block(e);
}

int psp_mem_free_global(void *block) {
  const int idx = GlobalIdx();
  psp_heap *h = g_heaps[idx];
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "heap is not initialized\n");
    return -22;
  }
  if (!Lock(h, "psp_mem_free_global")) return -16;
  // Blocks of these calls outlive their process: the pages another process
  // added must be mapped here before the header is read.
  if (try_update_hugepage_map(idx) != 0) QLX_LOG(QLX_LOG_WARNING, "try_update_hugepage_map fail in heap_free\n");
  if (!LiveBlock(idx, block, 0, "psp_mem_free_global")) {
    Unlock(h);
    return -22;
  }
  HeapFree(Elem(block));
  Unlock(h);
  return 0;
}

uint32_t psp_memory_expand(int permanent, uint32_t count) {
  const int idx = permanent ? 1 : 0;
  psp_heap *h = g_heaps[idx];
  if (h == nullptr) return 0;
  if (count > PSP_HEAP_MAX_PAGES) {
    QLX_LOG(QLX_LOG_WARNING, "maximum support %d pages\n", PSP_HEAP_MAX_PAGES);
    count = PSP_HEAP_MAX_PAGES;
  }
  if (!Lock(h, "psp_memory_expand")) return 0;
  uint32_t added = 0;
  if (try_update_hugepage_map(idx) == 0) {
    for (; added < count; ++added) {
      if (psp_memory_expand_locked(idx) != 0) {
        QLX_LOG(QLX_LOG_WARNING, "psp_memory_expand_locked failed\n");
        break;
      }
    }
  }
  Unlock(h);
  return added;
}

uint32_t psp_hugepages_num(int permanent) {
  const psp_heap *h = g_heaps[permanent ? 1 : 0];
  return h == nullptr ? 0 : __atomic_load_n(&h->page_count, __ATOMIC_ACQUIRE);
}

uint32_t psp_hugepages_size(void) {
  return g_heaps[0] == nullptr ? 0 : static_cast<uint32_t>(g_heaps[0]->page_size);
}

uint64_t get_huge_page_size(void) { return g_psp_config == nullptr ? 0 : g_psp_config->heap.page_size; }

uint32_t get_max_mem_alloc_size(void) { return static_cast<uint32_t>(PSP_MAX_ALLOC); }

void psp_heap_cleanup(void) {
  if (total_mgmt_refcount == 0) {
    signal(SIGINT, SIG_DFL);
    kill(0, SIGINT);
  }
  if (local_mgmt_refcount == 0) pthread_exit(nullptr);
}

void node_elem_check(const char *label, int permanent) {
  const psp_heap *h = g_heaps[permanent];
  if (h == nullptr) return;
  DbgRaw("****** %s\n", label);
  DumpLists(h);
  for (const psp_free_list &l : h->nodes) {
    if (l.head == nullptr) continue;
    const int node = static_cast<int>(l.node);
    int elems = 0, frees = 0;
    uint64_t all = 0, prev_size = 0;
    for (const heap_elem *e = l.head; e != nullptr; e = e->next) {
      ++elems;
      ++frees;
      all += e->size;
      if (e->size < prev_size) QLX_LOG(QLX_LOG_ERR, "###### [node %d freelist order check fail]\n", node);
      prev_size = e->size;
      const heap_elem *r = e->next_addr;
      if (r != nullptr && r->state == 0) QLX_LOG(QLX_LOG_ERR, "###### [node %d elem right state check fail]\n", node);
      const heap_elem *cur = e;
      for (; r != nullptr && r->state == 1; cur = r, r = r->next_addr) {
        if (reinterpret_cast<const uint8_t *>(cur) + cur->size != reinterpret_cast<const uint8_t *>(r))
          QLX_LOG(QLX_LOG_ERR, "###### [node %d elem right continuity check fail]\n", node);
        ++elems;
        all += r->size;
      }
      const heap_elem *lf = e->prev_addr;
      if (lf != nullptr && lf->state == 0) QLX_LOG(QLX_LOG_ERR, "###### [node %d elem left state check fail]\n", node);
      if (lf != nullptr && reinterpret_cast<const uint8_t *>(lf) + lf->size != reinterpret_cast<const uint8_t *>(e))
        QLX_LOG(QLX_LOG_ERR, "###### [node %d elem left continuity check fail]\n", node);
    }
    DbgRaw("****** node %d: elem_count %d, free_count %d, alloc_count %ld, pages_num %d, all_size %lu\n", node, elems,
           frees, static_cast<long>(l.allocated), static_cast<int>(l.pages_num), static_cast<unsigned long>(all));
  }
}

void psp_heap_fail_nth_alloc_for_test(uint32_t n) { g_fail_nth.store(n, std::memory_order_relaxed); }

}  // extern "C"

namespace {

// SumElems: |f| summed over every element of the mapped pages of a heap
// (the element chains of the 2 MiB pieces; test hooks).
template <class F>
uint64_t SumElems(int permanent, F f) {
  const psp_heap *h = g_heaps[permanent ? 1 : 0];
  if (h == nullptr) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < Mapped(permanent ? 1 : 0); ++i) {
    const psp_page &pg = h->pages[i];
    for (uint64_t off = 0; off < pg.len; off += PSP_PIECE_SIZE)
      for (const heap_elem *e = reinterpret_cast<const heap_elem *>(pg.va + off); e != nullptr; e = e->next_addr)
        sum += f(e);
  }
  return sum;
}

}  // namespace

extern "C" {

uint64_t psp_heap_free_dirty_bytes_for_test(int permanent) {
  return SumElems(permanent, [](const heap_elem *e) {
    if (e->state != 0) return uint64_t{0};
    const auto *b = reinterpret_cast<const uint8_t *>(e) + kHdr;
    uint64_t dirty = 0;
    for (uint64_t j = 0; j < e->size - kHdr; ++j) dirty += b[j] != 0;
    return dirty;
  });
}

uint64_t psp_heap_live_blocks_for_test(int permanent) {
  return SumElems(permanent, [](const heap_elem *e) { return uint64_t{e->state == 1}; });
}

}  // extern "C"
