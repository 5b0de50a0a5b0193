// labels: sim
// The key-management command frame: sizing, the sub-allocator and its
// locations, map tables, the batch checks and the splitter, key types and
// result names. Heap use is checked against the heap's own live-block
// count, locations against the heap's address translation.
#include <gtest/gtest.h>

#include <vector>

#include "lib/zor/frame.h"
#include "qlx_zor.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;
using namespace qlx::zor;

// Starting a machine first gives g_psp_config a valid object to change; the mode is then forced by
// hand, so the mode Start chose does not matter to the later checks.
TEST(ZorFrameSizing, SizesAndIdsInBothModes) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kLegacy), "");
  // Mode unknown: refused, outputs as preset.
  g_psp_config->cmd_mode = 0;
  uint64_t size = 77;
  uint32_t id = 0x122;
  EXPECT_EQ(zor_get_cmd_param_adaptive(5000, &size, &id), -4097);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(id, 0x122u);
  // Lengths up to 4096 take 4096; above that they round up to a multiple of 16, so 4097 becomes
  // 4112 and 4112 stays as it is.
  const struct {
    uint64_t len, size;
  } sizes[] = {{1, 4096}, {4096, 4096}, {4097, 4112}, {4111, 4112}, {4112, 4112}};
  // The id is both input and output. Offset mode turns 0x120 into 0x128 but lets 0x122 through,
  // while legacy mode ends at 0x120 for either preset.
  const struct {
    bool offset;
    uint32_t preset, want;
  } ids[] = {{true, 0x120, 0x128}, {true, 0x122, 0x122}, {false, 0x120, 0x120}, {false, 0x122, 0x120}};
  for (const auto &c : ids) {
    set_zor_cmd_mode(c.offset ? 1 : 0);
    for (const auto &s : sizes) {
      // Preset again on each pass, because the call writes the id and an earlier result would
      // otherwise become the next input.
      id = c.preset;
      ASSERT_EQ(zor_get_cmd_param_adaptive(s.len, &size, &id), 0);
      EXPECT_EQ(size, s.size) << s.len;
      EXPECT_EQ(id, c.want) << c.offset << " " << std::hex << c.preset;
    }
  }
}

TEST(ZorFrameSizing, LogarithmAndChainAlignment) {
  // The result is rounded down: 1000 lies between 512 and 1024 and gives 9. Zero has no logarithm
  // but gives 0, not an error.
  const struct {
    uint32_t n;
    int log;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {1000, 9}, {0xFFFFFFFF, 31}};
  for (const auto &c : cases) EXPECT_EQ(get_logarithm(c.n), c.log) << c.n;
  // The three expected values equal 128 << get_logarithm(n): 3 gives 128 << 1, 6 gives 128 << 2
  // and 8 gives 128 << 3.
  EXPECT_EQ(ChainAlign(3), 256u);
  EXPECT_EQ(ChainAlign(6), 512u);
  EXPECT_EQ(ChainAlign(8), 1024u);
}

class ZorSubAlloc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zm_.Start(Mode::kOffset), ""); }
  ZorMachine zm_;
};

