// The simulated co-processor's compress (0xD) and decompress (0xE)
// engines, driven directly with descriptors over a flat memory, checked
// against zlib: every block the encoder makes at bit offset W, put behind a
// valid stream start of W bits modulo 8, inflates (raw) to its input, and X
// matches the bits zlib consumed.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/ccp/ccp_deflate_block.h"
#include "sim/ccp/ccp_engine.h"
#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_zip.h"
#include "tests/sim/zip/zip_support.h"

namespace {

using namespace qlx::sim::ccp;
using qlx::ziptest::Random;
using qlx::ziptest::ZDeflate;

// Runs the compress and decompress engines through bare descriptors, with no driver in between,
// and lets zlib judge the results. The block tests call the encoder and glue its output behind a
// hand-made stream start, so that zlib can inflate a block beginning in the middle of a byte. The
// engine tests use a small device whose per-engine state outlives a command, which is how a
// piecewise stream runs on from one descriptor to the next. Outcomes come from two places: the
// returned status tells of refused descriptors, the header in destination memory tells of data
// errors and output that did not fit.
std::vector<uint8_t> Text(size_t n) {
  static const char kWords[] = "the quick brown fox jumps over the lazy dog while a compressor watches; ";
  std::vector<uint8_t> b(n);
  // The step of 7 shares no factor with the 72 characters, so the text repeats after 72 bytes, and
  // i / 91 shifts it by one place after each 91 bytes. Matches are thus plentiful but keep
  // breaking off: at i = 91 the index is (637 + 1) % 72 = 62. The - 1 leaves out the terminating
  // NUL.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(kWords[(i * 7 + i / 91) % (sizeof kWords - 1)]);
  return b;
}

// A stream with matches far apart (distances near the window's end).
std::vector<uint8_t> FarRepeats(size_t n) {
  // Random bytes hold hardly a match among themselves, so the useful matches lie 32000 bytes back,
  // just inside DEFLATE's 32768-byte window.
  std::vector<uint8_t> unit = Random(32000), b;
  while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
  b.resize(n);
  return b;
}

// Raw inflate of |in| (a whole stream of at most |cap| bytes expected);
// *bits_used gets the bits
// zlib consumed up to the end of the last block.
bool ZInflate(const std::vector<uint8_t> &in, size_t cap, std::vector<uint8_t> *out, uint64_t *bits_used) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, without zlib header or checksum; 15 gives the full 32
  // KiB window that the far matches need.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(cap + 1, 0);  // one spare byte: more output than expected shows
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  // Block by block until the final block's end code: there zlib tells the
  // unused bits of the last byte it took (data_type: +64 last block, +128
  // at a block boundary) before it skips to the byte boundary.
  int rc = Z_OK;
  while (rc == Z_OK && (z.data_type & 192) != 192) rc = inflate(&z, Z_BLOCK);
  // The low three bits count the unused bits of the last byte taken. An empty fixed block of 10
  // bits takes 2 bytes and leaves 6 unused: 16 - 6 = 10. This must be read before the next inflate
  // call changes data_type.
  if (bits_used) *bits_used = 8 * static_cast<uint64_t>(z.total_in) - (z.data_type & 7);
  // Z_BLOCK stops at the end of the last block without reporting the stream's end, so one more
  // call is needed to get Z_STREAM_END. After a data error or a full buffer rc is no longer Z_OK,
  // the call is skipped and the function returns false.
  if (rc == Z_OK) rc = inflate(&z, Z_FINISH);
  out->resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// A valid start of a raw stream whose bit count P is congruent to |w| mod
// 8 (non-final fixed blocks: an empty one is 10 bits, one holding the
// literal 0x90 is 19), so that a block made at bit offset |w| continues it
// as the engine's blocks continue a stream. *lits: what it inflates to.
struct Prefix {
  std::vector<uint8_t> bytes;  // ceil(P / 8) bytes, the last one partial
  uint64_t bits = 0;
  std::vector<uint8_t> lits;
};
// Builds the start bit by bit: put and huff append to the same byte vector, and p.bits is both the
// running length and the position inside the last byte.
Prefix MakePrefix(unsigned w) {
  Prefix p;
  auto put = [&p](uint32_t v, unsigned n) {  // LSB first
    for (unsigned i = 0; i < n; ++i, ++p.bits) {
      // A zero byte is added just when its first bit is due, so the unused high bits of the last
      // byte stay zero, as Stitch needs.
      if (p.bits % 8 == 0) p.bytes.push_back(0);
      p.bytes.back() |= static_cast<uint8_t>(((v >> i) & 1u) << (p.bits % 8));
    }
  };
  // DEFLATE packs Huffman codes from their top bit, unlike header fields, so the code goes through
  // put one bit at a time.
  auto huff = [&put](uint32_t code, unsigned n) {  // MSB first
    for (unsigned i = n; i-- > 0;) put((code >> i) & 1u, 1);
  };
  // An empty block adds 10 bits, which is 2 modulo 8, so w / 2 of them reach an even w: for w = 6,
  // three blocks make 30 bits and 30 % 8 = 6. For w = 0, four blocks make 40 bits, so that there
  // is still a prefix.
  unsigned empties = (w % 2 == 0) ? (w == 0 ? 4 : w / 2) : 0;
  // Ten-bit blocks cannot make the count odd, so the 19-bit literal block comes first. For w = 1
  // three empty blocks follow: 19 + 30 = 49, and 49 % 8 = 1.
  if (w % 2 == 1) {
    put(0, 1), put(1, 2), huff(0x190, 9), huff(0, 7);  // literal 0x90 (9 bits), end code
    p.lits.push_back(0x90);
    while ((p.bits + 10 * empties) % 8 != w) ++empties;
  }
  for (unsigned i = 0; i < empties; ++i) put(0, 1), put(1, 2), huff(0, 7);
  return p;
}

// The prefix followed by a block made at offset p.bits % 8.
std::vector<uint8_t> Stitch(const Prefix &p, const std::vector<uint8_t> &blk) {
  std::vector<uint8_t> s(p.bytes.begin(), p.bytes.end());
  if (p.bits % 8 == 0) {
    s.insert(s.end(), blk.begin(), blk.end());
  } else {
    // Both sides share this byte: the prefix has zeros above its last bit and the block has zeros
    // below W, so OR joins them without loss. Stray bits on either side would corrupt the stream.
    s.back() |= blk[0];
    s.insert(s.end(), blk.begin() + 1, blk.end());
  }
  return s;
}

// Inflates the stitched stream and checks data and bit count.
void ExpectBlock(const std::vector<uint8_t> &blk, unsigned w, uint64_t x, const std::vector<uint8_t> &data) {
  const Prefix p = MakePrefix(w);
  ASSERT_EQ(p.bits % 8, w);
  std::vector<uint8_t> back, want = p.lits;
  want.insert(want.end(), data.begin(), data.end());
  uint64_t used = 0;
  // ZInflate succeeds only at the end of a stream, so the block given here must have been made
  // with BFINAL set.
  ASSERT_TRUE(ZInflate(Stitch(p, blk), want.size(), &back, &used));
  EXPECT_EQ(back, want);
  EXPECT_EQ(used, p.bits + x) << "X against zlib's consumed bits";
}

struct Input {
  const char *name;
  std::vector<uint8_t> data;
  int btype;  // expected block type, -1 either
};

// Type 0 is a stored block and type 1 uses the fixed codes. A stored block has a 16-bit length, so
// 65535 random bytes still fit in one while 65536 do not; that pair pins the switch to fixed
// codes.
std::vector<Input> Inputs() {
  return {{"empty", {}, 1},
          {"one_byte", {0x41}, -1},
          {"zeros_100k", std::vector<uint8_t>(100000, 0), 1},
          {"text_50k", Text(50000), 1},
          {"random_1000", Random(1000), 0},
          {"random_65535", Random(65535), 0},
          {"random_65536", Random(65536), 1},
          {"random_300k", Random(300000), 1},
          {"far_repeats_200k", FarRepeats(200000), 1}};
}

TEST(ZipEngineBlock, EveryBlockInflatesWithZlibAtEveryOffset) {
  for (const Input &c : Inputs()) {
    for (unsigned w = 0; w < 8; ++w) {
      SCOPED_TRACE(std::string(c.name) + " w=" + std::to_string(w));
      std::vector<uint8_t> blk;
      const uint64_t x = EncodeDeflateBlock(c.data.data(), c.data.size(), w, true, &blk);
      // X counts the block's own bits, without the W bits before it. An empty block at w = 3 has x
      // = 10: 13 bits, hence 2 bytes, and the top 3 bits of the second must be zero.
      ASSERT_EQ(blk.size(), (w + x + 7) / 8);
      EXPECT_EQ(blk[0] & ((1u << w) - 1), 0u) << "bits below W";
      const unsigned tail = static_cast<unsigned>((w + x) % 8);
      if (tail) {
        EXPECT_EQ(blk.back() >> tail, 0u) << "bits after the block";
      }
      EXPECT_EQ((blk[0] >> w) & 1u, 1u) << "BFINAL";
      // The type sits in the two bits after BFINAL and can cross into the next byte: at w = 6 it
      // takes bits 7 and 8, at w = 7 bits 8 and 9. Both bytes are therefore joined before the
      // shift.
      const unsigned btype = static_cast<unsigned>(((blk[0] | (blk.size() > 1 ? blk[1] << 8 : 0)) >> (w + 1)) & 3u);
      if (c.btype >= 0) {
        EXPECT_EQ(btype, static_cast<unsigned>(c.btype));
      }
      ExpectBlock(blk, w, x, c.data);
    }
  }
}

TEST(ZipEngineBlock, CompressesRepetitiveInput) {
  std::vector<uint8_t> blk;
  const std::vector<uint8_t> zeros(100000, 0), text = Text(50000);
  // The encoder returns bits, hence the division by 8. With fixed codes a 258-byte match at
  // distance 1 costs 13 bits, so the zeros could shrink to about 630 bytes; the limit leaves room
  // for a weaker match search.
  EXPECT_LT(EncodeDeflateBlock(zeros.data(), zeros.size(), 0, true, &blk) / 8, 2000u);
  EXPECT_LT(EncodeDeflateBlock(text.data(), text.size(), 0, true, &blk) / 8, text.size() / 4);
  // Without BFINAL the block is followed by more blocks.
  EncodeDeflateBlock(text.data(), 10, 3, false, &blk);
  // The block was made at offset 3, so BFINAL is bit 3 of the first byte.
  EXPECT_EQ((blk[0] >> 3) & 1u, 0u);
}

// Flat device memory: device address = offset.
class FlatDma : public qlx::sim::DmaSpace {
 public:
  explicit FlatDma(size_t n) : mem(n, 0xA5) {}
  bool Read(uint64_t a, void *d, size_t n) override {
    // Comparing n with the space left, after a is known to be in range, avoids the overflow that a
    // + n could have with a huge address.
    if (a > mem.size() || n > mem.size() - a) return false;
    std::memcpy(d, mem.data() + a, n);
    return true;
  }
  bool Write(uint64_t a, const void *s, size_t n) override {
    if (a > mem.size() || n > mem.size() - a) return false;
    std::memcpy(mem.data() + a, s, n);
    return true;
  }
  std::vector<uint8_t> mem;
};

// Reads n bytes, at most 8, as a little-endian number: 20 4E in hex gives 0x4E20, which is 20000.
uint64_t Le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Source and destination lie 8 MiB apart in a 16 MiB memory, so input of up to 8 MiB cannot run
// into the output.
constexpr uint64_t kSrc = 0, kDst = 8u << 20;

// One engine, one queue, flat memory; the control lines of the device.
class ZipDevice {
 public:
  ZipDevice() : dma_(16u << 20), lsb_(4096) { InstallZipEngines(&table_); }
  // Runs one descriptor of |engine|; its status.
  EngineStatus Run(uint32_t engine, uint32_t fn, bool init, bool eom, const uint8_t *src,
                   uint32_t len, uint32_t dst_size) {
    // With a length of zero src may be null, as the drain commands pass it.
    if (len) std::memcpy(dma_.mem.data() + kSrc, src, len);
    // Refilling the first 1 MiB of the destination removes the previous result, so a test can tell
    // bytes the engine wrote from bytes it left alone.
    std::memset(dma_.mem.data() + kDst, 0xA5, 1u << 20);
    Descriptor d;
    d.engine = engine;
    d.function = fn;
    d.init = init;
    d.eom = eom;
    d.length = len;
    d.src = kSrc;
    d.dst = kDst;
    d.raw[6] = dst_size;
    // The state slot belongs to the engine and is kept between runs. A later command without INIT
    // can continue the stream only because it gets the same slot.
    EngineCall call(d, 0, 6, &dma_, &lsb_, &states_[engine], false, false);
    return (*table_.Find(engine))(call);
  }
  const uint8_t *Out() const { return dma_.mem.data() + kDst; }
  int Ctl(const std::string &line) {
    std::vector<std::string> t;
    size_t at = 0;
    // Words are cut at single spaces; two spaces in a row would give an empty word.
    while (at < line.size()) {
      size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      t.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    std::string reply;
    return ZipControl(&table_, t, &reply);
  }

 private:
  EngineTable table_;
  FlatDma dma_;
  Lsb lsb_;
  std::unique_ptr<EngineState> states_[16];
};

TEST(ZipEngineCompress, ResultHeaderAndBlock) {
  ZipDevice dev;
  const std::vector<uint8_t> in = Text(20000);
  for (unsigned w : {0u, 5u}) {
    // The bit offset goes into the function field from bit 4 up: w = 5 gives 9 + 80 = 89.
    const uint32_t fn = 9 + 16 * w;
    ASSERT_TRUE(dev.Run(kEngCompress, fn, true, true, in.data(), 20000, 1u << 20).ok());
    const uint8_t *o = dev.Out();
    EXPECT_EQ(Le(o, 4), crc32(0L, in.data(), 20000));
    EXPECT_EQ(Le(o + 4, 2), 20000u);
    // This word holds W in bits 12 to 14, X in the 48 bits from bit 15, and the error flag in bit
    // 63. The block itself starts after the 32-byte header, with the W low bits left clear.
    const uint64_t word = Le(o + 24, 8);
    EXPECT_EQ((word >> 12) & 7u, w);
    EXPECT_EQ(word >> 63, 0u);
    const uint64_t x = (word >> 15) & ((1ull << 48) - 1);
    const std::vector<uint8_t> blk(o + 32, o + 32 + (w + x + 7) / 8);
    ExpectBlock(blk, w, x, in);
  }
}

TEST(ZipEngineCompress, ErrorBitWhenTheBlockDoesNotFitOrTheKnobSaysSo) {
  ZipDevice dev;
  const std::vector<uint8_t> in = Random(100000);  // fixed codes: about 9 bits a byte
  // Random bytes under fixed codes average 8 x 144/256 + 9 x 112/256, about 8.44 bits, so this
  // input needs some 105,500 bytes and overruns the 100000 after the header. The command still
  // ends ok; only bit 63 reports the failure.
  ASSERT_TRUE(dev.Run(kEngCompress, 9, true, true, in.data(), 100000, 100000 + 32).ok());
  EXPECT_EQ(Le(dev.Out() + 24, 8) >> 63, 1u);
  EXPECT_EQ(dev.Out()[32], 0xA5) << "nothing but the header on error";
  ASSERT_TRUE(dev.Run(kEngCompress, 9, true, true, in.data(), 1000, 4096).ok());
  EXPECT_EQ(Le(dev.Out() + 24, 8) >> 63, 0u);
  // The knob counts commands from the moment it is set, so the two runs above do not matter.
  ASSERT_EQ(dev.Ctl("zip deflate error 2"), 0);
  ASSERT_TRUE(dev.Run(kEngCompress, 13, true, true, in.data(), 1000, 4096).ok());
  EXPECT_EQ(Le(dev.Out() + 24, 8) >> 63, 0u);
  ASSERT_TRUE(dev.Run(kEngCompress, 13, true, true, in.data(), 1000, 4096).ok());
  EXPECT_EQ(Le(dev.Out() + 24, 8) >> 63, 1u) << "the second command";
  ASSERT_TRUE(dev.Run(kEngCompress, 13, true, true, in.data(), 1000, 4096).ok());
  EXPECT_EQ(Le(dev.Out() + 24, 8) >> 63, 0u) << "one-shot";
}

TEST(ZipEngineCompress, RefusesBadFunctionsAndAreas) {
  ZipDevice dev;
  const uint8_t b[4] = {1, 2, 3, 4};
  // The last value sets bit 7, just above the three bits that carry W. Unlike a block that does
  // not fit, a bad function shows in the returned status.
  for (uint32_t fn : {0u, 1u, 2u, 8u, 10u, 9u | 0x80u})
    EXPECT_EQ(dev.Run(kEngCompress, fn, true, true, b, 4, 4096).error, kErrIllegalFunction) << fn;
  // One byte less than the 32-byte result header.
  EXPECT_EQ(dev.Run(kEngCompress, 9, true, true, b, 4, 31).error, kErrLength);
}

struct Inflated {
  uint32_t error = 0, untaken = 0;
  bool more = false, partial = false;
  uint64_t count = 0;
  std::vector<uint8_t> data;
};

// Decodes the 40-byte header of functions 2 and 10: error in the low 9 bits at offset 0, untaken
// at 24, the more flag at 28, then at 32 a word with a 48-bit count and the partial flag above it.
// Function 6 lays its header out differently.
Inflated ReadNormal(const ZipDevice &dev) {
  const uint8_t *o = dev.Out();
  Inflated r;
  r.error = static_cast<uint32_t>(Le(o, 2) & 0x1FFu);
  r.untaken = static_cast<uint32_t>(Le(o + 24, 4));
  r.more = (o[28] & 1u) != 0;
  const uint64_t w = Le(o + 32, 8);
  r.count = w & ((1ull << 48) - 1);
  r.partial = ((w >> 48) & 1u) != 0;
  // The count may be forged by a knob, so data is copied only when the count is below 1 MiB, which
  // keeps the read inside the flat memory.
  if (r.count < (1u << 20)) r.data.assign(o + 40, o + 40 + r.count);
  return r;
}

TEST(ZipEngineDecompress, OneCommandFitsOrSaysItDidNot) {
  ZipDevice dev;
  const std::vector<uint8_t> plain = Text(60000), z = ZDeflate(plain);
  ASSERT_TRUE(dev.Run(kEngDecompress, 2, true, true, z.data(), z.size(), 40 + 60000).ok());
  Inflated r = ReadNormal(dev);
  EXPECT_EQ(r.error, 0u);
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(r.data, plain);
  // One byte short of the output: the one-command form reports this as partial, not as an error.
  ASSERT_TRUE(dev.Run(kEngDecompress, 2, true, true, z.data(), z.size(), 40 + 59999).ok());
  r = ReadNormal(dev);
  EXPECT_EQ(r.error, 0u);
  EXPECT_TRUE(r.partial);
}

// The piecewise protocol as a caller runs it: pieces of |piece| bytes with
// the untaken bytes handed back, then drains.
std::vector<uint8_t> Piecewise(ZipDevice &dev, const std::vector<uint8_t> &z, size_t piece,
                               uint32_t cap, uint32_t *error) {
  std::vector<uint8_t> out;
  size_t consumed = 0;
  bool first = true, more = false;
  *error = 0;
  while (consumed < z.size()) {
    const size_t n = std::min(piece, z.size() - consumed);
    // EOM goes with the piece that reaches the end of the input, and goes again if bytes of that
    // piece are handed back and resent.
    const bool last = consumed + n == z.size();
    EXPECT_TRUE(dev.Run(kEngDecompress, 10, first, last, z.data() + consumed, n, 40 + cap).ok());
    first = false;
    Inflated r = ReadNormal(dev);
    if ((*error = r.error) != 0) return out;
    out.insert(out.end(), r.data.begin(), r.data.end());
    consumed += n;
    more = r.more;
    // Untaken bytes count only while more is set. With pieces of 1000 and 200 bytes untaken,
    // consumed falls from 1000 to 800 and the next piece starts there.
    if (more) consumed -= r.untaken;
    if (!more && consumed >= z.size()) return out;
  }
  // The input is used up but output is still held in the engine, so empty commands fetch it until
  // more clears. The guard ends the loop if the flag never does.
  for (int guard = 0; more && guard < 100000; ++guard) {
    EXPECT_TRUE(dev.Run(kEngDecompress, 10, false, true, nullptr, 0, 40 + cap).ok());
    Inflated r = ReadNormal(dev);
    if ((*error = r.error) != 0) return out;
    out.insert(out.end(), r.data.begin(), r.data.end());
    more = r.more;
  }
  return out;
}

TEST(ZipEngineDecompress, PiecesAndDrainsKeepTheStream) {
  ZipDevice dev;
  const std::vector<uint8_t> plain = Text(300000), z = ZDeflate(plain);
  const std::vector<uint8_t> rnd = Random(200000), zr = ZDeflate(rnd);
  uint32_t err = 0;
  // The sizes cover both limits: at 4096 bytes a command the 300000-byte text needs at least 74
  // commands, while 400000 holds either output whole. One device serves all the runs, so INIT must
  // also start afresh after an earlier stream.
  for (size_t piece : {size_t{1000}, size_t{4096}, z.size()}) {
    for (uint32_t cap : {4096u, 65536u, 400000u}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " cap " + std::to_string(cap));
      EXPECT_EQ(Piecewise(dev, z, piece, cap, &err), plain);
      EXPECT_EQ(err, 0u);
      EXPECT_EQ(Piecewise(dev, zr, piece, cap, &err), rnd);
      EXPECT_EQ(err, 0u);
    }
  }
}

TEST(ZipEngineDecompress, BadAndTruncatedStreams) {
  ZipDevice dev;
  const std::vector<uint8_t> plain = Text(50000), z = ZDeflate(plain);
  std::vector<uint8_t> bad = z;
  bad[0] |= 0x06;  // BTYPE 11: reserved
  uint32_t err = 0;
  Piecewise(dev, bad, 1000, 65536, &err);
  EXPECT_EQ(err, kZipErrData);
  ASSERT_TRUE(dev.Run(kEngDecompress, 2, true, true, bad.data(), bad.size(), 1u << 19).ok());
  EXPECT_EQ(ReadNormal(dev).error, kZipErrData);
  const std::vector<uint8_t> cut(z.begin(), z.end() - 10);
  // The last piece carries EOM, which tells the engine that the missing end will not come.
  Piecewise(dev, cut, 1000, 65536, &err);
  EXPECT_EQ(err, kZipErrTruncated);
  ASSERT_TRUE(dev.Run(kEngDecompress, 2, true, true, cut.data(), cut.size(), 1u << 19).ok());
  EXPECT_EQ(ReadNormal(dev).error, kZipErrTruncated);
  // A piece without INIT after the one-command form has no stream.
  ASSERT_TRUE(dev.Run(kEngDecompress, 10, false, true, z.data(), 100, 1u << 19).ok());
  EXPECT_EQ(ReadNormal(dev).error, kZipErrNoStream);
}

TEST(ZipEngineDecompress, HighReliabilityHeader) {
  ZipDevice dev;
  const std::vector<uint8_t> plain = Text(70000), z = ZDeflate(plain);
  ASSERT_TRUE(dev.Run(kEngDecompress, 6, true, true, z.data(), z.size(), 40 + 70000).ok());
  const uint8_t *o = dev.Out();
  EXPECT_EQ(Le(o, 4), crc32(0L, plain.data(), 70000));
  // The length field keeps only the low 16 bits: 70000 - 65536 = 4464. The full count is in the
  // word at offset 24, from bit 15.
  EXPECT_EQ(Le(o + 4, 2), 70000u & 0xFFFFu);
  EXPECT_EQ(Le(o + 6, 2), 0u);
  EXPECT_EQ((Le(o + 24, 8) >> 15) & ((1ull << 48) - 1), 70000u);
  EXPECT_EQ(Le(o + 24, 8) >> 63, 0u);
  EXPECT_EQ(0, std::memcmp(o + 40, plain.data(), 70000));
  ASSERT_TRUE(dev.Run(kEngDecompress, 6, true, true, z.data(), z.size(), 40 + 69999).ok());
  EXPECT_EQ(Le(dev.Out() + 24, 8) >> 63, 1u);
  std::vector<uint8_t> bad = z;
  bad[0] |= 0x06;
  ASSERT_TRUE(dev.Run(kEngDecompress, 6, true, true, bad.data(), bad.size(), 1u << 19).ok());
  // In this form the error code is at offset 6, not at offset 0.
  EXPECT_EQ(Le(dev.Out() + 6, 2), kZipErrData);
}

TEST(ZipEngineDecompress, KnobsShapeTheNthResult) {
  ZipDevice dev;
  const std::vector<uint8_t> plain = Text(5000), z = ZDeflate(plain);
  const struct {
    const char *line;
    uint32_t error, untaken;
    bool more;
    uint64_t count;
  } cases[] = {
      {"zip inflate error 0x1ff 2", 0x1FF, 0, false, 5000},
      {"zip inflate count 999999 2", 0, 0, false, 999999},
      {"zip inflate untaken 77 2", 0, 77, true, 5000},
      {"zip inflate idle 2", 0, static_cast<uint32_t>(z.size()), true, 0},
  };
  // Each knob is set for the second command after it, so the first run proves that it waits and
  // the second that it fires. INIT on both keeps the streams apart.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(dev.Ctl(c.line), 0);
    ASSERT_TRUE(dev.Run(kEngDecompress, 10, true, true, z.data(), z.size(), 1u << 19).ok());
    Inflated r = ReadNormal(dev);
    EXPECT_EQ(r.error, 0u) << "the first command is untouched";
    EXPECT_EQ(r.count, 5000u);
    ASSERT_TRUE(dev.Run(kEngDecompress, 10, true, true, z.data(), z.size(), 1u << 19).ok());
    r = ReadNormal(dev);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.more, c.more);
    if (c.more) {
      EXPECT_EQ(r.untaken, c.untaken);
    }
    EXPECT_EQ(r.count, c.count);
  }
  // The number may be left out. Clearing drops the knob before it fires, so the next command
  // inflates as usual.
  EXPECT_EQ(dev.Ctl("zip inflate idle"), 0);
  EXPECT_EQ(dev.Ctl("zip clear"), 0);
  ASSERT_TRUE(dev.Run(kEngDecompress, 2, true, true, z.data(), z.size(), 1u << 19).ok());
  EXPECT_EQ(ReadNormal(dev).data, plain);
  // A missing value, a value that is no number, a count for deflate, a command number of 0 and an
  // unknown engine must each be refused.
  for (const char *bad : {"zip", "zip inflate", "zip inflate error", "zip inflate count x",
                          "zip deflate count 1", "zip inflate idle 0", "zip other error 1"})
    EXPECT_LT(dev.Ctl(bad), 0) << bad;
}

TEST(ZipEngineDecompress, RefusesBadFunctionsAndAreas) {
  ZipDevice dev;
  // 03 00 is a complete raw stream, one empty final fixed block, so the refusals below come from
  // the function or the area and not from the data.
  const uint8_t b[4] = {3, 0, 0, 0};
  for (uint32_t fn : {0u, 1u, 3u, 14u, 2u | 0x10u})
    EXPECT_EQ(dev.Run(kEngDecompress, fn, true, true, b, 2, 4096).error, kErrIllegalFunction) << fn;
  EXPECT_EQ(dev.Run(kEngDecompress, 2, true, true, b, 2, 39).error, kErrLength);
}

}  // namespace
