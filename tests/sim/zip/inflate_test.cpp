// Inflate on the simulated co-processor: streams made by zlib come back
// whole in one command, in pieces and drains, or one-shot with the
// six-byte prefix; bad streams, short buffers and engine results that
// cannot be right end the call with the documented result, never with a
// copy past an area or a call that does not end.
#include <zlib.h>

#include <cstring>

#include "ccp/ccp_desc.h"
#include "tests/sim/zip/zip_support.h"

namespace {

using namespace qlx::ziptest;

struct Call {
  int rc;
  size_t outlen;
  std::vector<uint8_t> out;
  std::string log;
};

Call Normal(const std::vector<uint8_t> &z, size_t cap, int flush = 2) {
  QLX_INFLATE_CTX ctx;
  EXPECT_EQ(qlx_ccp_inflate_init(&ctx, 0), 0);
  Call r{0, cap, std::vector<uint8_t>(cap ? cap : 1), ""};
  r.log = LogOf([&] { r.rc = qlx_ccp_inflate_uncompress_normal(&ctx, flush, z.data(), z.size(), r.out.data(), &r.outlen); });
  if (r.rc == 0) r.out.resize(r.outlen);
  return r;
}

Call High(const std::vector<uint8_t> &z, size_t cap) {
  QLX_INFLATE_CTX ctx;
  EXPECT_EQ(qlx_ccp_inflate_init(&ctx, 1), 0);
  Call r{0, cap, std::vector<uint8_t>(cap), ""};
  r.log = LogOf([&] { r.rc = qlx_ccp_inflate_uncompress_high_reliability(&ctx, z.data(), z.size(), r.out.data(), &r.outlen); });
  return r;
}

// zlib stream of |a| then |b| with a sync flush between them; *b_at: the
// byte on which |b|'s first block starts.
std::vector<uint8_t> ZDeflateTwo(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t *b_at) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, a.size() + b.size()) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = const_cast<Bytef *>(a.data());
  z.avail_in = static_cast<uInt>(a.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  *b_at = z.total_out;
  z.next_in = const_cast<Bytef *>(b.data());
  z.avail_in = static_cast<uInt>(b.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates |z| (normal mode) expecting |plain|; the decompress commands it
// ran, oldest first.
std::vector<TraceDesc> InflateTraced(const SimMachine &m, const std::vector<uint8_t> &z,
                                     const std::vector<uint8_t> &plain) {
  ClearTrace(m);
  const Call r = Normal(z, plain.size());
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(r.out == plain);
  return Trace(m, CCP_ENGINE_DECOMPRESS);
}

size_t Count(const std::vector<TraceDesc> &t, unsigned fn) {
  size_t n = 0;
  for (const TraceDesc &d : t) n += d.function == fn;
  return n;
}

TEST(ZipInflate, OneCommandWhenInputAndOutputFit) {
  InZipMachine([](SimMachine &m) {
    const std::vector<uint8_t> plain = Text(20000), z = ZDeflate(plain);
    const std::vector<TraceDesc> t = InflateTraced(m, z, plain);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].function, 2u);
    EXPECT_TRUE(t[0].init && t[0].eom);
    EXPECT_EQ(t[0].length, z.size());
  });
}

TEST(ZipInflate, LargeOutputGoesInPiecesAndDrains) {
  InZipMachine([](SimMachine &m) {
    const size_t buf = SyncBufSize();
    // Output several times the output area; input well inside the input area.
    const std::vector<uint8_t> plain = Text(4 * buf), z = ZDeflate(plain);
    ASSERT_LT(z.size(), buf / 4);
    const std::vector<TraceDesc> t = InflateTraced(m, z, plain);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0].function, 2u) << "the one-command form first";
    EXPECT_EQ(t[1].function, 10u);
    EXPECT_TRUE(t[1].init && t[1].eom) << "the whole input as the only piece";
    // The engine holds the little input it left: drains without input.
    for (size_t i = 2; i < t.size(); ++i) {
      EXPECT_EQ(t[i].function, 10u);
      EXPECT_FALSE(t[i].init);
      EXPECT_TRUE(t[i].eom);
      EXPECT_EQ(t[i].length, 0u) << "drains carry no input";
    }
  });
}