TEST_F(ZorSubAlloc, OffsetModeCarvesFitsRewindsAndIgnoresForeignPointers) {
  const uint64_t live = ZorMachine::Live();
  // The 64 spare bytes let base move up by as much as 63 to a 64-byte boundary and still leave
  // 4096 usable bytes inside the block.
  void *blk = psp_mem_alloc(4096 + 64);
  ASSERT_NE(blk, nullptr);
  const uint64_t base = (reinterpret_cast<uint64_t>(blk) + 63) & ~63ull;
  mem_adaptive_head h;
  // Carving starts at offset 24, so the first 24 bytes of the buffer are never handed out.
  mem_adaptive_head_init(&h, base, 4096, 24);
  EXPECT_EQ(h.cur, 24u);
  EXPECT_EQ(h.count, 0u);
  auto *a = static_cast<uint8_t *>(psp_mem_alloc_adaptive(&h, 40));
  ASSERT_EQ(reinterpret_cast<uint64_t>(a), base + 24);
  // A location in offset mode is the distance from base with bit 63 set, so base + 64 becomes
  // 0x8000000000000040.
  EXPECT_EQ(psp_mem_location_get(&h, reinterpret_cast<void *>(base + 64)), 0x8000000000000040ull);
  // Exact fit, then one byte over.
  EXPECT_EQ(psp_mem_alloc_adaptive(&h, 4096 - 64 + 1), nullptr);
  // After 24 + 40 bytes cur is 64, which leaves 4032. The request for 4033 must fail without
  // moving cur, or this exact fit would fail too.
  auto *b = static_cast<uint8_t *>(psp_mem_alloc_adaptive(&h, 4096 - 64));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(h.cur, 4096u);
  EXPECT_EQ(psp_mem_alloc_adaptive(&h, 1), nullptr);
  EXPECT_EQ(ZorMachine::Live(), live + 1);  // carving takes no DMA block
  // A foreign pointer changes nothing; the last free rewinds.
  int foreign = 0;
  EXPECT_EQ(psp_mem_free_adaptive(&h, &foreign), 0);
  // The address one past the end counts as foreign as well; accepting it would lower count and
  // rewind while a and b are still in use.
  EXPECT_EQ(psp_mem_free_adaptive(&h, reinterpret_cast<void *>(base + 4096)), 0);
  EXPECT_EQ(h.count, 2u);
  // Freeing a only lowers count; its bytes are not reusable yet. cur goes back to 24 when count
  // reaches zero, whatever the order of the frees.
  EXPECT_EQ(psp_mem_free_adaptive(&h, a), 0);
  EXPECT_EQ(h.cur, 4096u);
  EXPECT_EQ(psp_mem_free_adaptive(&h, b), 0);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.cur, 24u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(psp_mem_alloc_adaptive(&h, 8)), base + 24);
  // The carved pieces own no memory, so the block itself still has to be returned to the heap.
  EXPECT_EQ(psp_mem_free(blk), 0);
}

TEST_F(ZorSubAlloc, LegacyModeTakesBlocksAddressedPhysically) {
  set_zor_cmd_mode(0);
  const uint64_t live = ZorMachine::Live();
  mem_adaptive_head h;
  // In legacy mode the head has no buffer (base 0), and its size of 4096 sets no limit: the
  // 5000-byte request below succeeds as a heap block of its own.
  mem_adaptive_head_init(&h, 0, 4096, 24);
  void *p = psp_mem_alloc_adaptive(&h, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ZorMachine::Live(), live + 1);
  // An address inside the block must translate too, not just its start. Bit 63 stays clear, which
  // tells a physical address from an offset-mode location.
  auto *q = static_cast<uint8_t *>(p) + 64;
  EXPECT_EQ(psp_mem_location_get(&h, q), psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(q)));
  EXPECT_EQ(psp_mem_location_get(&h, q) >> 63, 0u);
  EXPECT_EQ(psp_mem_free_adaptive(&h, p), 0);
  EXPECT_EQ(ZorMachine::Live(), live);
}

TEST(ZorMapTbl, FillCountsAndRefuses) {
  // Room for the 4-byte count and two 28-byte entries. The first entry starts at byte 4, so it is
  // copied out with memcpy instead of being read in place.
  alignas(8) uint8_t raw[4 + 2 * 28] = {};
  auto *t = reinterpret_cast<map_tbl *>(raw);
  EXPECT_EQ(map_tbl_fill(t, 1, 0x1000, 4096, 12, 300, 32), 0);
  EXPECT_EQ(t->map_tbl_nums, 1u);
  map_tbl_entry e;
  memcpy(&e, raw + 4, sizeof e);
  EXPECT_EQ(e.parent_pa, 0x1000u);
  EXPECT_EQ(e.offset, 12u);
  EXPECT_EQ(e.size, 300u);
  EXPECT_EQ(e.align, 32u);
  EXPECT_EQ(e.hva, 0u);
  EXPECT_EQ(map_tbl_fill(t, 1, 0x1000, 4096, 20, 1, 0), -6);  // full
  EXPECT_EQ(t->map_tbl_nums, 1u);
  // The bound is strict: offset + 8 must be less than the parent's size. 4088 + 8 = 4096 is
  // refused and 4087 + 8 = 4095 passes; likewise a parent of 8 bytes fails and one of 9 passes.
  const struct {
    uint32_t parent_size, offset;
    int rc;
  } fields[] = {{4096, 4088, -6}, {4096, 4087, 0}, {8, 0, -6}, {9, 0, 0}};
  for (const auto &f : fields) {
    // Emptying the table each time leaves the bounds check as the only possible reason for a
    // refusal.
    t->map_tbl_nums = 0;
    EXPECT_EQ(map_tbl_fill(t, 2, 0, f.parent_size, f.offset, 1, 0), f.rc) << f.parent_size << " " << f.offset;
    EXPECT_EQ(t->map_tbl_nums, f.rc == 0 ? 1u : 0u);
  }
}

