// Descriptor decoding of the co-processor model, both layouts, against
// descriptor words written out by hand from the hardware bit table.
#include <gtest/gtest.h>

#include "sim/ccp/ccp_desc.h"

namespace {

using qlx::sim::ccp::DecodeDescriptor;
using qlx::sim::ccp::Descriptor;

// One row of the decode table: raw descriptor dwords plus the fields expected from them. Rows are
// filled by position, so a new or moved member shifts every initialiser below.
struct Case {
  const char *name;
  int version;
  uint32_t w[8];
  // Expected return value of the decoder; it also decides how many of the following fields are
  // compared.
  bool valid;
  uint32_t engine, function, length, lsb_ctx;
  // Addresses join a low dword with 16 high bits from the next: 0x34567890 and 0x0012 give
  // 0x1234567890. For SM3 the dst pair carries the message length in bits, hence 512.
  uint64_t src, dst, key;
  // 0 is system memory, 1 is the LSB. Version 5 rows carry this from bit 16 of the high address
  // dword, version 6 rows from bit 30.
  uint32_t src_mem, dst_mem, key_mem;
  bool notify, init, eom, flag0;
};

// Dword0 worked through for 0x01B037E0: bits 20 to 23 give engine 11, bits 5 to 19 give function
// 0x1BF, and the top byte gives LSB context 1, which version 5 takes from dword3 bit 18 upwards
// instead.
const Case kCases[] = {
    // Memory -> LSB pass-through, LSB context 3, notify.
    {"v5_pt_to_lsb", 5, {0x00500002, 0x40, 0x34567890, 0x000C0012, 0x40, 0x00010000, 0, 0}, true,
     5, 0, 0x40, 3, 0x1234567890ull, 0x40, 0, 0, 1, 0, true, false, false, false},
    {"v6_pt_to_lsb", 6, {0x03500002, 0x40, 0x34567890, 0x00000012, 0x40, 0x40000000, 0, 0}, true,
     5, 0, 0x40, 3, 0x1234567890ull, 0x40, 0, 0, 1, 0, true, false, false, false},
    // LSB -> memory, flag0, 48-bit destination.
    {"v5_pt_from_lsb", 5, {0x00500001, 32, 0x60, 0x00010000, 0x9ABCDEF0, 0x0000FFFF, 0, 0}, true,
     5, 0, 32, 0, 0x60, 0xFFFF9ABCDEF0ull, 0, 1, 0, 0, false, false, false, true},
    {"v6_pt_from_lsb", 6, {0x00500001, 32, 0x60, 0x40000000, 0x9ABCDEF0, 0x0000FFFF, 0, 0}, true,
     5, 0, 32, 0, 0x60, 0xFFFF9ABCDEF0ull, 0, 1, 0, 0, false, false, false, true},
    // SM3 with init and eom: dword0 0x910000 | 0x18, total bit length in dword4/5.
    {"v5_sm3", 5, {0x00910018, 64, 0x1000, 0x00140000, 512, 0, 0, 0}, true,
     9, 0x800, 64, 5, 0x1000, 512, 0, 0, 0, 0, false, true, true, false},
    {"v6_sm3", 6, {0x05910018, 64, 0x1000, 0, 512, 0, 0, 0}, true,
     9, 0x800, 64, 5, 0x1000, 512, 0, 0, 0, 0, false, true, true, false},
    // SM4 CTR encrypt (function 0x1BF) with a key address.
    {"v6_sm4_ctr_key", 6, {0x01B037E0, 16, 0x2000, 0, 0x3000, 0, 0x4000, 0x00000001}, true,
     11, 0x1BF0 >> 4, 16, 1, 0x2000, 0x3000, 0x100004000ull, 0, 0, 0, false, false, false, false},
    // Layout confusion and reserved bits.
    {"v6_rejects_v5_mem_bits", 6, {0x00500002, 0x40, 0x34567890, 0x00000012, 0x40, 0x00010000, 0, 0},
     false, 5, 0, 0x40, 0, 0x1234567890ull, 0x40, 0, 0, 0, 0, true, false, false, false},
    {"v5_rejects_v6_ctx_byte", 5, {0x03500002, 0x40, 0, 0, 0x40, 0x00010000, 0, 0}, false,
     5, 0, 0x40, 0, 0, 0x40, 0, 0, 1, 0, true, false, false, false},
    {"v5_rejects_bit2", 5, {0x00500004, 0, 0, 0, 0, 0, 0, 0}, false,
     5, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false},
    {"v5_rejects_mem_type_2", 5, {0x00500000, 0, 0, 0x00020000, 0, 0, 0, 0}, false,
     5, 0, 0, 0, 0, 0, 0, 2, 0, 0, false, false, false, false},
    {"v6_rejects_key_mem_bits", 6, {0x00500000, 0, 0, 0, 0, 0, 0, 0x00010000}, false,
     5, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false},
};

TEST(CcpDescriptor, DecodesBothLayouts) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Descriptor d;
    // The decoder has to fill the descriptor even when it returns false, since the checks up to
    // flag0 run for rejected rows too.
    EXPECT_EQ(DecodeDescriptor(c.w, c.version, &d), c.valid);
    EXPECT_EQ(d.engine, c.engine);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.src, c.src);
    EXPECT_EQ(d.dst, c.dst);
    EXPECT_EQ(d.notify, c.notify);
    EXPECT_EQ(d.init, c.init);
    EXPECT_EQ(d.eom, c.eom);
    EXPECT_EQ(d.flag0, c.flag0);
    // Rejected rows hold unchecked values from here on: v5_rejects_mem_type_2 lists src_mem 2, but
    // nothing compares it.
    if (!c.valid) continue;
    EXPECT_EQ(d.function, c.function);
    EXPECT_EQ(d.lsb_ctx, c.lsb_ctx);
    EXPECT_EQ(d.key, c.key);
    EXPECT_EQ(d.src_mem, c.src_mem);
    EXPECT_EQ(d.dst_mem, c.dst_mem);
    EXPECT_EQ(d.key_mem, c.key_mem);
  }
}

}  // namespace
