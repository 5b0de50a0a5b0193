// Streaming and high-reliability deflate on the simulated co-processor,
// checked with zlib: the outputs of a stream's calls, concatenated, inflate
// (raw) to the input; after each PARTIAL flush zlib (Z_SYNC_FLUSH) yields
// every byte so far; the engine's commands are the ones the trace shows.
#include <zlib.h>

#include <cstring>
#include <random>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "tests/sim/zip/zip_support.h"

namespace {

using namespace qlx::ziptest;

// An incremental zlib reader of the stream a test builds.
class StreamCheck {
 public:
  // Negative window bits make zlib read raw deflate, with no zlib header or trailer, through a 32
  // KiB window.
  StreamCheck() { EXPECT_EQ(inflateInit2(&z_, -15), Z_OK); }
  ~StreamCheck() { inflateEnd(&z_); }
  // Feeds |n| bytes of output; returns everything inflated so far.
  const std::vector<uint8_t> &Feed(const uint8_t *p, size_t n) {
    // Without ZLIB_CONST, zlib declares next_in as a non-const pointer, hence the cast; inflate
    // only reads through it.
    z_.next_in = const_cast<Bytef *>(p);
    z_.avail_in = static_cast<uInt>(n);
    uint8_t buf[65536];
    // A completely filled buf may mean that more output is waiting, so the loop goes on until
    // inflate leaves room. 150000 bytes take rounds of 65536, 65536 and 18928. If the output ends
    // exactly on a full buffer, the extra round adds nothing and leaves through Z_BUF_ERROR, which
    // zlib uses for "no progress" and which is not fatal.
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      rc_ = inflate(&z_, Z_SYNC_FLUSH);
      out_.insert(out_.end(), buf, buf + (sizeof buf - z_.avail_out));
    } while (z_.avail_out == 0 && (rc_ == Z_OK || rc_ == Z_BUF_ERROR));
    // The result is cumulative and refers to the member, so the next Feed changes what an earlier
    // reference shows.
    return out_;
  }
  // Input left over after the final block also counts as not ended, so stray bytes behind the
  // stream are caught.
  bool ended() const { return rc_ == Z_STREAM_END && z_.avail_in == 0; }
  bool failed() const { return rc_ != Z_OK && rc_ != Z_BUF_ERROR && rc_ != Z_STREAM_END; }

 private:
  // Value-initialised because inflateInit2 reads zalloc, zfree, opaque and next_in; zeros select
  // zlib's default allocator.
  z_stream z_{};
  int rc_ = Z_OK;
  std::vector<uint8_t> out_;
};

// Number of output bits, 0 to 7, that do not yet fill a byte and wait in the context for the next
// call. It sits in bits 1 to 3 of flags: 0x0B gives 5.
unsigned Pending(const QLX_DEFLATE_CTX &c) { return (c.flags >> 1) & 7u; }

// Runs one call with a roomy output buffer; appends its output to |stream|.
int Call(QLX_DEFLATE_CTX *ctx, uint8_t flush, const uint8_t *src, size_t len, std::vector<uint8_t> *stream,
         size_t *outlen_out = nullptr) {
  // The output can also hold bytes collected by earlier calls, so the buffer allows for
  // QLX_DEFLATE_BUF_SIZE on top of |len|. The constant part keeps the capacity above zero for
  // calls with len 0, since a zero capacity is refused.
  std::vector<uint8_t> out(2 * (len + QLX_DEFLATE_BUF_SIZE) + 64);
  size_t outlen = out.size();
  const int rc = qlx_ccp_deflate_compress_normal(ctx, flush, src, len, out.data(), &outlen);
  // A failed call appends nothing, but its outlen is still handed to the caller below.
  if (rc == 0) stream->insert(stream->end(), out.begin(), out.begin() + static_cast<long>(outlen));
  if (outlen_out) *outlen_out = outlen;
  return rc;
}

// An END call of |data| with capacity |cap| fails with -12, *outlen 0 and
// the log line |msg|.
void ExpectEndFails(QLX_DEFLATE_CTX *ctx, const std::vector<uint8_t> &data, size_t cap, const char *msg) {
  std::vector<uint8_t> out(cap);
  size_t outlen = cap;
  const std::string log = LogOf([&] {
    EXPECT_EQ(qlx_ccp_deflate_compress_normal(ctx, QLX_DEFLATE_FLUSH_END, data.data(), data.size(), out.data(),
                                              &outlen), -12);
  });
  EXPECT_EQ(outlen, 0u);
  EXPECT_NE(log.find(msg), std::string::npos) << log;
}

