// The encrypted file store against the simulated firmware: the files on
// disk checked with OpenSSL's SM4 and SM3 (the body is SM4-CFB of the
// zero-padded plaintext under the file KEK and the header's IV, the digest
// the SM3 of header bytes 32-255 and the plaintext), the argument and
// bound rules as one table, and the store's safety: fresh IVs, modes,
// links, a failed IV draw, CBC bodies, empty bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/cpu.h"
#include "tests/sim/sdf_filestore_support.h"

namespace {

using namespace qlx::test::sdf;

TEST(SdfFileStore, FilesOnDiskFollowTheFormat) {
  FileMachine fm;
  // 17 bytes, one more than an SM4 block, so the body needs a second block that is nearly all
  // padding.
  const Bytes data = {'h', 'e', 'l', 'l', 'o', ' ', 'f', 'i', 'l', 'e', '!', 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(fm.InSession([&](void *s) -> std::string {
    std::string e;
    e += Check(SDF_CreateFile(s, U8("one"), 3, 1) == SDR_OK, "create 1");
    e += Check(SDF_CreateFile(s, U8("sixteen"), 7, 16) == SDR_OK, "create 16");
    e += Check(SDF_CreateFile(s, U8("seventeen"), 9, 17) == SDR_OK, "create 17");
    e += Check(SDF_WriteFile(s, U8("seventeen"), 9, 0, 17, const_cast<uint8_t *>(data.data())) == SDR_OK, "write");
    return e;
  }), "");
  // A 256-byte header and the body rounded up to whole blocks: 1 and 16 bytes both give 256 + 16 =
  // 272, and 17 bytes give 256 + 32 = 288.
  EXPECT_EQ(fm.Disk("one").size(), 272u);
  EXPECT_EQ(fm.Disk("sixteen").size(), 272u);
  const Bytes f = fm.Disk("seventeen");
  ASSERT_EQ(f.size(), 288u);
  // The little-endian header fields: the cipher mode at 32 (2 for CFB), the size of the whole file
  // at 36 and the unpadded data length at 40.
  EXPECT_EQ(Le32(f, 32), 2u);
  EXPECT_EQ(Le32(f, 36), 288u);
  EXPECT_EQ(Le32(f, 40), 17u);
  // The IV takes bytes 44 to 59, and the rest of the header has to be zero.
  EXPECT_EQ(Bytes(f.begin() + 60, f.begin() + 256), Bytes(196, 0));
  Bytes want = data;
  want.resize(32, 0);
  EXPECT_EQ(Plain(f), want);
  // A file that was created but never written decrypts to zeros.
  EXPECT_EQ(Plain(fm.Disk("sixteen")), Bytes(16, 0));
  // Private to the owner and group, whatever the umask.
  struct stat st;
  ASSERT_EQ(stat(fm.Path("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // The store made this directory itself, as the test never creates it.
  ASSERT_EQ(stat((fm.m().root() + "/etc/sdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
}

// Each write stores a new version under a fresh IV (no keystream reused);
// a zero-length write leaves the file as it is.
TEST(SdfFileStore, EveryWriteTakesAFreshIv) {
  FileMachine fm;
  std::vector<Bytes> versions;
  // Round 0 creates 40 bytes, rounds 1 and 2 write 8 bytes at offset 8, and round 3 writes nothing
  // at offset 40, the end of the file. The image on disk is kept after each round.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(fm.InSession([&](void *s) -> std::string {
      uint8_t b[8];
      memset(b, 'a' + i, sizeof b);
      if (i == 0) return Check(SDF_CreateFile(s, U8("f"), 1, 40) == SDR_OK, "create");
      if (i == 3) return Check(SDF_WriteFile(s, U8("f"), 1, 40, 0, b) == SDR_OK, "empty write");
      return Check(SDF_WriteFile(s, U8("f"), 1, 8, 8, b) == SDR_OK, "write");
    }), "");
    versions.push_back(fm.Disk("f"));
  }
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Bytes 44 to 59 are the IV, which must differ from the version before.
    EXPECT_NE(Bytes(versions[i].begin() + 44, versions[i].begin() + 60),
              Bytes(versions[i - 1].begin() + 44, versions[i - 1].begin() + 60));
    // The 40 bytes are padded to 48. Round 2 overwrites the 'b' bytes of round 1 with 'c' in the
    // same place, and everything around them stays zero.
    Bytes want(48, 0);
    memset(want.data() + 8, 'a' + i, 8);
    EXPECT_EQ(Plain(versions[i]), want);
  }
  // The whole image is compared, so the empty write may not even draw a new IV.
  EXPECT_EQ(versions[3], versions[2]);
}

// The edge cases of the four calls, in one session.
TEST(SdfFileStore, EdgeCases) {
  FileMachine fm;
  const std::string n128(128, 'n'), n129(129, 'n');
  EXPECT_EQ(fm.InSession([&](void *s) -> std::string {
    uint8_t buf[128] = {};
    uint32_t len = 100;
    std::string e;
    // Both files must exist before the table below, whose rows run while it is being built.
    e += Check(SDF_CreateFile(s, U8("tiny"), 4, 1) == SDR_OK, "create tiny");
    e += Check(SDF_CreateFile(s, U8("ten"), 3, 10) == SDR_OK, "create ten");
    struct Case {
      const char *what;
      int got, want;
    };
    // The rows run in order. 0xFFFFFEF1 bytes round up to 0xFFFFFF00, and the 256-byte header
    // takes that to 2^32, one more than 32 bits hold. On the 10-byte file, 6 + 4 = 10 still fits
    // and 6 + 5 = 11 doesn't. Offset 11 with length 0xFFFFFFFF would wrap round to 10 in 32 bits,
    // so the offset has to be judged by itself first. Where a null buffer or length meets a null
    // name, the output argument's error wins.
    const Case cases[] = {
        {"name of 128", SDF_CreateFile(s, U8(n128.c_str()), 128, 4), SDR_OK},
        {"name of 129", SDF_CreateFile(s, U8(n129.c_str()), 129, 4), SDR_INARGERR},
        {"slash", SDF_CreateFile(s, U8("a/b"), 3, 4), SDR_INARGERR},
        {"dot", SDF_CreateFile(s, U8("."), 1, 4), SDR_INARGERR},
        {"dot dot", SDF_ReadFile(s, U8(".."), 2, 0, &len, buf), SDR_INARGERR},
        {"empty name", SDF_CreateFile(s, U8(""), 0, 4), SDR_INARGERR},
        {"length mismatch", SDF_CreateFile(s, U8("abc"), 2, 4), SDR_INARGERR},
        {"null name", SDF_DeleteFile(s, nullptr, 3), SDR_INARGERR},
        {"null session", SDF_CreateFile(nullptr, U8("x"), 1, 4), SDR_INARGERR},
        {"too large", SDF_CreateFile(s, U8("big"), 3, 0xFFFFFEF1u), SDR_FILESIZEERR},
        {"exists", SDF_CreateFile(s, U8("ten"), 3, 99), SDR_FILEEXSITS},
        {"read null buffer first", SDF_ReadFile(s, nullptr, 0, 0, &len, nullptr), SDR_OUTARGERR},
        {"read null length first", SDF_ReadFile(s, nullptr, 0, 0, nullptr, buf), SDR_OUTARGERR},
        {"write null buffer first", SDF_WriteFile(s, nullptr, 0, 0, 1, nullptr), SDR_OUTARGERR},
        {"read past size", SDF_ReadFile(s, U8("ten"), 3, 11, &len, buf), SDR_FILEOFSERR},
        {"write to the end", SDF_WriteFile(s, U8("ten"), 3, 6, 4, U8("WXYZ")), SDR_OK},
        {"write one more", SDF_WriteFile(s, U8("ten"), 3, 6, 5, U8("WXYZW")), SDR_FILESIZEERR},
        {"write offset past (first)", SDF_WriteFile(s, U8("ten"), 3, 11, 0xFFFFFFFFu, U8("W")), SDR_FILEOFSERR},
        {"zero-length write", SDF_WriteFile(s, U8("ten"), 3, 10, 0, U8("W")), SDR_OK},
        {"read missing", SDF_ReadFile(s, U8("none"), 4, 0, &len, buf), SDR_FILENOEXIST},
        {"write missing", SDF_WriteFile(s, U8("none"), 4, 0, 1, buf), SDR_FILENOEXIST},
        {"delete missing", SDF_DeleteFile(s, U8("none"), 4), SDR_FILENOEXIST},
    };
    for (const Case &c : cases)
      if (c.got != c.want) e += std::string(c.what) + " " + std::to_string(c.got) + "; ";
    // The length goes in as the room in the buffer and comes back as the bytes read, so it is set
    // again before each read.
    len = 100;
    e += Check(SDF_ReadFile(s, U8("tiny"), 4, 0, &len, buf) == SDR_OK && len == 1 && buf[0] == 0, "tiny: 1 byte");
    len = 100;
    // An offset equal to the size is a valid read of nothing, while offset 11 in the table was an
    // error.
    e += Check(SDF_ReadFile(s, U8("ten"), 3, 10, &len, buf) == SDR_OK && len == 0, "at the size: 0 bytes");
    len = 100;
    // Six zeros and then the four bytes written at offset 6. The length of 10 also shows that the
    // refused writes and the second create, with size 99, changed nothing.
    e += Check(SDF_ReadFile(s, U8("ten"), 3, 0, &len, buf) == SDR_OK && len == 10 &&
                   memcmp(buf, "\0\0\0\0\0\0WXYZ", 10) == 0,
               "fresh zeros and the write");
    e += Check(SDF_DeleteFile(s, U8("ten"), 3) == SDR_OK, "delete");
    len = 100;
    e += Check(SDF_ReadFile(s, U8("ten"), 3, 0, &len, buf) == SDR_FILENOEXIST, "deleted");
    return e;
  }), "");
  EXPECT_EQ(fm.Disk(n128).size(), 272u);
  // A missing file reads as no bytes here.
  EXPECT_EQ(fm.Disk("ten").size(), 0u);
}

// A flipped body byte: every later read and write fails, the file stays.
TEST(SdfFileStore, DamagedBodyIsRefused) {
  FileMachine fm;
  ASSERT_EQ(fm.InSession([](void *s) { return Check(SDF_CreateFile(s, U8("f"), 1, 20) == SDR_OK, "create"); }), "");
  Bytes f = fm.Disk("f");
  // Byte 260 is the fifth byte of the body, after the 256-byte header, so the header itself stays
  // valid.
  f[260] ^= 0x01;
  fm.Put("f", f);
  EXPECT_EQ(fm.InSession([](void *s) -> std::string {
    uint8_t b[20];
    uint32_t len = 20;
    std::string log = Captured([&] {
      if (SDF_ReadFile(s, U8("f"), 1, 0, &len, b) != SDR_UNKNOWERR) log = "read";
    });
    std::string e = Check(Has(log, "memcmp digest failed"), "no log line: " + log);
    // Even a one-byte write is refused. Otherwise it would store the damaged content again under a
    // new, matching digest.
    e += Check(SDF_WriteFile(s, U8("f"), 1, 0, 1, b) == SDR_UNKNOWERR, "write");
    return e;
  }), "");
  EXPECT_EQ(fm.Disk("f"), f);
}

// A body in CBC (cipher_mode 1) made by the oracle reads back, and a
// write keeps it CBC of whole blocks without padding.
TEST(SdfFileStore, CbcBodiesAreWholeBlocks) {
  FileMachine fm;
  // 20 bytes of data, 1 to 20, and 12 zeros that fill the second block.
  Bytes plain(32, 0);
  for (size_t i = 0; i < 20; ++i) plain[i] = static_cast<uint8_t>(i + 1);
  // No store call has run yet to make the directory, and the file is put there directly.
  mkdir((fm.m().root() + "/etc/sdf").c_str(), 0770);
  fm.Put("cbc", Image(plain, 20, 1, Bytes(16, 0x42)));
  EXPECT_EQ(fm.InSession([&](void *s) -> std::string {
    uint8_t b[32] = {};
    uint32_t len = 32;
    std::string e = Check(SDF_ReadFile(s, U8("cbc"), 3, 0, &len, b) == SDR_OK && len == 20 &&
                              Bytes(b, b + 20) == Bytes(plain.begin(), plain.begin() + 20),
                          "read");
    // Offset 19 is the last data byte, so the size stays 20 and only the content changes.
    e += Check(SDF_WriteFile(s, U8("cbc"), 3, 19, 1, U8("Z")) == SDR_OK, "write");
    return e;
  }), "");
  const Bytes f = fm.Disk("cbc");
  // 256 + 32: a padding scheme that adds a block to whole-block input would give 304.
  ASSERT_EQ(f.size(), 288u);
  EXPECT_EQ(Le32(f, 32), 1u);
  plain[19] = 'Z';
  EXPECT_EQ(Plain(f), plain);
}

// An empty file is its header: no firmware work, the digest covers the
// header.
TEST(SdfFileStore, EmptyBodyNeedsNoFirmware) {
  FileMachine fm;
  // Counted before the session, so that only what the create and the read send is compared at the
  // end.
  const size_t before = fm.Sent(0x1110);
  EXPECT_EQ(fm.InSession([](void *s) -> std::string {
    uint8_t b[1];
    uint32_t len = 1;
    std::string e = Check(SDF_CreateFile(s, U8("empty"), 5, 0) == SDR_OK, "create");
    e += Check(SDF_ReadFile(s, U8("empty"), 5, 0, &len, b) == SDR_OK && len == 0, "read");
    return e;
  }), "");
  const Bytes f = fm.Disk("empty");
  ASSERT_EQ(f.size(), 256u);
  // With no plaintext, the digest covers header bytes 32 to 255 alone and is stored in the first
  // 32 bytes.
  EXPECT_EQ(Sm3(Bytes(f.begin() + 32, f.end())), Bytes(f.begin(), f.begin() + 32));
  EXPECT_EQ(fm.Sent(0x1110), before);
}

// Names are never followed as links; a failed IV draw creates nothing.
TEST(SdfFileStore, LinksAndRandomFailures) {
  FileMachine fm;
  const std::string dir = fm.m().root() + "/etc/sdf";
  mkdir(dir.c_str(), 0770);
  const std::string target = fm.m().root() + "/victim";
  // The path climbs out of etc/sdf, so the target lies in the machine's root, outside the store.
  fm.Put("../../victim", Bytes(300, 7));
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(fm.InSession([](void *s) -> std::string {
    uint8_t b[8];
    uint32_t len = 8;
    std::string e;
    e += Check(SDF_ReadFile(s, U8("link"), 4, 0, &len, b) == SDR_UNKNOWERR, "read link");
    e += Check(SDF_WriteFile(s, U8("link"), 4, 0, 1, b) == SDR_UNKNOWERR, "write link");
    e += Check(SDF_CreateFile(s, U8("link"), 4, 1) == SDR_FILEEXSITS, "create over link");
    // Makes the random draw fail for the next create, and the call after it puts the normal
    // behaviour back.
    qlx_plat_rdrand_script(nullptr, 0, 1);
    e += Check(SDF_CreateFile(s, U8("norand"), 6, 1) == SDR_RANDERR, "failed draw");
    qlx_plat_rdrand_script(nullptr, 0, 0);
    return e;
  }), "");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The link's target keeps its 300 bytes, so neither the write nor the create through the link
  // changed its size.
  EXPECT_EQ(st.st_size, 300);
  // lstat looks at the name itself, so even a dangling link left behind would count as something
  // created.
  EXPECT_NE(lstat((dir + "/norand").c_str(), &st), 0);
}

}  // namespace