// Output areas that fill up while much of a piece is left: the untaken
// bytes are sent again in the next piece.
TEST(ZipInflate, UntakenInputIsSentAgain) {
  InZipMachine([](SimMachine &m) {
    const size_t buf = SyncBufSize();
    std::vector<uint8_t> plain = Random(4 * buf);
    for (uint8_t &b : plain) b &= 3;  // two bits a byte: about 4:1
    const std::vector<uint8_t> z = ZDeflate(plain);
    const std::vector<TraceDesc> t = InflateTraced(m, z, plain);
    uint64_t sent = 0;
    for (const TraceDesc &d : t) sent += d.length;
    EXPECT_GT(sent, z.size()) << "some input went twice";
    EXPECT_EQ(t.front().function, 10u);
    EXPECT_TRUE(t.front().init);
    EXPECT_TRUE(t.back().eom);
  });
}

TEST(ZipInflate, LargeInputGoesInPieces) {
  InZipMachine([](SimMachine &m) {
    const size_t buf = SyncBufSize();
    const std::vector<uint8_t> plain = Random(3 * buf), z = ZDeflate(plain);
    const std::vector<TraceDesc> t = InflateTraced(m, z, plain);
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(Count(t, 2), 0u) << "input larger than the input area: no one-command form";
    EXPECT_TRUE(t[0].init);
    size_t inits = 0, eoms = 0;
    for (const TraceDesc &d : t) {
      EXPECT_EQ(d.function, 10u);
      EXPECT_LE(d.length, buf / 4);
      inits += d.init;
      eoms += d.eom;
    }
    EXPECT_EQ(inits, 1u);
    EXPECT_GE(eoms, 1u);
    EXPECT_TRUE(t.back().eom);
  });
}

TEST(ZipInflate, BadStreamsAndShortBuffers) {
  InZipMachine([](SimMachine &) {
    const size_t buf = SyncBufSize();
    const std::vector<uint8_t> plain = Text(50000), z = ZDeflate(plain);
    std::vector<uint8_t> bad = z;
    bad[0] |= 0x06;  // reserved block type
    const std::vector<uint8_t> cut(z.begin(), z.end() - 8);
    const std::vector<uint8_t> big = Random(buf), zbig = ZDeflate(big);
    // A block with the reserved type in the middle of a stream longer than
    // the input area: a flushed stream's next block starts on a byte.
    size_t b_at = 0;
    std::vector<uint8_t> badbig = ZDeflateTwo(Random(buf / 2), Text(1000), &b_at);
    ASSERT_GT(b_at, buf / 4);
    badbig[b_at] |= 0x06;
    for (const std::vector<uint8_t> *s : std::initializer_list<const std::vector<uint8_t> *>{&bad, &cut}) {
      const Call r = Normal(*s, plain.size());
      EXPECT_EQ(r.rc, -22);
      EXPECT_EQ(r.outlen, 0u);
      EXPECT_NE(r.log.find("Input data error!["), std::string::npos) << r.log;
      const Call h = High(*s, plain.size() + 6);
      EXPECT_EQ(h.rc, -22);
      EXPECT_EQ(h.outlen, 0u);
      EXPECT_NE(h.log.find("Input data error!["), std::string::npos) << h.log;
    }
    // A stream cut or corrupted beyond the first piece.
    const std::vector<uint8_t> cutbig(zbig.begin(), zbig.end() - 100);
    for (const std::vector<uint8_t> *s : std::initializer_list<const std::vector<uint8_t> *>{&badbig, &cutbig}) {
      const Call r = Normal(*s, big.size());
      EXPECT_EQ(r.rc, -22) << r.log;
      EXPECT_EQ(r.outlen, 0u);
    }
    Call r = Normal(z, plain.size() - 1);
    EXPECT_EQ(r.rc, -12);
    EXPECT_EQ(r.outlen, 0u);
    EXPECT_NE(r.log.find("Output buffer is too short!"), std::string::npos) << r.log;
    r = Normal(zbig, big.size() - 1);  // short only in the last piece
    EXPECT_EQ(r.rc, -12);
    EXPECT_EQ(r.outlen, 0u);
  });
}

