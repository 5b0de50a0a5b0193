// The deflate and inflate front-end: handles, modes, the checks made
// before any driver call, and the mode that each later call goes to.
#include <cstring>

#include "ccp/ccp_desc.h"
#include "tests/sim/zip/zip_support.h"

namespace {

using namespace qlx::ziptest;

// Drives the deflate and inflate calls through their handles: init fills in a handle or refuses
// the mode, each compress or uncompress call goes to a driver by the mode stored there, and
// cleanup empties the pointer. The first three tests start no simulated machine, because they stop
// at an argument check or only collect input. The last two run in a child through InZipMachine,
// where zlib judges the data and the descriptor trace shows which engine commands ran.
TEST(ZipFrontend, InitRefusesBadModesAndKeepsTheHandle) {
  QLX_DEFLATE_CTX *d = nullptr;
  QLX_INFLATE_CTX *i = nullptr;
  EXPECT_EQ(qlx_deflate_init(&d, 2), -22);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(qlx_inflate_init(&i, 2), -22);
  EXPECT_EQ(i, nullptr);
  EXPECT_EQ(qlx_deflate_init(nullptr, 0), -22);
  EXPECT_EQ(qlx_inflate_init(nullptr, 0), -22);
}

TEST(ZipFrontend, UninitialisedHandlesAndBadFlush) {
  QLX_DEFLATE_CTX *d = nullptr;
  QLX_INFLATE_CTX *i = nullptr;
  uint8_t in[4] = {1, 2, 3, 4}, out[64];
  size_t outlen = sizeof out;
  std::string log = LogOf([&] { EXPECT_EQ(qlx_deflate_compress(&d, 0, in, 4, out, &outlen), -22); });
  EXPECT_NE(log.find("Context uninitialized!"), std::string::npos) << log;
  // The flush check comes first, even for an empty handle.
  log = LogOf([&] { EXPECT_EQ(qlx_inflate_uncompress(&i, 0, in, 4, out, &outlen), -22); });
  EXPECT_NE(log.find("@flush must be QLX_INFLATE_FLUSH_END."), std::string::npos) << log;
  EXPECT_EQ(log.find("Context uninitialized!"), std::string::npos);
  // 0x102 has the low byte 2, which the flush check accepts, so this call passes it and stops at
  // the empty handle instead; flush 0 above never got that far.
  log = LogOf([&] { EXPECT_EQ(qlx_inflate_uncompress(&i, 0x102, in, 4, out, &outlen), -22); });
  EXPECT_NE(log.find("Context uninitialized!"), std::string::npos) << "only the low byte of flush counts";
}

TEST(ZipFrontend, ReinitSwitchesModeAndEmptiesCollectedInput) {
  QLX_DEFLATE_CTX *d = nullptr;
  ASSERT_EQ(qlx_deflate_init(&d, 0), 0);
  ASSERT_NE(d, nullptr);
  uint8_t in[100] = {}, out[64];
  size_t outlen = sizeof out;
  // Without a flush the 100 bytes are only collected, which needs no engine and leaves buf_len
  // non-zero for the second init below to clear.
  ASSERT_EQ(qlx_deflate_compress(&d, QLX_DEFLATE_FLUSH_NONE, in, sizeof in, out, &outlen), 0);
  EXPECT_EQ(d->buf_len, 100u);
  QLX_DEFLATE_CTX *same = d;
  // Init on a live handle, with no cleanup between, reuses its block, so a pointer the caller
  // holds stays valid; the new mode shows in bit 0 of flags.
  ASSERT_EQ(qlx_deflate_init(&d, 1), 0);
  EXPECT_EQ(d, same) << "the block is kept";
  EXPECT_EQ(d->flags & 1u, 1u);
  EXPECT_EQ(d->buf_len, 0u);
  qlx_deflate_cleanup(&d);
  EXPECT_EQ(d, nullptr);
  qlx_deflate_cleanup(&d);  // nothing happens
  QLX_INFLATE_CTX *i = nullptr;
  ASSERT_EQ(qlx_inflate_init(&i, 1), 0);
  EXPECT_EQ(i->mode, 1u);
  qlx_inflate_cleanup(&i);
  EXPECT_EQ(i, nullptr);
  const std::string log = LogOf([&] { EXPECT_EQ(qlx_inflate_uncompress(&i, 2, in, 4, out, &outlen), -22); });
  EXPECT_NE(log.find("Context uninitialized!"), std::string::npos) << log;
}

TEST(ZipFrontend, EachModeReachesItsDriver) {
  InZipMachine([](SimMachine &m) {
    const std::vector<uint8_t> data = Text(30000);
    // Mode 1 ignores flush: every call is a one-shot with the prefix.
    QLX_DEFLATE_CTX *d = nullptr;
    ASSERT_EQ(qlx_deflate_init(&d, 1), 0);
    for (int flush : {0, 1, 2, 7}) {
      std::vector<uint8_t> out(40000), back;
      size_t outlen = out.size();
      ClearTrace(m);
      ASSERT_EQ(qlx_deflate_compress(&d, flush, data.data(), data.size(), out.data(), &outlen), 0) << flush;
      const std::vector<TraceDesc> t = Trace(m, CCP_ENGINE_COMPRESS);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].function, 13u);
      // The raw deflate stream starts after the six prefix bytes. ZInflate also fails on leftover
      // input, so an outlen that is too long is caught as well.
      ASSERT_TRUE(ZInflate(out.data() + 6, outlen - 6, data.size(), &back));
      EXPECT_TRUE(back == data);
      // Inflate in both modes through the front-end.
      for (uint8_t mode : {0, 1}) {
        QLX_INFLATE_CTX *i = nullptr;
        ASSERT_EQ(qlx_inflate_init(&i, mode), 0);
        // Mode 1 writes six bytes ahead of the data, so 30000 bytes need 30006; mode 0 leaves
        // those six unused.
        std::vector<uint8_t> plain(data.size() + 6);
        size_t plen = plain.size();
        ClearTrace(m);
        ASSERT_EQ(qlx_inflate_uncompress(&i, QLX_INFLATE_FLUSH_END, out.data() + 6, outlen - 6, plain.data(), &plen), 0);
        // Mode 1: the one-command form first finds what follows the last
        // block, then the high-reliability command does the work.
        const std::vector<TraceDesc> ti = Trace(m, CCP_ENGINE_DECOMPRESS);
        ASSERT_EQ(ti.size(), mode ? 2u : 1u);
        EXPECT_EQ(ti[0].function, 2u);
        EXPECT_EQ(ti.back().function, mode ? 6u : 2u);
        EXPECT_EQ(plen, data.size() + (mode ? 6 : 0));
        EXPECT_EQ(0, std::memcmp(plain.data() + (mode ? 6 : 0), data.data(), data.size()));
        qlx_inflate_cleanup(&i);
      }
    }
    qlx_deflate_cleanup(&d);
    // Mode 0 streams, flush passed by its low byte.
    ASSERT_EQ(qlx_deflate_init(&d, 0), 0);
    std::vector<uint8_t> out(40000), back;
    size_t outlen = out.size();
    // If the whole int were compared, the extra 0x100 would hide the end flush; a complete stream,
    // here without a prefix, shows that it was masked off.
    ASSERT_EQ(qlx_deflate_compress(&d, 0x100 | QLX_DEFLATE_FLUSH_END, data.data(), data.size(), out.data(), &outlen), 0);
    ASSERT_TRUE(ZInflate(out.data(), outlen, data.size(), &back));
    EXPECT_TRUE(back == data);
    qlx_deflate_cleanup(&d);
  });
}