TEST(ZipDeflate, StreamsInflateWithZlib) {
  InZipMachine([](SimMachine &) {
    const size_t buf = SyncBufSize();
    ASSERT_GT(buf, 100000u);
    const struct {
      const char *name;
      std::vector<uint8_t> data;
    } inputs[] = {{"zeros", std::vector<uint8_t>(3 * buf, 0)},
                  {"text", Text(3 * buf)},
                  {"random", Random(3 * buf)}};
    // The fixed seed makes runs repeatable. The generator is shared by all inputs and rounds, so
    // adding or reordering one shifts the splits of those after it.
    std::mt19937 rng(20261216);
    for (const auto &in : inputs) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(in.name) + " round " + std::to_string(round));
        QLX_DEFLATE_CTX ctx;
        ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
        StreamCheck check;
        std::vector<uint8_t> stream;
        size_t at = 0, fed = 0;
        while (at < in.data.size()) {
          // Round 0: one call of everything; later rounds: random splits.
          size_t n = round == 0 ? in.data.size() : std::uniform_int_distribution<size_t>(1, buf)(rng);
          if (round == 2 && rng() % 3 == 0) n = rng() % 3000 + 1;  // collected pieces
          n = std::min(n, in.data.size() - at);
          const uint8_t flush = round == 0 ? 0 : (rng() % 4 == 0 ? QLX_DEFLATE_FLUSH_PARTIAL : 0);
          ASSERT_EQ(Call(&ctx, flush, in.data.data() + at, n, &stream), 0);
          at += n;
          // Only the bytes added since the last Feed go in. |fed| is an offset and not a pointer
          // because |stream| may reallocate as it grows.
          const std::vector<uint8_t> &got = check.Feed(stream.data() + fed, stream.size() - fed);
          fed = stream.size();
          ASSERT_FALSE(check.failed());
          // Without PARTIAL the decoded data may lag behind |at|, as input can still be collected
          // or bits pending; the exact size is therefore checked only here.
          if (flush == QLX_DEFLATE_FLUSH_PARTIAL) {
            ASSERT_EQ(got.size(), at) << "everything so far decodes after PARTIAL";
            ASSERT_EQ(0, std::memcmp(got.data(), in.data.data(), at));
          }
        }
        // End with len 0 (rounds 1, 2) or with the last byte again (round 0).
        if (round == 0) ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, in.data.data(), 0, &stream), 0);
        else ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, nullptr, 0, &stream), 0);
        const std::vector<uint8_t> &got = check.Feed(stream.data() + fed, stream.size() - fed);
        EXPECT_TRUE(check.ended());
        EXPECT_TRUE(got == in.data);
        // The stream is decoded a second time in one go, independently of the piecewise reader.
        std::vector<uint8_t> whole;
        EXPECT_TRUE(ZInflate(stream.data(), stream.size(), in.data.size(), &whole));
        EXPECT_TRUE(whole == in.data);
      }
    }
  });
}

TEST(ZipDeflate, CollectsSmallInputAndCompressesItWhole) {
  InZipMachine([](SimMachine &m) {
    const std::vector<uint8_t> data = Text(4100);
    QLX_DEFLATE_CTX ctx;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    std::vector<uint8_t> stream;
    ClearTrace(m);
    for (int i = 0; i < 40; ++i) {
      size_t outlen = 1;
      ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_NONE, data.data() + 100 * i, 100, &stream, &outlen), 0);
      EXPECT_EQ(outlen, 0u);
    }
    // Forty pieces of 100 bytes are still held in the context. The next piece brings the total to
    // 4100, and the single descriptor of that length shows that old and new bytes go to the engine
    // together, not as 4000 and 100.
    EXPECT_EQ(ctx.buf_len, 4000u);
    EXPECT_TRUE(Trace(m, CCP_ENGINE_COMPRESS).empty()) << "no command while collecting";
    ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_NONE, data.data() + 4000, 100, &stream), 0);
    const std::vector<TraceDesc> t = Trace(m, CCP_ENGINE_COMPRESS);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].length, 4100u);
    EXPECT_EQ(t[0].function, 9u) << "9 + 16 x pending 0";
    EXPECT_TRUE(t[0].init && t[0].eom);
    EXPECT_EQ(ctx.buf_len, 0u);
    // Read before the next call, which changes it: these are the bits the next command has to
    // start with.
    const unsigned p = Pending(ctx);
    ClearTrace(m);
    // END sends even a single byte to the engine at once instead of collecting it.
    ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, data.data(), 1, &stream), 0);
    const std::vector<TraceDesc> t2 = Trace(m, CCP_ENGINE_COMPRESS);
    ASSERT_EQ(t2.size(), 1u);
    // The pending count sits above the low four bits of the function: with 5 bits pending it would
    // be 9 + 80 = 89.
    EXPECT_EQ(t2[0].function, 9u + 16u * p);
    std::vector<uint8_t> whole, want(data);
    want.push_back(data[0]);
    ASSERT_TRUE(ZInflate(stream.data(), stream.size(), want.size(), &whole));
    EXPECT_TRUE(whole == want);
  });
}