// Input after the stream's last block -- a second whole stream, or junk --
// in the one-command form and in pieces: -22 as zlib's verdict, unless the
// flush stops at the block end (the first stream's output then). Random
// corruptions of a stream get zlib's verdict.
TEST(ZipInflate, InputAfterTheLastBlock) {
  InZipMachine([](SimMachine &) {
    const size_t buf = SyncBufSize();
    for (const size_t len : {size_t{3000}, 3 * buf}) {
      SCOPED_TRACE(len);
      const std::vector<uint8_t> plain = Random(len), z = ZDeflate(plain);
      const std::vector<uint8_t> second = ZDeflate(Text(2000)), junk = Random(37);
      for (const std::vector<uint8_t> *tail : {&second, &junk}) {
        std::vector<uint8_t> in = z;
        in.insert(in.end(), tail->begin(), tail->end());
        std::vector<uint8_t> want;
        EXPECT_FALSE(ZInflate(in.data(), in.size(), len + 4096, &want));  // zlib's verdict
        const Call r = Normal(in, len + 4096);
        EXPECT_EQ(r.rc, -22) << r.log;
        EXPECT_EQ(r.outlen, 0u);
        const Call b = Normal(in, len + 4096, 5);
        EXPECT_EQ(b.rc, 0) << b.log;
        EXPECT_TRUE(b.out == plain);
      }
    }
    const std::vector<uint8_t> plain = Text(6000), z = ZDeflate(plain);
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> in = z;
      const std::vector<uint8_t> r = Random(3);
      in[(r[0] | r[1] << 8) % in.size()] ^= static_cast<uint8_t>(1u << (r[2] % 8));
      std::vector<uint8_t> want;
      const bool ok = ZInflate(in.data(), in.size(), 1 << 20, &want);
      if (want.size() > (1u << 20)) continue;  // more than the test gives room for
      SCOPED_TRACE(i);
      const Call c = Normal(in, 1 << 20);
      EXPECT_EQ(c.rc == 0, ok) << c.rc << " " << c.log;
      if (ok && c.rc == 0) {
        EXPECT_TRUE(c.out == want);
      }
    }
  });
}

TEST(ZipInflate, HighReliability) {
  InZipMachine([](SimMachine &) {
    const size_t buf = SyncBufSize();
    const std::vector<uint8_t> plain = Text(100000), z = ZDeflate(plain);
    Call h = High(z, plain.size() + 6);
    ASSERT_EQ(h.rc, 0) << h.log;
    ASSERT_EQ(h.outlen, plain.size() + 6);
    EXPECT_EQ(h.out[0] | h.out[1] << 8 | h.out[2] << 16 | static_cast<uint32_t>(h.out[3]) << 24,
              crc32(0L, plain.data(), static_cast<uInt>(plain.size())))
        << "the engine's header bytes, passed on";
    EXPECT_EQ(0, std::memcmp(h.out.data() + 6, plain.data(), plain.size()));
    h = High(z, plain.size() + 5);
    EXPECT_EQ(h.rc, -12);
    EXPECT_EQ(h.outlen, 0u);
    EXPECT_NE(h.log.find("Output buffer is too short!"), std::string::npos);
    // Input above the input area: refused before any command, *outlen kept.
    const std::vector<uint8_t> big = Random(buf / 2), zbig = ZDeflate(big);
    h = High(zbig, 1000);
    EXPECT_EQ(h.rc, -12);
    EXPECT_EQ(h.outlen, 1000u);
    EXPECT_NE(h.log.find("Lack of memory"), std::string::npos);
    // Output above the output area.
    const std::vector<uint8_t> huge = Text(buf), zhuge = ZDeflate(huge);
    h = High(zhuge, huge.size() + 6);
    EXPECT_EQ(h.rc, -12);
    EXPECT_NE(h.log.find("Lack of memory"), std::string::npos);
  });
}

TEST(ZipInflate, ShiftOneGivesHalfTheBufferToInput) {
  InZipMachine([](SimMachine &m) {
    const size_t buf = SyncBufSize();
    // Compressed size between a quarter and a half of the buffer.
    const std::vector<uint8_t> plain = Random(buf / 3), z = ZDeflate(plain);
    ASSERT_GT(z.size(), buf / 4);
    ASSERT_LT(z.size(), buf / 2);
    EXPECT_GE(InflateTraced(m, z, plain).size(), 2u) << "shift 2: pieces";
    qlx_ccp_inflate_set_src_mem_shift(1);
    std::vector<TraceDesc> t = InflateTraced(m, z, plain);
    ASSERT_EQ(t.size(), 1u) << "shift 1: one command";
    EXPECT_EQ(t[0].function, 2u);
    // Values that leave no output area or are undefined are ignored.
    for (int bad : {0, -1, 9, 32, 64}) {
      const std::string log = LogOf([&] { qlx_ccp_inflate_set_src_mem_shift(bad); });
      EXPECT_NE(log.find("ignored"), std::string::npos) << bad;
    }
    EXPECT_EQ(InflateTraced(m, z, plain).size(), 1u) << "shift 1 still";
    qlx_ccp_inflate_set_src_mem_shift(8);
    EXPECT_EQ(InflateTraced(m, z, plain).size(), (z.size() + (buf >> 8) - 1) / (buf >> 8)) << "shift 8";
    qlx_ccp_inflate_set_src_mem_shift(2);
  });
}

