/* frame_direct.h - the pieces every batch family shares beyond ZorCmd (C++
 * only; from frame.h): the direct form (24-byte zor_batch_head, entries
 * inline), the send step with the guest map entries of the header's
 * location fields and their debug lines, the one-request-per-command loop
 * and the audit line.
 *
 * Thread-safe; nothing kept between calls. */
#ifndef QLX_LIB_ZOR_FRAME_DIRECT_H
#define QLX_LIB_ZOR_FRAME_DIRECT_H

namespace qlx::zor {

inline constexpr uint32_t kDirectHead = sizeof(zor_batch_head);

/* DirectAlloc: the direct form of |num| entries of |entry| bytes (length
 * 24 + num x entry, summed in 64 bits): ZorCmd::Alloc (-10, logged), then
 * phy_addr (the buffer's own physical address) and num. Entries follow at
 * DirectEntry; bytes not written go out zero (the heap hands out wiped
 * blocks). */
[[nodiscard]] int DirectAlloc(ZorCmd &c, uint32_t sub, uint32_t num, uint32_t entry);
inline uint8_t *DirectEntry(const ZorCmd &c, uint32_t i, uint32_t entry) {
  return c.buf() + kDirectHead + static_cast<size_t>(entry) * i;
}

/* HeadPair: a location field of a command header (|at|: its offset), the
 * alignment of what it addresses, the debug line that shows it (printf
 * format taking the field's address, value and length) and the length of
 * what it addresses (0: the u32 behind the field). */
struct HeadPair {
  uint32_t at;
  uint32_t align;
  const char *line;
  uint32_t size = 0;
};

/* Send: in a guest in legacy mode, the map table of the header's location
 * fields (|pairs|, |n| of them) and |more| further entries that |fill|
 * appends (the address fields inside a request area: ZorCmd::MapFill with
 * the area as parent), ZorCmd's messages on failure; with PSP debugging
 * on, the head line, the pair lines and the table. Then the dispatch; a
 * failed dispatch is logged ("psp_dispatch_cmd failed with ret: ...")
 * unless |quiet| (families that leave the report to their caller).
 * Returns the map table's or the dispatch's result. */
using MapMoreFn = int (*)(ZorCmd &c, const void *ctx);
[[nodiscard]] int Send(ZorCmd &c, const HeadPair *pairs, uint32_t n, bool quiet = false, uint32_t more = 0,
                       MapMoreFn fill = nullptr, const void *ctx = nullptr);
template <typename F>
[[nodiscard]] int Send(ZorCmd &c, const HeadPair *pairs, uint32_t n, bool quiet, uint32_t more, const F &fill) {
  return Send(c, pairs, n, quiet, more, [](ZorCmd &cc, const void *f) { return (*static_cast<const F *>(f))(cc); },
              &fill);
}
/* DirectSend: Send with the direct form's one pair (phy_addr at 12, the
 * whole buffer, alignment 0, the "&phy_addr" debug line). */
[[nodiscard]] int DirectSend(ZorCmd &c, bool quiet = false);

/* OnePerCommand: |one|(&reqs[i]) for each request in order; stops at the
 * first non-zero result and returns it (later requests are not touched). */
template <typename R, typename F>
int OnePerCommand(R *reqs, uint32_t num, F one) {
  for (uint32_t i = 0; i < num; ++i)
    if (const int r = one(&reqs[i]); r != 0) return r;
  return 0;
}

/* Audit: one audit record, only while the optimize_nc switch is off. */
void Audit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* InternalName: the audit word of an internal key type with a wording of
 * its own (KEK, ISK_SM2_SIGN, ISK_SM2_ENCRYPT), else null. */
const char *InternalName(uint32_t key_id);

}  // namespace qlx::zor

#endif
