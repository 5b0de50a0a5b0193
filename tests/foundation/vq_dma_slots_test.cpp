// labels: sim;mp
// Virtual-queue DMA slots: argument checks, ranges, and the 16 slots of one
// queue taken and given back by 16 processes at once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "tests/support/multiproc.h"
#include "tests/support/sim_machine.h"

namespace {

using qlx::test::RunChildren;
using qlx::test::RunInChild;
using qlx::test::SimMachine;

// Rounds the area down to a multiple of 16 so that sixteen slots fill it exactly: 0x40000 gives
// slots of 0x4000.
void SetSizes(int vq, uint32_t area) {
  vq_dma_mem_size[vq] = area & ~0xFu;
  vq_dma_mem_slot_size[vq] = area >> 4;
}

TEST(VqDmaSlots, ChecksAndRanges) {
  SimMachine m;
  std::string r = RunInChild([] {
    if (qlx_shared_cfg_init() != 0) return std::string("attach");
    SetSizes(9, 0x10000);  // slots of 0x1000
    if (qlx_vq_mem_alloc(240, 16) != -200 || qlx_vq_mem_alloc(-1, 16) != -200) return std::string("vq");
    // 0x1001 is one byte more than a slot holds, and one request never gets more than one slot.
    if (qlx_vq_mem_alloc(9, 0x1001) != -200 || qlx_vq_mem_alloc(9, -1) != -200) return std::string("len");
    for (int s = 0; s < 16; ++s)
      if (qlx_vq_mem_alloc(9, 0x1000) != s) return "slot " + std::to_string(s);
    // With all slots taken even one byte is refused, with a code distinct from the -200 for bad
    // arguments.
    if (qlx_vq_mem_alloc(9, 1) != -201) return std::string("full");
    if (qlx_vq_mem_occupied_count(9) != 16 || qlx_vq_mem_occupied_count(240) != -1) return std::string("count");
    // Three slot lengths from slot 14 free 14 and 15 only.
    if (qlx_vq_mem_free(9, 14, 0x3000) != 0 || qlx_vq_mem_occupied_count(9) != 14) return std::string("tail range");
    if (qlx_vq_mem_free(9, 14, 1) != -200) return std::string("double free");
    // Slot 16 is one past the last, and 0x10001 is one byte longer than the whole area.
    if (qlx_vq_mem_free(9, 16, 1) != -200 || qlx_vq_mem_free(9, 0, 0x10001) != -200) return std::string("args");
    if (qlx_vq_mem_free(9, 0, 0) != 0 || qlx_vq_mem_occupied_count(9) != 14) return std::string("empty");
    // Slot 5 already free stops a range at 5, after 4 was freed.
    if (qlx_vq_mem_free(9, 5, 0x1000) != 0) return std::string("free 5");
    if (qlx_vq_mem_free(9, 4, 0x2000) != -200 || qlx_shared_cfg->dma_mem_state[9][4] != 0 ||
        qlx_shared_cfg->dma_mem_state[9][6] != 1)
      return std::string("partial");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(VqDmaSlots, SixteenProcessesShareOneQueue) {
  SimMachine m;
  // The shared mapping lets the parent read what the children write, and it starts zeroed, so both
  // counters begin at 0.
  int *board = static_cast<int *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int *taken = board;       // [16] slot each process got
  int *arrived = board + 32;
  int *full_seen = board + 33;
  auto codes = RunChildren(16, [&](int i) {
    if (qlx_shared_cfg_init() != 0) return 2;
    SetSizes(17, 0x40000);
    int s = qlx_vq_mem_alloc(17, 0x4000);
    if (s < 0) return 3;
    taken[i] = s;
    __atomic_add_fetch(arrived, 1, __ATOMIC_ACQ_REL);
    // Waits until all 16 hold a slot, so the extra request below must find the queue full. The
    // loop gives up after 20000 sleeps of 1 ms, so a failed child cannot hang the test.
    for (int k = 0; k < 20000 && __atomic_load_n(arrived, __ATOMIC_ACQUIRE) < 16; ++k) usleep(1000);
    if (qlx_vq_mem_alloc(17, 1) == -201) __atomic_add_fetch(full_seen, 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(arrived, 1, __ATOMIC_ACQ_REL);
    // The same counter climbs from 16 to 32 here. Freeing earlier would let a slower process get a
    // slot instead of -201.
    for (int k = 0; k < 20000 && __atomic_load_n(arrived, __ATOMIC_ACQUIRE) < 32; ++k) usleep(1000);
    return qlx_vq_mem_free(17, s, 0x4000) == 0 ? 0 : 4;
  });
  unsigned seen = 0;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    // Two processes given the same slot would set one bit twice and leave another clear, so the
    // mask would miss 0xFFFF.
    seen |= 1u << taken[i];
  }
  EXPECT_EQ(seen, 0xFFFFu);  // every slot exactly once
  EXPECT_EQ(*full_seen, 16);
  // A new process does the count, so it sees the shared state the children left behind.
  std::string r = RunInChild([] {
    if (qlx_shared_cfg_init() != 0) return std::string("attach");
    return qlx_vq_mem_occupied_count(17) == 0 ? std::string() : std::string("slots left taken");
  });
  EXPECT_EQ(r, "");
  munmap(board, 4096);
}

}  // namespace