// A test family: records {u32 data length}; offset mode counts each
// request's data with its alignment, legacy mode the header alone.
struct Rec {
  int32_t status;
  uint32_t len;
};
// Passed as ctx through zor_batch_run to both callbacks, which record here what the splitter did.
// A fail_at of -1 never matches a slice count, so nothing fails by default.
struct SplitRun {
  std::vector<uint32_t> slices;
  std::vector<uint32_t> sizes;
  int estimates = 0;
  int fail_at = -1;
};
// Gives the bytes that the first k requests at reqs need. The sum is 64-bit because a length of
// 0xFFFFFFFF plus the 28-byte header would wrap to 27 in 32 bits and seem to fit.
uint64_t Estimate(const zor_batch_param *p, const void *reqs, uint32_t k, void *ctx) {
  static_cast<SplitRun *>(ctx)->estimates++;
  uint64_t t = 28;
  if (!cmd_is_offset_mode()) return t;
  const auto *r = static_cast<const Rec *>(reqs);
  t += uint64_t{k} * sizeof(Rec) + p->words[ZOR_BP_REQ_ALIGN];
  for (uint32_t i = 0; i < k; ++i) t += uint64_t{r[i].len} + p->words[ZOR_BP_DATA_ALIGN];
  return t;
}
// fail_at is compared with the number of slices already recorded, so 1 lets the first slice
// through and fails the second. The failing slice is not recorded.
int Execute(zor_batch_param *p, void *, uint32_t k, void *ctx) {
  auto *run = static_cast<SplitRun *>(ctx);
  if (static_cast<int>(run->slices.size()) == run->fail_at) return -22;
  run->slices.push_back(k);
  run->sizes.push_back(p->buf_size);
  return 0;
}
// The 28 is the same fixed header size Estimate starts from; the two must change together.
const ZorBatchFamily kFamily{"test_family", 28, sizeof(Rec), Estimate, Execute};

TEST(ZorBatch, ChecksComeBeforeAnyMemory) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  std::vector<Rec> recs(129, Rec{7, 16});
  const uint64_t live = ZorMachine::Live();
  // The null check comes before the count check, so a null array with count 0 gives -2 and not
  // -13. 129 is one more than the largest batch.
  const struct {
    const Rec *reqs;
    uint32_t num;
    int rc;
  } cases[] = {{nullptr, 1, -2}, {nullptr, 0, -2}, {recs.data(), 0, -13}, {recs.data(), 129, -6}};
  for (const auto &c : cases) {
    SplitRun run;
    EXPECT_EQ(zor_batch_run(kFamily, "test_batch", const_cast<Rec *>(c.reqs), c.num, &run), c.rc) << c.num;
    // No estimate was made, so the refusal came before the splitter looked at any request.
    EXPECT_EQ(run.estimates, 0);
    EXPECT_EQ(ZorMachine::Live(), live);
  }
  SplitRun run;
  EXPECT_EQ(zor_batch_run(kFamily, "test_batch", recs.data(), 128, &run), 0);
  EXPECT_EQ(run.slices, std::vector<uint32_t>{128});
}