// Engine results that cannot be right: each knob's path ends the call.
TEST(ZipInflate, EngineFieldsAreNotTrusted) {
  InZipMachine([](SimMachine &m) {
    const size_t buf = SyncBufSize();
    const std::vector<uint8_t> small = Text(20000), zsmall = ZDeflate(small);
    const std::vector<uint8_t> big = Text(4 * buf), zbig = ZDeflate(big);  // one piece, drains
    const std::vector<uint8_t> rnd = Random(buf), zrnd = ZDeflate(rnd);    // several pieces
    const struct {
      const char *knob;
      const std::vector<uint8_t> *z, *plain;
      int rc;
      const char *log;
    } cases[] = {
        {"zip inflate error 0x5", &zsmall, &small, -22, "Input data error![05]"},
        {"zip inflate error 0x100", &zsmall, &small, -22, "Input data error![00]"},
        {"zip inflate count 0xFFFFFFFFFFFF", &zsmall, &small, -22, "output bytes for an area"},
        // Piecewise: the first piece's untaken count larger than the piece.
        {"zip inflate untaken 0x7FFFFFFF", &zrnd, &rnd, -22, "bytes of a"},
        // A piece that takes nothing and gives nothing while more is pending.
        {"zip inflate idle", &zrnd, &rnd, -22, "took no input"},
        // Drains: an error code, an idle drain, a count past the area.
        {"zip inflate error 0x3 4", &zbig, &big, -22, "Input data error![03]"},
        {"zip inflate idle 4", &zbig, &big, -22, "took no input"},
        {"zip inflate count 0x1000000 4", &zbig, &big, -22, "output bytes for an area"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.knob);
      ASSERT_EQ(m.Ctl(std::string("ccp 0 ") + c.knob), 0);
      const Call r = Normal(*c.z, c.plain->size());
      EXPECT_EQ(r.rc, c.rc);
      EXPECT_EQ(r.outlen, 0u);
      EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
      ASSERT_EQ(m.Ctl("ccp 0 zip clear"), 0);
      const Call ok = Normal(*c.z, c.plain->size());
      EXPECT_EQ(ok.rc, 0) << "the next call is clean";
    }
    // A last piece reporting more output with nothing untaken: the drain
    // finds nothing pending and the call ends normally.
    const size_t pieces = (zrnd.size() + buf / 4 - 1) / (buf / 4);
    ASSERT_EQ(m.Ctl("ccp 0 zip inflate untaken 0 " + std::to_string(pieces)), 0);
    const std::vector<TraceDesc> t = InflateTraced(m, zrnd, rnd);
    ASSERT_EQ(t.size(), pieces + 1);
    EXPECT_EQ(t.back().length, 0u) << "one drain";
  });
}

TEST(ZipInflate, ArgumentsRefused) {
  QLX_INFLATE_CTX ctx{0};
  uint8_t in[4] = {3, 0, 0, 0}, out[16];
  size_t cap = sizeof out, zero = 0;
  EXPECT_EQ(qlx_ccp_inflate_uncompress_normal(nullptr, 2, in, 2, out, &cap), -22);
  EXPECT_EQ(qlx_ccp_inflate_uncompress_normal(&ctx, 2, nullptr, 2, out, &cap), -22);
  EXPECT_EQ(qlx_ccp_inflate_uncompress_normal(&ctx, 2, in, 0, out, &cap), -22);
  EXPECT_EQ(qlx_ccp_inflate_uncompress_normal(&ctx, 2, in, 2, nullptr, &cap), -22);
  EXPECT_EQ(qlx_ccp_inflate_uncompress_normal(&ctx, 2, in, 2, out, &zero), -22);
  EXPECT_EQ(qlx_ccp_inflate_uncompress_high_reliability(&ctx, in, 2, out, nullptr), -22);
  EXPECT_EQ(qlx_ccp_inflate_init(nullptr, 0), -22);
}

TEST(ZipInflate, VersionFiveDeviceRefused) {
  InZipMachine(
      [](SimMachine &) {
        const std::vector<uint8_t> plain = Text(1000), z = ZDeflate(plain);
        EXPECT_EQ(Normal(z, plain.size()).rc, -95);
        EXPECT_EQ(High(z, plain.size() + 6).rc, -95);
        ccp_cmd_queue *q = ccp_get_queue_no_wait();
        EXPECT_NE(q, nullptr) << "the queue was given back";
        if (q) ccp_put_queue(q);
      },
      5);
}

}  // namespace
