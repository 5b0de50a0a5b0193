// floor.h - the pieces of the symmetric batches' floor rows: what the host
// must do for one command of a slice whatever the library: the command's
// DMA blocks taken and released (the release wipes them), the inputs
// copied in, one null command, the outputs copied out.
#ifndef QLX_BENCH_ZOR_SYM_FLOOR_H
#define QLX_BENCH_ZOR_SYM_FLOOR_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "qlx_zor_frame.h"

namespace qlx::bench::zorsym {

inline constexpr uint32_t kReqs = 128;

// CmdBytes: the command buffer the library takes for |total| parameter
// bytes (4096 at least, else rounded up to 16).
inline uint64_t CmdBytes(uint64_t total) { return total <= 4096 ? 4096 : (total + 15) & ~uint64_t{15}; }

// ChainBytes: a chain of |d| 32-byte descriptors and its alignment.
inline uint64_t ChainBytes(uint32_t d) { return d == 0 ? 0 : 32ull * d + (2ull << (get_logarithm(d) + 6)); }

// Slice: the most requests (up to 128) whose command, of |total(k)|
// parameter bytes, fits one DMA block with its alignment.
inline uint32_t Slice(const std::function<uint64_t(uint32_t)> &total) {
  uint32_t k = kReqs;
  while (k > 1 && CmdBytes(total(k)) + ZOR_BATCH_ALIGN > get_max_mem_alloc_size()) --k;
  return k;
}

// FloorCommand: one command's host work: the command buffer taken from
// the DMA heap (offset mode: the areas carved from it behind a 64-byte
// head, each aligned to 32; legacy mode: each area a DMA block of its own),
// |in| filling the areas (pointers in the order of |sizes|), one null
// command, |out| reading them, and every block released as the library
// releases them (the heap wipes what it takes back).
class FloorCommand {
 public:
  explicit FloorCommand(bool offset) : offset_(offset) {}

  template <class In, class Out>
  bool Run(uint32_t sub, uint64_t bytes, const std::vector<uint64_t> &sizes, In in, Out out) {
    disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    areas_.assign(sizes.size(), nullptr);
    blocks_.clear();
    void *raw = psp_mem_alloc((offset_ ? bytes : 64) + 32);
    blocks_.push_back(raw);
    bool good = raw != nullptr;
    auto *head = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(raw) + 31) & ~31ull);
    if (good && offset_) {
      uint64_t at = 64;
      for (size_t a = 0; a < sizes.size(); ++a) {
        areas_[a] = head + at;
        at = (at + sizes[a] + 31) & ~31ull;
      }
    } else if (good) {
      for (size_t a = 0; a < sizes.size(); ++a) {
        blocks_.push_back(areas_[a] = static_cast<uint8_t *>(psp_mem_alloc(sizes[a])));
        good = good && areas_[a] != nullptr;
      }
    }
    if (good) {
      const uint32_t words[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes), sub};
      memcpy(head, words, sizeof words);
      in(areas_.data());
      uint32_t s = 0;
      good = psp_dispatch_cmd(offset_ ? 0x128 : 0x120, psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(head)), &s,
                              0) == 0;
      out(const_cast<const uint8_t *const *>(areas_.data()));
    }
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it)
      if (*it != nullptr) (void)psp_cmd_release(*it);
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    return good;
  }

 private:
  bool offset_;
  std::vector<uint8_t *> areas_;
  std::vector<void *> blocks_;
};

}  // namespace qlx::bench::zorsym

#endif