// Input after the stream's last block (a few junk bytes, a second
// stream) is bad input in both modes: -22, logged, *outlen 0; the stream
// alone still inflates. zlib gives the verdict on each input.
TEST(ZipFrontend, InputAfterTheLastBlockRefusedInBothModes) {
  InZipMachine([](SimMachine &) {
    const std::vector<uint8_t> plain = Text(5000), z = ZDeflate(plain);
    const std::vector<uint8_t> junk = Random(9), second = ZDeflate(Text(300));
    struct Tail {
      const char *name;
      std::vector<uint8_t> bytes;
    };
    const Tail tails[] = {{"none", {}},
                          {"1 byte", {junk.begin(), junk.begin() + 1}},
                          {"5 bytes", {junk.begin(), junk.begin() + 5}},
                          {"9 bytes", junk},
                          {"a second stream", second}};
    for (uint8_t mode : {0, 1}) {
      for (const Tail &t : tails) {
        SCOPED_TRACE(std::string(t.name) + (mode ? " high reliability" : " normal"));
        std::vector<uint8_t> in = z, want;
        in.insert(in.end(), t.bytes.begin(), t.bytes.end());
        // zlib stops at the last block and leaves the tail unread, which ZInflate reports as
        // false; only the empty tail gives true, and that picks the branch below.
        const bool ok = ZInflate(in.data(), in.size(), plain.size() + 64, &want);
        EXPECT_EQ(ok, t.bytes.empty()) << "zlib's verdict";
        QLX_INFLATE_CTX *i = nullptr;
        ASSERT_EQ(qlx_inflate_init(&i, mode), 0);
        // The 64 spare bytes hold the six-byte prefix of mode 1 and rule out a short buffer as the
        // cause of a refusal.
        std::vector<uint8_t> out(plain.size() + 64);
        size_t outlen = out.size();
        int rc = 0;
        const std::string log = LogOf(
            [&] { rc = qlx_inflate_uncompress(&i, QLX_INFLATE_FLUSH_END, in.data(), in.size(), out.data(), &outlen); });
        // Cleanup comes before the checks, since a failing ASSERT leaves the lambda at once and
        // would leak the handle.
        qlx_inflate_cleanup(&i);
        if (ok) {
          ASSERT_EQ(rc, 0) << log;
          ASSERT_EQ(outlen, plain.size() + (mode ? 6u : 0u));
          EXPECT_EQ(0, std::memcmp(out.data() + (mode ? 6 : 0), plain.data(), plain.size()));
        } else {
          EXPECT_EQ(rc, -22) << log;
          EXPECT_EQ(outlen, 0u);
          EXPECT_NE(log.find("after the last block"), std::string::npos) << log;
        }
      }
    }
  });
}

}  // namespace
