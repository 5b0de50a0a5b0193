// The simulated firmware's bound on physical (legacy) locations: by default
// a location may run to the end of its 2 MiB piece; with "psp km bound
// block" it must stay inside the heap block it lies in, so a capacity the
// library overstates answers 60 instead of writing over the next block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "psp/psp_cmd.h"
#include "psp/psp_config.h"
#include "psp/psp_heap.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_frames.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

// Cert: the device-certificate export (0x1008) in legacy form, written to
// the physical location |pa| with the capacity |cap|; the firmware status.
// The firmware writes the certificate's own length (a few hundred bytes).
int Cert(uint64_t pa, uint32_t cap) {
  uint8_t *f = HeapFrame(0, 0x1008, 4096);
  EXPECT_NE(f, nullptr);
  std::memset(f + 12, 0, 16);
  std::memcpy(f + 16, &pa, 8);
  std::memcpy(f + 24, &cap, 4);
  uint32_t st = 0;
  (void)psp_dispatch_cmd(0x120, HeapPa(f), &st, 0);
  EXPECT_EQ(psp_mem_free(f), 0);
  return static_cast<int>(st);
}

TEST(KmBound, LegacyLocationsStayInsideTheirLiveBlockWhenAsked) {
  SimMachine m(R"({"psp": {"fw_build": 2300}})");
  PspAttach att;
  ASSERT_EQ(att.Create(false), "");
  ASSERT_EQ(att.Transport(2300), "");
  auto *small = static_cast<uint8_t *>(psp_mem_alloc(64));
  auto *next = static_cast<uint8_t *>(psp_mem_alloc(64));
  auto *room = static_cast<uint8_t *>(psp_mem_alloc(8192));
  auto *freed = static_cast<uint8_t *>(psp_mem_alloc(8192));
  ASSERT_TRUE(small && next && room && freed);
  ASSERT_EQ(psp_mem_free(freed), 0);
  Ctl(m, "psp km bound block");
  // The block's real room (the heap rounds sizes up).
  const auto *elem = reinterpret_cast<const heap_elem *>(room - PSP_HEAP_ELEM_SIZE);
  const uint32_t room_len = static_cast<uint32_t>(elem->size - PSP_HEAP_ELEM_SIZE);
  ASSERT_GE(room_len, 8192u);
  const struct {
    const char *what;
    uint64_t pa;
    uint32_t cap;
    int want;
  } cases[] = {
      {"a capacity beyond the 64-byte block", HeapPa(small), 8192, 60},
      {"inside an 8 KiB block", HeapPa(room), room_len, 0},
      {"16 bytes before the block's end", HeapPa(room) + room_len - 16, 4096, 60},
      {"in the middle of a block", HeapPa(room) + 4096, room_len - 4096, 0},
      {"a freed block", HeapPa(freed), 4096, 60},
      {"an element header", HeapPa(room) - 72, 4096, 60},
  };
  std::memset(next, 0x5A, 64);
  for (const auto &c : cases) EXPECT_EQ(Cert(c.pa, c.cap), c.want) << c.what;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(next[i], 0x5A) << "the next block was written";
  // The default bound: the piece only (the certificate is written).
  Ctl(m, "psp km bound piece");
  EXPECT_EQ(Cert(HeapPa(room) + 4096, 8192), 0);
  EXPECT_EQ(m.Ctl("psp km bound nothing"), -EINVAL);
  for (void *p : {small, next, room}) EXPECT_EQ(psp_mem_free(p), 0);
  att.Detach();
}

}  // namespace