TEST(ZipDeflate, OneByteWithEnd) {
  InZipMachine([](SimMachine &) {
    QLX_DEFLATE_CTX ctx;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    const uint8_t b = 'q';
    std::vector<uint8_t> stream, whole;
    ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, &b, 1, &stream), 0);
    ASSERT_FALSE(stream.empty());
    // Deflate fills bytes from the low bit up and a fresh context has nothing pending, so the
    // block's first header bit is bit 0 of the first byte.
    EXPECT_EQ(stream[0] & 1u, 1u) << "BFINAL of the only block";
    ASSERT_TRUE(ZInflate(stream.data(), stream.size(), 1, &whole));
    EXPECT_EQ(whole, std::vector<uint8_t>{b});
  });
}

// The PARTIAL tail after pending counts 5, 6 and 7: 1, 2 and 2 bytes and
// pending 7, 0 and 1 afterwards; a stream built of such calls and ended
// with len 0 still inflates.
TEST(ZipDeflate, PartialTailsAfterEveryPendingCount) {
  InZipMachine([](SimMachine &) {
    const struct {
      uint8_t literal;     // one-byte PARTIAL call first: 8-bit (< 0x90) or 9-bit code
      // A fixed-code block is 3 header bits, the literal and a 7-bit end code: 19 bits for 0x90,
      // 18 for 'A'. The PARTIAL tail is an empty fixed block of 3 + 7 = 10 bits. That makes 29 or
      // 28 bits, leaving 5 or 4 after whole bytes.
      unsigned after_one;  // pending after it: 18 or 19 bits + 10
      // Each empty PARTIAL adds 10 bits, so pending 4 becomes 14 bits, one byte and 6 left;
      // likewise 5 becomes 7.
      unsigned empties;    // then len-0 PARTIAL calls, reaching
      unsigned before;     // this pending count before the checked tail
      size_t bytes;
      // The checked tail follows the same sum: 5 + 10 = 15 bits give 1 byte and 7 left, 6 + 10 =
      // 16 give 2 and 0, 7 + 10 = 17 give 2 and 1.
      unsigned after;
    } cases[] = {{0x90, 5, 0, 5, 1, 7}, {'A', 4, 1, 6, 2, 0}, {0x90, 5, 1, 7, 2, 1}};
    for (const auto &c : cases) {
      SCOPED_TRACE("pending " + std::to_string(c.before));
      QLX_DEFLATE_CTX ctx;
      ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
      std::vector<uint8_t> stream, want{c.literal};
      ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_PARTIAL, &c.literal, 1, &stream), 0);
      ASSERT_EQ(Pending(ctx), c.after_one);
      for (unsigned i = 0; i < c.empties; ++i) ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_PARTIAL, nullptr, 0, &stream), 0);
      ASSERT_EQ(Pending(ctx), c.before);
      size_t outlen = 0;
      ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_PARTIAL, nullptr, 0, &stream, &outlen), 0);
      EXPECT_EQ(outlen, c.bytes);
      EXPECT_EQ(Pending(ctx), c.after);
      // Data after the tail, then the end with nothing collected.
      const std::vector<uint8_t> more = Text(300);
      // This block starts at the bit position the tail left, so a wrong pending count or lost bits
      // would break the decoding below.
      ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_PARTIAL, more.data(), more.size(), &stream), 0);
      want.insert(want.end(), more.begin(), more.end());
      ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, nullptr, 0, &stream), 0);
      std::vector<uint8_t> whole;
      ASSERT_TRUE(ZInflate(stream.data(), stream.size(), want.size(), &whole));
      EXPECT_TRUE(whole == want);
    }
  });
}

