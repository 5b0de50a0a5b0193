// Descriptor writers of both device generations against golden words
// written by hand from the hardware layout, the actions tables, ring index
// arithmetic and the free-ring check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "ccp/ccp_desc.h"

namespace {
constexpr uint64_t kVa = 0x200400000000ull;     // fake DMA virtual range (never dereferenced)
// Its high half, 0xABCD, and low half fall in separate descriptor words, so a swapped or dropped
// half shows up in the expected values.
constexpr uint64_t kIova = 0xABCD00001000ull;   // its device address
}  // namespace

// The DMA memory module's translation, for this test's fake range (a
// library definition, once linked, takes precedence).
extern "C" __attribute__((weak)) uint64_t va_to_iova(ccp_cmd_queue *, uint64_t va) {
  // Maps a 1 MiB window linearly and answers all ones elsewhere. Cut to the 48 bits a descriptor
  // holds, that answer is 0xFFFFFFFF and 0xFFFF, which the bad-mode SM2 row expects as its key
  // address.
  return (va >= kVa && va < kVa + 0x100000) ? kIova + (va - kVa) : ~0ull;
}

namespace {

// Offsets reappear in the golden words plus 0x1000: V(0x100) translates to 0xABCD00001100, giving
// words 0x1100 and 0xABCD.
const void *V(uint64_t off) { return reinterpret_cast<const void *>(kVa + off); }
void *W(uint64_t off) { return reinterpret_cast<void *>(kVa + off); }

// A queue with real ring memory and a made-up device address. The memory belongs to this object,
// and q.ring_va points into it, so the queue must not outlive it.
struct Ring {
  ccp_cmd_queue q{};
  void *mem;
  Ring() {
    mem = std::aligned_alloc(4096, CCP_RING_BYTES);
    // A slot no writer has touched reads 0xEEEEEEEE, which the tests use to detect stray or early
    // writes.
    std::memset(mem, 0xEE, CCP_RING_BYTES);
    q.ring_va = reinterpret_cast<uintptr_t>(mem);
    // Wider than 32 bits on purpose of the position checks: only the low half, 0x12345000, appears
    // in ccp_desc_pos.pos.
    q.ring_iova = 0x712345000ull;
    // Three different slot numbers, so a writer that takes the wrong one fails. Version 5 words
    // carry the slot shifted left by 18 in an address-high word (3 gives 0x000C0000, 5 gives
    // 0x00140000, 7 gives 0x001C0000); version 6 words carry it in the top byte of word 0 (0x03,
    // 0x05, 0x07).
    q.lsb_pt_slot = 3;
    q.lsb_cipher_slot = 5;
    q.lsb_hash_slot = 7;
    q.ring_idx = 17;
  }
  ~Ring() { std::free(mem); }
  // A descriptor is eight 32-bit words, 32 bytes, so slot 17 starts at byte 544.
  const uint32_t *Entry(uint64_t i) const { return static_cast<const uint32_t *>(mem) + 8 * i; }
};

// One writer call and the eight words it must leave for each generation. The call goes through the
// actions table, so the same row drives both versions; key_info is copied into the queue before
// the call.
struct Golden {
  const char *name;
  std::function<ccp_desc_pos(const ccp_actions &, ccp_cmd_queue *)> call;
  int key_info;
  uint32_t v5[8];
  uint32_t v6[8];
};

ccp_passthru_param Pt(uint64_t src, uint64_t dst, uint32_t code, uint32_t mode, uint32_t len,
                      uint32_t to_lsb) {
  return ccp_passthru_param{src, dst, code, mode, len, to_lsb};
}

// Word 0 holds the command bits, word 1 the length, and the following words low and high address
// halves. In the rows below, bit 1 of word 0 is the notify request, and bits 3 and 4 are the first
// and last flags where the command has them.
const Golden kGolden[] = {
    {"pt_to_lsb_notify",
     [](const ccp_actions &a, ccp_cmd_queue *q) {
       // The destination 0x140 is an LSB offset, so it is written untranslated and its high word
       // carries a memory marker instead: 0x00010000 on version 5, 0x40000000 on version 6.
       auto p = Pt(kVa + 0x100, 0x140, 0, 0, 64, 1);
       return a.passthru(&p, q, 0, 1);
     },
     0,
     {0x00500002, 0x40, 0x1100, 0x0000ABCD, 0x140, 0x00010000, 0, 0},
     {0x00500002, 0x40, 0x1100, 0x0000ABCD, 0x140, 0x40000000, 0, 0}},
    {"pt_to_lsb_opcode_flag0",
     [](const ccp_actions &a, ccp_cmd_queue *q) {
       // Code 3 and mode 1 give (3 * 4 + 1) << 5 = 0x1A0 in word 0. Unlike the row above, this one
       // also expects the queue's slot 3 in both layouts.
       auto p = Pt(kVa + 0x100, 0x140, 3, 1, 64, 1);
       return a.passthru(&p, q, 1, 0);
     },
     0,
     {0x005001A1, 0x40, 0x1100, 0x000CABCD, 0x140, 0x00010000, 0, 0},
     {0x035001A1, 0x40, 0x1100, 0x0000ABCD, 0x140, 0x40000000, 0, 0}},
    {"pt_from_lsb",
     [](const ccp_actions &a, ccp_cmd_queue *q) {
       // The reverse direction: the marker moves to word 3, beside the source, and the destination
       // is the translated address.
       auto p = Pt(0x140, kVa + 0x200, 0, 0, 32, 0);
       return a.passthru(&p, q, 0, 0);
     },
     0,
     {0x00500000, 0x20, 0x140, 0x00010000, 0x1200, 0x0000ABCD, 0, 0},
     {0x00500000, 0x20, 0x140, 0x40000000, 0x1200, 0x0000ABCD, 0, 0}},
    {"sha512_last",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sha(q, V(0x300), 128, 1, 1, 0x123456789ABCull, 4); },
     0,
     {0x00320018, 0x80, 0x1300, 0x001CABCD, 0x56789ABC, 0x1234, 0, 0},
     {0x07320018, 0x80, 0x1300, 0x0000ABCD, 0x56789ABC, 0x1234, 0, 0}},
    {"sha256_middle_no_length",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sha(q, V(0x300), 64, 0, 0, 0x999, 2); },
     0,
     {0x00310000, 0x40, 0x1300, 0x001CABCD, 0, 0, 0, 0},
     {0x07310000, 0x40, 0x1300, 0x0000ABCD, 0, 0, 0, 0}},
    {"sm3_single",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm3(q, V(0x300), 64, 1, 1, 0x200); },
     0,
     {0x00910018, 0x40, 0x1300, 0x001CABCD, 0x200, 0, 0, 0},
     {0x07910018, 0x40, 0x1300, 0x0000ABCD, 0x200, 0, 0, 0}},
    {"sm4_ctr_encrypt_notify",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm4(q, 1, 5, V(0x400), V(0x100), W(0x200), 48, 1, 0, 0x55, 2); },
     0,
     {0x00B037EA, 0x30, 0x1100, 0x0014ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x05B037EA, 0x30, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"sm4_ecb_notify_on_last",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm4(q, 0, 0, V(0x400), V(0x100), W(0x200), 16, 1, 1, 0, 2); },
     0,
     {0x00A0001A, 0x10, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x00A0001A, 0x10, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"sm4_gcm_bits",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm4(q, 1, 6, V(0x400), V(0x100), W(0x200), 16, 0, 1, 0xFF, 0); },
     0,
     {0x00C01FF0, 0x10, 0x1100, 0x0014ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x05C01FF0, 0x10, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"sm4_cbc_last_no_notify",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm4(q, 0, 1, V(0x400), V(0x100), W(0x200), 32, 0, 1, 0, 2); },
     0,
     {0x00A02010, 0x20, 0x1100, 0x0014ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x05A02010, 0x20, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"aes_gcm_without_init",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.aes(q, 1, 8, V(0x400), V(0x100), W(0x200), 64, 0, 0, 0x15, 2, 2); },
     0,
     {0x00091002, 0x40, 0x1100, 0x0014ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x050912A2, 0x40, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"aes_gcm_with_init",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.aes(q, 1, 8, V(0x400), V(0x100), W(0x200), 64, 1, 0, 0x15, 2, 0); },
     0,
     {0x000912A8, 0x40, 0x1100, 0x0014ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x050912A8, 0x40, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"aes_ecb_notify",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.aes(q, 0, 0, V(0x400), V(0x100), W(0x200), 16, 1, 1, 0, 0, 2); },
     0,
     {0x0000001A, 0x10, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD},
     {0x0000001A, 0x10, 0x1100, 0x0000ABCD, 0x1200, 0xABCD, 0x1400, 0xABCD}},
    {"sm2_sign_plain",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm2(q, V(0x100), W(0x200), 96, 3, 1, 2, 1); },
     0,
     {0x0086003A, 0x60, 0x1100, 0xABCD, 0x1200, 0xABCD, 0, 0},
     {0x0086003A, 0x60, 0x1100, 0xABCD, 0x1200, 0xABCD, 0, 0}},
    {"sm2_keyinfo_verify",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm2(q, V(0x100), W(0x200), 160, 0, 0, 0, 1); },
     1,
     {0x00880018, 0x60, 0x1100, 0xABCD, 0x1200, 0xABCD, 0x1160, 0xABCD},
     {0x00880018, 0x60, 0x1100, 0xABCD, 0x1200, 0xABCD, 0x1160, 0xABCD}},
    {"sm2_keyinfo_base_point_no_key",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm2(q, V(0x100), W(0x200), 32, 2, 1, 0, 0); },
     1,
     {0x00820038, 0x20, 0x1100, 0xABCD, 0x1200, 0xABCD, 0, 0},
     {0x00820038, 0x20, 0x1100, 0xABCD, 0x1200, 0xABCD, 0, 0}},
    {"sm2_keyinfo_sign",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm2(q, V(0x100), W(0x200), 96, 3, 1, 0, 0); },
     1,
     {0x00830038, 0x40, 0x1100, 0xABCD, 0x1200, 0xABCD, 0x1120, 0xABCD},
     {0x00830038, 0x40, 0x1100, 0xABCD, 0x1200, 0xABCD, 0x1120, 0xABCD}},
    {"sm2_keyinfo_bad_mode_keeps_length",
     [](const ccp_actions &a, ccp_cmd_queue *q) { return a.sm2(q, V(0x100), W(0x200), 77, 5, 0, 0, 0); },
     1,
     {0x00850018, 77, 0x1100, 0xABCD, 0x1200, 0xABCD, 0xFFFFFFFF, 0xFFFF},
     {0x00850018, 77, 0x1100, 0xABCD, 0x1200, 0xABCD, 0xFFFFFFFF, 0xFFFF}},
};