TEST(ZorBatch, SlicesFitOneBlockInOffsetModeOnly) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  const uint32_t big = 700000;  // three fit one 2,097,080-byte block, not four
  std::vector<Rec> recs(10, Rec{0, big});
  SplitRun run;
  ASSERT_EQ(zor_batch_run(kFamily, "test_batch", recs.data(), 10, &run), 0);
  // Pairs, although three would fit: this matches halving the count until it fits, from 10 to 5
  // (over 3.5 million bytes) to 2 (about 1.4 million).
  EXPECT_EQ(run.slices, (std::vector<uint32_t>{2, 2, 2, 2, 2}));
  for (uint32_t s : run.sizes) EXPECT_LE(s + 32u, get_max_mem_alloc_size());
  // Legacy mode: one command for all.
  set_zor_cmd_mode(0);
  SplitRun legacy;
  ASSERT_EQ(zor_batch_run(kFamily, "test_batch", recs.data(), 10, &legacy), 0);
  EXPECT_EQ(legacy.slices, std::vector<uint32_t>{10});
  // A request too large for one block, and lengths near 4 GiB (64-bit sums).
  set_zor_cmd_mode(1);
  // The first length fills a whole block by itself, so the header and alignment push it over. Even
  // a slice of one request is then too large, and nothing is executed.
  const uint32_t lens[] = {get_max_mem_alloc_size(), 0xFFFFFFFFu};
  for (uint32_t len : lens) {
    std::vector<Rec> one(2, Rec{0, len});
    SplitRun r;
    EXPECT_EQ(zor_batch_run(kFamily, "test_batch", one.data(), 2, &r), -10) << len;
    EXPECT_TRUE(r.slices.empty());
  }
  // A failing slice stops the batch: later slices are not run.
  SplitRun failing;
  failing.fail_at = 1;
  EXPECT_EQ(zor_batch_run(kFamily, "test_batch", recs.data(), 10, &failing), -22);
  EXPECT_EQ(failing.slices.size(), 1u);
}