TEST(ZipDeflate, LenZeroFlushesWhatIsCollected) {
  InZipMachine([](SimMachine &) {
    const std::vector<uint8_t> data = Text(3000);
    for (uint8_t flush : {QLX_DEFLATE_FLUSH_PARTIAL, QLX_DEFLATE_FLUSH_END}) {
      QLX_DEFLATE_CTX ctx;
      ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
      std::vector<uint8_t> stream;
      ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_NONE, data.data(), data.size(), &stream), 0);
      EXPECT_TRUE(stream.empty());
      size_t outlen = 0;
      ASSERT_EQ(Call(&ctx, flush, nullptr, 0, &stream, &outlen), 0);
      EXPECT_GT(outlen, 0u);
      // PARTIAL leaves the stream open; it needs an END for its final block before ZInflate can
      // accept it as complete.
      if (flush == QLX_DEFLATE_FLUSH_PARTIAL) {
        ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, nullptr, 0, &stream), 0);
      }
      std::vector<uint8_t> whole;
      ASSERT_TRUE(ZInflate(stream.data(), stream.size(), data.size(), &whole));
      EXPECT_TRUE(whole == data);
    }
    // An empty stream: END alone is one empty final block.
    QLX_DEFLATE_CTX ctx;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    std::vector<uint8_t> stream, whole;
    ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, nullptr, 0, &stream), 0);
    // BFINAL 1 and block type 01 give the low bits 011, which is 0x03; the 7-bit end code is all
    // zeros and runs into the second byte, padded with zeros.
    EXPECT_EQ(stream, (std::vector<uint8_t>{0x03, 0x00}));
    ASSERT_TRUE(ZInflate(stream.data(), stream.size(), 0, &whole));
    EXPECT_TRUE(whole.empty());
  });
}

TEST(ZipDeflate, ArgumentsRefusedWithOne) {
  // No queue is claimed for these: no machine needed.
  QLX_DEFLATE_CTX ctx;
  ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
  uint8_t in[4] = {1, 2, 3, 4}, out[64];
  size_t cap = sizeof out, zero = 0;
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(nullptr, 0, in, 4, out, &cap), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, 0, nullptr, 4, out, &cap), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, 0, in, 4, nullptr, &cap), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, 0, in, 4, out, nullptr), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, 0, in, 4, out, &zero), 1);
  // Length 0 is refused only with NONE, where there is nothing to do; PARTIAL and END accept it.
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, QLX_DEFLATE_FLUSH_NONE, in, 0, out, &cap), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, 3, in, 4, out, &cap), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_high_reliability(&ctx, in, 0, out, &cap), 1);
  EXPECT_EQ(qlx_ccp_deflate_compress_high_reliability(&ctx, nullptr, 4, out, &cap), 1);
  // Refused calls must not leave any of their input collected in the context.
  EXPECT_EQ(ctx.buf_len, 0u);
}

TEST(ZipDeflate, CapacityOneByteShort) {
  InZipMachine([](SimMachine &) {
    const std::vector<uint8_t> data = Text(50000);
    QLX_DEFLATE_CTX ctx;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    std::vector<uint8_t> out(60000);
    size_t outlen = out.size();
    ASSERT_EQ(qlx_ccp_deflate_compress_normal(&ctx, QLX_DEFLATE_FLUSH_END, data.data(), data.size(),
                                              out.data(), &outlen), 0);
    // The first run measures the exact output size. The second repeats it from a freshly
    // initialised context, so one byte less must be too little.
    const size_t need = outlen;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    ExpectEndFails(&ctx, data, need - 1, "Output buffer is too short!");
  });
}