class Writers : public ::testing::TestWithParam<int> {};

// Each row gets a fresh ring, so slot 17 is always the one written and no row depends on another.
TEST_P(Writers, GoldenWords) {
  const int ver = GetParam();
  ccp_device dev{};
  dev.version = static_cast<uint32_t>(ver);
  const ccp_actions *a = ccp_get_actions(&dev);
  ASSERT_NE(a, nullptr);
  for (const Golden &g : kGolden) {
    SCOPED_TRACE(g.name);
    Ring r;
    r.q.key_info = g.key_info;
    const ccp_desc_pos p = g.call(*a, &r.q);
    // The low 32 bits of the ring address plus 17 * 32 = 0x220 make 0x12345220, the position of
    // the descriptor just written, while next_idx already names the slot after it.
    EXPECT_EQ(p.pos, 0x12345000u + 17u * 32u);
    EXPECT_EQ(p.next_idx, 18u);
    EXPECT_EQ(r.q.ring_idx, 18u);
    const uint32_t *want = ver == 5 ? g.v5 : g.v6;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.Entry(17)[i], want[i]) << "dword" << i;
    // Neighbours untouched.
    EXPECT_EQ(r.Entry(16)[0], 0xEEEEEEEEu);
    EXPECT_EQ(r.Entry(18)[0], 0xEEEEEEEEu);
  }
}