// The splitter's two messages: the frame's wording, or a family's own.
TEST(ZorBatch, SplitterMessagesInTheFramesOrTheFamilysWords) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  // A copy of kFamily, which sets neither message and so gets the frame's wording. The formats
  // take the family's name, and for failed also the return code, in that order.
  ZorBatchFamily own = kFamily;
  own.too_big = "%s-request requires too much memory\n";
  own.failed = "%s slice failed: %d\n";
  struct Case {
    const ZorBatchFamily *f;
    uint32_t len;
    int fail_at, rc;
    const char *msg;
  } cases[] = {
      {&kFamily, 0xFFFFFFFFu, -1, -10, "test_family request requires too much memory and is not supported"},
      {&kFamily, 16, 0, -22, "_zor_test_family_execute_batch failed with ret: -22"},
      {&own, 0xFFFFFFFFu, -1, -10, "test_family-request requires too much memory"},
      {&own, 16, 0, -22, "test_family slice failed: -22"},
  };
  for (const Case &c : cases) {
    // One request cannot be split further, so a huge length leads straight to the too-big message
    // and a small one reaches Execute, where fail_at 0 fails the first slice.
    std::vector<Rec> one(1, Rec{0, c.len});
    SplitRun r;
    r.fail_at = c.fail_at;
    const std::string err =
        StderrOf([&] { EXPECT_EQ(zor_batch_run(*c.f, "test_batch", one.data(), 1, &r), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
  }
}

TEST(ZorKeys, IdsTypesAndSymmetricSizes) {
  // The type is the top byte and the index the low 24 bits; the index for all keys is 0xFFFFFF.
  EXPECT_EQ(ZOR_KEY_ID(ZOR_KT_ISK_SM2_SIGN, 5), 0x0A000005u);
  EXPECT_EQ(ZOR_KEY_ID(ZOR_KT_KEK, ZOR_KEY_INDEX_ALL), 0x02FFFFFFu);
  EXPECT_EQ(ZOR_KEY_ID(ZOR_KT_ISK_SM2_ENCRYPT, 0), 0x0B000000u);
  // Both edges of the internal range are tried: types 0x01 and 0x1E are internal, their neighbours
  // 0x00 and 0x1F are not.
  const struct {
    uint32_t id;
    int internal;
  } ids[] = {{0x1E000001, 1}, {0x01000000, 1}, {0x82000001, 0}, {0x1F000001, 0}, {0x00000001, 0}};
  for (const auto &c : ids) EXPECT_EQ(zor_key_is_internal(c.id), c.internal) << std::hex << c.id;
  const struct {
    uint32_t type;
    int rc;
    uint32_t size;
  } sym[] = {{0x02, 0, 16}, {0x82, 0, 16}, {0x84, 0, 16}, {0x85, 0, 16}, {0x86, 0, 16},
             {0x87, 0, 8},  {0x187, 0, 8}, {0x83, -14, 0}, {0x89, -14, 0}};
  for (const auto &c : sym) {
    // Two different presets show that a refused type leaves both outputs untouched.
    uint32_t b = 99, iv = 98;
    EXPECT_EQ(zor_get_sym_block_and_iv_size(&b, &iv, c.type), c.rc) << std::hex << c.type;
    EXPECT_EQ(b, c.rc == 0 ? c.size : 99u);
    EXPECT_EQ(iv, c.rc == 0 ? c.size : 98u);
  }
  // The tables are compared in order, so rearranging entries fails here even when the set of types
  // is the same.
  EXPECT_EQ(std::vector<uint8_t>(g_dev_ktypes, g_dev_ktypes + 2), (std::vector<uint8_t>{0x0B, 0x0A}));
  EXPECT_EQ(std::vector<uint8_t>(g_intl_ktypes, g_intl_ktypes + 6),
            (std::vector<uint8_t>{0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E}));
  EXPECT_EQ(std::vector<uint8_t>(g_app_ktypes, g_app_ktypes + 9),
            (std::vector<uint8_t>{0x82, 0x89, 0x84, 0x86, 0x90, 0x85, 0x87, 0x8F, 0x91}));
}

TEST(ZorCodes, Names) {
  // Codes 72 to 4096 have no name; the cases sit on both sides of that gap, past the last code and
  // below zero.
  const struct {
    int code;
    const char *name;
  } cases[] = {{0, "ZOR_NORMAL"},          {9, "ZOR_KEY_FILE_DAMAGED"}, {51, "ZOR_INVALID_VID"},
               {71, "ZOR_ERR_AIGIS_VERIFY"}, {4097, "ZOR_ERR_INIT"},      {4099, "ZOR_ERR_TIMEOUT"},
               {72, "unknown error"},       {4096, "unknown error"},     {4100, "unknown error"},
               {-1, "unknown error"}};
  for (const auto &c : cases) EXPECT_STREQ(get_zor_rc_str(c.code), c.name) << c.code;
  // Each of the first 72 entries sits at the index equal to its code, so an entry inserted in the
  // middle would break this.
  for (int i = 0; i < 72; ++i) EXPECT_EQ(g_zor_rc[i].code, i);
}

TEST(ZorFrameCmd, EveryBlockIsGivenBackOnEveryPath) {
  for (Mode mode : {Mode::kOffset, Mode::kLegacy, Mode::kGuest}) {
    ZorMachine zm;
    ASSERT_EQ(zm.Start(mode), "") << ModeName(mode);
    const uint64_t live = ZorMachine::Live();
    {
      // The inner scope ends the command's life before the live count is compared; its sub-blocks
      // and map table are never freed by hand, so the destructor must return them.
      ZorCmd c("test_cmd");
      ASSERT_EQ(c.Alloc(5000, 0x1007, 24), 0);
      EXPECT_EQ(reinterpret_cast<uint64_t>(c.buf()) % 64, 0u);
      EXPECT_EQ(c.size(), 5008u);
      EXPECT_EQ(c.id(), mode == Mode::kOffset ? 0x128u : 0x120u);
      // The word at byte 4 holds the whole buffer's size in offset mode, but only the 24-byte
      // header in legacy mode.
      EXPECT_EQ(qlx::zor::Get32(c.buf() + 4), mode == Mode::kOffset ? 5008u : 24u);
      ASSERT_NE(c.Sub(100, 32), nullptr);
      ASSERT_NE(c.Sub(100), nullptr);
      ASSERT_EQ(c.MapTable(1), 0);
      EXPECT_EQ(c.MapFill(c.Pa(), c.size(), 12, 100, 0), 0);
      // The table was made for one entry, so a second fill is refused as full.
      EXPECT_EQ(c.MapFill(c.Pa(), c.size(), 12, 100, 0), -6);
      EXPECT_GT(ZorMachine::Live(), live);
    }
    EXPECT_EQ(ZorMachine::Live(), live) << ModeName(mode);
    ZorCmd big("test_cmd");
    // The refused command is still alive when the count is checked, so Alloc itself must leave no
    // block behind when it fails.
    EXPECT_EQ(big.Alloc(uint64_t{get_max_mem_alloc_size()}, 0x1007, 24), -10);
    EXPECT_EQ(ZorMachine::Live(), live);
  }
}

}  // namespace