TEST(ZipDeflate, HighReliabilityOneShot) {
  InZipMachine([](SimMachine &m) {
    const size_t half = SyncBufSize() / 2;
    for (const std::vector<uint8_t> &data : {Text(100000), Random(60000), Random(half)}) {
      std::vector<uint8_t> out(data.size() + data.size() / 4 + 64), whole;
      size_t outlen = out.size();
      ClearTrace(m);
      const int rc = qlx_ccp_deflate_compress_high_reliability(nullptr, data.data(), data.size(), out.data(), &outlen);
      // Random bytes grow under the fixed code: 144 of the 256 literals take 8 bits and 112 take
      // 9, about 8.44 bits per byte.
      if (data.size() == half) {
        // Half the buffer of random bytes cannot come back smaller than the area.
        EXPECT_EQ(rc, -12);
        continue;
      }
      ASSERT_EQ(rc, 0);
      const std::vector<TraceDesc> t = Trace(m, CCP_ENGINE_COMPRESS);
      ASSERT_EQ(t.size(), 1u);
      // The low four bits are 13 here, against 9 for the streaming calls.
      EXPECT_EQ(t[0].function, 13u);
      EXPECT_TRUE(t[0].init && t[0].eom);
      // Six header bytes: the engine's CRC-32 of the input and its length.
      EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24,
                crc32(0L, data.data(), static_cast<uInt>(data.size())));
      // Only the low 16 bits of the length are stored: 100000 appears as 34464, while 60000 fits
      // unchanged.
      EXPECT_EQ(out[4] | out[5] << 8, static_cast<int>(data.size() & 0xFFFF));
      ASSERT_TRUE(ZInflate(out.data() + 6, outlen - 6, data.size(), &whole)) << "length + 6";
      EXPECT_TRUE(whole == data);
    }
    const std::vector<uint8_t> big = Random(half + 1);
    // Ample capacity, so the failure can only come from the input being one byte over half the
    // buffer.
    std::vector<uint8_t> out(2 * half);
    size_t outlen = out.size();
    const std::string log = LogOf([&] {
      EXPECT_EQ(qlx_ccp_deflate_compress_high_reliability(nullptr, big.data(), big.size(), out.data(), &outlen), -12);
    });
    EXPECT_EQ(outlen, 0u);
    EXPECT_NE(log.find("Input data is too long!"), std::string::npos) << log;
  });
}

TEST(ZipDeflate, EngineErrorEndsTheCall) {
  InZipMachine([](SimMachine &m) {
    const std::vector<uint8_t> data = Text(10000);
    QLX_DEFLATE_CTX ctx;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    // Set up after init and before the call, so the error hits the command that the END call
    // issues.
    ASSERT_EQ(m.Ctl("ccp 0 zip deflate error"), 0);
    // 20000 bytes are plenty for 10000 of input, so capacity is not the cause; an engine error is
    // logged with the same text as an input that is too long.
    ExpectEndFails(&ctx, data, 20000, "Input data is too long!");
  });
}

// Streaming random input of several buffers: every piece is capped so the
// engine's worst case fits the output area, so no piece fails.
TEST(ZipDeflate, IncompressibleStreamsFitTheOutputArea) {
  InZipMachine([](SimMachine &m) {
    const size_t buf = SyncBufSize();
    const std::vector<uint8_t> data = Random(3 * buf);
    QLX_DEFLATE_CTX ctx;
    ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
    std::vector<uint8_t> stream, whole;
    ClearTrace(m);
    ASSERT_EQ(Call(&ctx, QLX_DEFLATE_FLUSH_END, data.data(), data.size(), &stream), 0);
    for (const TraceDesc &d : Trace(m, CCP_ENGINE_COMPRESS)) {
      // Worst case in bits: 7 pending, 3 of header, 9 per input byte and 7 for the end code; the
      // last 7 rounds up to whole bytes. A piece of 1000 bytes gives 9024 / 8 = 1128, plus 32
      // makes 1160.
      EXPECT_LE(32 + (7 + 3 + 9 * static_cast<uint64_t>(d.length) + 7 + 7) / 8, buf / 2);
      // The mask drops the pending count, which can differ from piece to piece.
      EXPECT_EQ(d.function & 0xFu, 9u);
    }
    ASSERT_TRUE(ZInflate(stream.data(), stream.size(), data.size(), &whole));
    EXPECT_TRUE(whole == data);
  });
}

TEST(ZipDeflate, VersionFiveDeviceRefused) {
  InZipMachine(
      [](SimMachine &) {
        const std::vector<uint8_t> data = Text(5000);
        QLX_DEFLATE_CTX ctx;
        ASSERT_EQ(qlx_ccp_deflate_init(&ctx, 0), 0);
        std::vector<uint8_t> out(10000);
        size_t outlen = out.size();
        EXPECT_EQ(qlx_ccp_deflate_compress_normal(&ctx, QLX_DEFLATE_FLUSH_END, data.data(), data.size(),
                                                  out.data(), &outlen), -95);
        EXPECT_EQ(outlen, 0u);
        // The first call set outlen to 0; without this reset the second would be refused with 1
        // for zero capacity instead of reaching -95.
        outlen = out.size();
        EXPECT_EQ(qlx_ccp_deflate_compress_high_reliability(&ctx, data.data(), data.size(), out.data(), &outlen),
                  -95);
        // The queue was given back: it can be claimed again.
        ccp_cmd_queue *q = ccp_get_queue_no_wait();
        EXPECT_NE(q, nullptr);
        if (q) ccp_put_queue(q);
      },
      5);
}

}  // namespace