// The suffix function names the instances v5 and v6, so a failure tells which generation's words
// differ.
INSTANTIATE_TEST_SUITE_P(Versions, Writers, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// Called on the table directly, because version 5 has null entries for both commands and the
// shared golden rows could not run there.
TEST(Writers, CompressAndDecompressOnVersion6) {
  Ring r;
  ccp_desc_pos p = ccp6_actions.compress(&r.q, 1, 1, 1, 2, 1, 5, V(0x100), W(0x200), 0x1000, 0xCAFEBABE);
  EXPECT_EQ(p.next_idx, 18u);
  const uint32_t c[8] = {0x00D00BD8, 0x1000, 0x1100, 0xABCD, 0x1200, 0xABCD, 0xCAFEBABE, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.Entry(17)[i], c[i]) << "dword" << i;
  // The same ring is used again, so this descriptor follows the first one in slot 18.
  ccp6_actions.decompress(&r.q, 0, 1, 1, 1, 3, V(0x100), W(0x200), 0x800, 7);
  const uint32_t d[8] = {0x00E001F0, 0x800, 0x1100, 0xABCD, 0x1200, 0xABCD, 7, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.Entry(18)[i], d[i]) << "dword" << i;
  EXPECT_EQ(ccp5_actions.compress, nullptr);
  EXPECT_EQ(ccp5_actions.decompress, nullptr);
}

TEST(Writers, TablesAndModeEngines) {
  // Indexed by SM4 mode: 0 to 4 share engine 10, 5 uses 11 and 6 uses 12. This is the A, B or C
  // seen in bits 20 to 23 of the golden SM4 words.
  const uint32_t eng[8] = {10, 10, 10, 10, 10, 11, 12, 15};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(__sm4_mode_engine[i], eng[i]);
  struct {
    uint32_t version;
    // Upper version bits are ignored: 0x45 selects version 5 and 0xC6 version 6, while 0x44
    // reduces to 4 and has no table.
    const ccp_actions *want;
  } cases[] = {{5, &ccp5_actions}, {0x45, &ccp5_actions}, {6, &ccp6_actions},
               {0xC6, &ccp6_actions}, {7, nullptr}, {0, nullptr}, {0x44, nullptr}};
  for (auto &c : cases) {
    ccp_device dev{};
    dev.version = c.version;
    EXPECT_EQ(ccp_get_actions(&dev), c.want) << c.version;
  }
  EXPECT_EQ(ccp_get_actions(nullptr), nullptr);
  EXPECT_EQ(ccp5_actions.passthru, &ccp5_fill_pt_cmd);
  EXPECT_EQ(ccp6_actions.sha, &ccp6_fill_sha_cmd);
}

// The last slot: position modulo 2^32, new index 0; the next write goes to
// slot 0. An SM4 mode outside the table takes the rejected "last" engine.
TEST(Writers, LastSlotWrapsAndModuloPosition) {
  Ring r;
  // 0x1FFFF0000 + 8191 * 32 = 0x20002FFE0, which carries past 32 bits and leaves 0x0002FFE0. Slot
  // 0 then reports 0xFFFF0000.
  r.q.ring_iova = 0x1FFFF0000ull;
  r.q.ring_idx = 8191;
  ccp_desc_pos p = ccp5_fill_sm3_cmd(&r.q, V(0), 64, 1, 0, 0);
  EXPECT_EQ(p.pos, 0x0002FFE0u);
  EXPECT_EQ(p.next_idx, 0u);
  EXPECT_EQ(r.Entry(8191)[0], 0x00910008u);
  p = ccp6_fill_sm4_cmd(&r.q, 0, 99, V(0), V(0), W(0), 16, 1, 1, 0, 0);
  EXPECT_EQ(p.pos, 0xFFFF0000u);
  EXPECT_EQ(p.next_idx, 1u);
  EXPECT_EQ((r.Entry(0)[0] >> 20) & 0xFu, 15u);
}

// The writer does not overwrite the slot before head: with head on slot
// 21 it may fill slot 19 but waits at slot 20 until head moves; a stopped
// queue does not hold it.
TEST(Writers, WaitsForFreeRingSpace) {
  Ring r;
  alignas(64) static uint32_t regs[0x200];
  std::memset(regs, 0, sizeof regs);
  // Plain memory stands for the device registers: word 0 is the control word with the running bit,
  // word 2 the head, which holds a slot's 32-bit device address rather than an index.
  r.q.reg_base = reinterpret_cast<volatile uint8_t *>(regs);
  r.q.head_reg = &regs[2];
  r.q.ring_idx = 19;
  __atomic_store_n(&regs[0], 1u, __ATOMIC_RELAXED);  // running
  __atomic_store_n(&regs[2], 0x12345000u + 21u * 32u, __ATOMIC_RELAXED);
  ccp5_fill_sm3_cmd(&r.q, V(0), 64, 1, 1, 0);  // slot 19: one slot stays free
  EXPECT_EQ(r.q.ring_idx, 20u);
  std::atomic<bool> done{false};
  // Run on a second thread because the call blocks until the head register changes. Filling slot
  // 20 would move the index to 21, equal to head, and a full ring would look like an empty one.
  std::thread t([&] {
    ccp5_fill_sm3_cmd(&r.q, V(0), 64, 1, 1, 0);
    done = true;
  });
  // Gives the writer a chance to run. A slow start can only hide an early write, so the check
  // below never fails merely because of scheduling.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_EQ(r.Entry(20)[0], 0xEEEEEEEEu);  // not written while head sits behind it
  // Must come before the join, since the waiting writer returns only after head moves on or the
  // queue stops.
  __atomic_store_n(&regs[2], 0x12345000u + 22u * 32u, __ATOMIC_RELEASE);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(r.Entry(20)[0], 0x00910018u);
  // Head on slot 22, index 21 would fill the ring, but the queue is stopped.
  __atomic_store_n(&regs[0], 0u, __ATOMIC_RELAXED);
  ccp5_fill_sm3_cmd(&r.q, V(0), 64, 1, 1, 0);
  EXPECT_EQ(r.q.ring_idx, 22u);
}

}  // namespace
