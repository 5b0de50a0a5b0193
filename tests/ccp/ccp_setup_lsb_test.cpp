// LSB regions and slots: the region search over queue masks (a table of
// cases worked out by hand: first all-different choice with queue 0 turning
// fastest), the shared slot map with its five-slot pool, and slot runs from
// the private region and from the shared map.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ccp/ccp_setup_internal.h"

namespace {

using qlx_ccp_setup::LsbAssign;
using qlx_ccp_setup::LsbSearch;

uint64_t Regions(std::initializer_list<int> rs) {
  uint64_t m = 0;
  for (int r : rs) m |= 1ull << r;
  return m;
}

struct SearchCase {
  const char *name;
  int top;
  std::vector<uint64_t> masks;
  int ok;
  std::vector<int32_t> chosen;
};

TEST(CcpLsbSearch, TableOfMasks) {
  const uint64_t all7 = Regions({1, 2, 3, 4, 5, 6, 7});
  uint64_t all15 = 0;
  for (int r = 1; r <= 15; ++r) all15 |= 1ull << r;
  const SearchCase cases[] = {
      {"five queues, regions 1-7", 7, {all7, all7, all7, all7, all7}, 1, {3, 4, 5, 6, 7}},
      {"five queues, regions 1-15", 15, {all15, all15, all15, all15, all15}, 1, {11, 12, 13, 14, 15}},
      {"two queues, one shared region", 7, {Regions({7}), Regions({7})}, 0, {-1, -1}},
      {"first queue steps past the conflict", 7, {Regions({7, 6}), Regions({7})}, 1, {6, 7}},
      {"last queue without regions", 7, {Regions({3}), 0}, 0, {-1, -1}},
      {"earlier queue without regions offers 0", 7, {0, Regions({5})}, 1, {0, 5}},
      {"no all-different choice", 7, {Regions({1}), Regions({1, 2}), Regions({2})}, 0, {-1, -1, -1}},
      {"one queue takes its highest", 7, {Regions({2, 4})}, 1, {4}},
      {"region 0 and bits above the top are not offered", 7, {Regions({0, 8, 9}), Regions({3})}, 1, {0, 3}},
  };
  for (const SearchCase &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t chosen[5] = {9, 9, 9, 9, 9};
    const int n = static_cast<int>(c.masks.size());
    EXPECT_EQ(LsbSearch(c.masks.data(), n, c.top, chosen), c.ok);
    for (int s = 0; s < n; ++s) EXPECT_EQ(chosen[s], c.chosen[s]) << "queue " << s;
  }
}

ccp_device *NewDevice(uint32_t version, int q_count, uint64_t mask) {
  auto *d = new ccp_device;
  std::memset(d, 0, sizeof *d);
  d->version = version;
  d->q_count = q_count;
  for (int s = 0; s < q_count; ++s) {
    d->queues[s].ccp = d;
    d->queues[s].lsb = -1;
    d->queues[s].lsbmask = mask;
  }
  return d;
}

bool Bit(const uint64_t *m, int b) { return (m[b / 64] >> (b % 64)) & 1u; }

TEST(CcpLsbAssign, PrivateRegionsAndSharedPool) {
  ccp_device *d = NewDevice(0x1F05, 5, Regions({1, 2, 3, 4, 5, 6, 7}));
  LsbAssign(d);
  for (int s = 0; s < 5; ++s) EXPECT_EQ(d->queues[s].lsb, 3 + s);
  // Regions 0-2 are shared: slots 0-47 used, then 0-4 freed as the pool;
  // the private regions 3-7 (slots 48-127) are not in the shared map.
  for (int b = 0; b < 128; ++b) EXPECT_EQ(Bit(d->lsbmap, b), b >= 5 && b < 48) << "slot " << b;
  for (int s = 0; s < 5; ++s) {
    ccp_cmd_queue *q = &d->queues[s];
    const int r = q->lsb;
    EXPECT_EQ(ccp_lsb_alloc(q, 1), r * 16);
    EXPECT_EQ(ccp_lsb_alloc(q, 2), r * 16 + 1);
    EXPECT_EQ(ccp_lsb_alloc(q, 2), r * 16 + 3);
    EXPECT_EQ(ccp_lsb_alloc(q, 2), r * 16 + 5);
  }
  delete d;
}

TEST(CcpLsbAssign, FailedAssignmentSharesThePool) {
  // Version 6, the last queue reaches no region: nothing private.
  ccp_device *d = NewDevice(0x06, 3, Regions({4, 9}));
  d->queues[2].lsbmask = 0;
  LsbAssign(d);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(d->queues[s].lsb, -1);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(Bit(d->lsbmap, b), b >= 5) << "slot " << b;
  ccp_cmd_queue *q0 = &d->queues[0], *q1 = &d->queues[1];
  EXPECT_EQ(ccp_lsb_alloc(q0, 1), 0);
  EXPECT_EQ(ccp_lsb_alloc(q0, 2), 1);
  EXPECT_EQ(ccp_lsb_alloc(q0, 2), 3);
  EXPECT_EQ(ccp_lsb_alloc(q0, 2), 0);  // pool used up: slot 0, logged
  EXPECT_EQ(ccp_lsb_alloc(q1, 1), 0);
  delete d;
}

TEST(CcpLsbAlloc, PrivateRegionFullFallsBackToSharedMap) {
  ccp_device *d = NewDevice(0x05, 1, Regions({2}));
  ccp_cmd_queue *q = &d->queues[0];
  q->lsb = 2;
  q->lsb_private_map = 0x7FFF;  // only slot 15 free
  d->lsbmap[0] = ~0ull;
  d->lsbmap[1] = ~0ull & ~(3ull << 6);  // shared slots 70 and 71 free
  EXPECT_EQ(ccp_lsb_alloc(q, 1), 2 * 16 + 15);
  EXPECT_EQ(ccp_lsb_alloc(q, 2), 70);
  EXPECT_EQ(ccp_lsb_alloc(q, 1), 0);  // nothing left
  // A device of another version has no shared map at all.
  ccp_device *other = NewDevice(0x07, 1, 0);
  EXPECT_EQ(ccp_lsb_alloc(&other->queues[0], 1), 0);
  EXPECT_EQ(ccp_lsb_alloc(nullptr, 1), 0);
  delete d;
  delete other;
}

}  // namespace
