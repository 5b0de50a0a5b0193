// labels: sim
// AES-GCM copies and set-up when memory runs out: this program interposes
// the malloc family and fails the N-th allocation a test asks for. Each
// failing copy (duplicate, control 8) returns -12 and leaves the copy with
// no driver context and no IV buffer, so that both records clean up safely
// and the source finishes its message; a failing IV or AAD allocation is
// reported. Not built into sanitizer runs (their allocators do not allow
// an interposer: ASan aborts at start-up).
#include <gtest/gtest.h>

#if !defined(QLX_SANITIZER_ASAN) && !defined(QLX_SANITIZER_TSAN)

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "azn.h"
#include "qlx_ccp_aes_gcm.h"
#include "tests/ccp/alg/aes/aes_sim.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
// Allocations of this thread still to pass before one fails (0: none fails).
thread_local unsigned t_fail_in = 0;
thread_local unsigned t_failed = 0;
bool Fails() {
  if (t_fail_in == 0) return false;
  if (--t_fail_in != 0) return false;
  ++t_failed;
  return true;
}
}  // namespace

extern "C" {
void *malloc(size_t n) { return Fails() ? nullptr : __libc_malloc(n); }
void *calloc(size_t a, size_t b) { return Fails() ? nullptr : __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { return Fails() ? nullptr : __libc_realloc(p, n); }
void *memalign(size_t al, size_t n) { return Fails() ? nullptr : __libc_memalign(al, n); }
void *aligned_alloc(size_t al, size_t n) { return Fails() ? nullptr : __libc_memalign(al, n); }
int posix_memalign(void **out, size_t al, size_t n) {
  if (Fails()) return ENOMEM;
  void *p = __libc_memalign(al, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::RandomBytes;

// Runs |f| with the |n|-th allocation of this thread failing; true when
// that allocation was reached (and failed).
template <typename F>
bool WithFailure(unsigned n, F f) {
  t_failed = 0;
  t_fail_in = n;
  f();
  t_fail_in = 0;
  return t_failed != 0;
}

struct Gcm {
  QLX_AES_CIPHER_CTX c{};
  ~Gcm() { (void)qlx_ccp_aes_gcm_cleanup(&c); }
};

// The capability query's first call reads sysfs (allocating) and keeps its
// answer: it is made before any allocation is failed on purpose.
class AesGcmNoMem : public AesSimTest {
 protected:
  void SetUp() override {
    AesSimTest::SetUp();
    ASSERT_EQ(qlx_find_crypto_alg(CCP_AES_GCM), 1);
  }
};

// Every allocation of a mid-message copy fails in turn: -12, the copy
// holds nothing of its own and nothing of the source's, both clean up, and
// the source finishes with OpenSSL's bytes and tag.
TEST_P(AesGcmNoMem, FailingCopies) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12), aad = RandomBytes(10), plain = RandomBytes(90);
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
  for (int how : {0, 1}) {
    unsigned reached = 0;
    for (unsigned n = 1; n < 10; ++n) {
      SCOPED_TRACE(std::string(how ? "control 8" : "dupctx") + ", allocation " + std::to_string(n));
      Gcm src;
      ASSERT_EQ(qlx_ccp_aes_gcm_init_key(&src.c, key.data(), 16, iv.data(), 1), 0);
      ASSERT_EQ(qlx_ccp_aes_gcm_cipher(&src.c, nullptr, aad.data(), aad.size()), 0);
      Bytes out(200);
      int r = qlx_ccp_aes_gcm_cipher(&src.c, out.data(), plain.data(), 40);
      ASSERT_EQ(r, 32);
      {
        Gcm dst;
        int rc = 0;
        testing::internal::CaptureStderr();
        const bool failed = WithFailure(n, [&] {
          if (how == 0) {
            rc = qlx_ccp_aes_gcm_cipher_dupctx(&dst.c, &src.c);
          } else {
            std::memcpy(&dst.c, &src.c, sizeof dst.c);
            rc = qlx_ccp_aes_gcm_ctrl(&src.c, CCP_CTRL_COPY, 0, &dst.c);
          }
        });
        (void)testing::internal::GetCapturedStderr();
        if (!failed) {
          EXPECT_EQ(rc, 0);
          break;
        }
        ++reached;
        EXPECT_EQ(rc, -12);
        EXPECT_EQ(dst.c.ccp_ctx, nullptr);
        EXPECT_EQ(dst.c.iv, nullptr);
      }  // dst cleaned up here
      const int r2 = qlx_ccp_aes_gcm_cipher(&src.c, out.data() + r, plain.data() + 40, 50);
      ASSERT_GE(r2, 0);
      const int r3 = qlx_ccp_aes_gcm_cipher(&src.c, out.data() + r + r2, nullptr, 0);
      ASSERT_GE(r3, 0);
      out.resize(static_cast<size_t>(r + r2 + r3));
      EXPECT_EQ(out, cipher);
      EXPECT_EQ(0, std::memcmp(src.c.tag, tag, 16));
    }
    EXPECT_GE(reached, 3u);  // the driver context, its AAD copy, the IV buffer
  }
}

// Failing allocations of the set-up, AAD and IV-length calls: their codes,
// and a record that still works or cleans up.
TEST_P(AesGcmNoMem, FailingSetUpAndAad) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12), aad = RandomBytes(10);
  {
    Gcm g;
    int rc = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(WithFailure(1, [&] { rc = qlx_ccp_aes_gcm_init_key(&g.c, nullptr, 0, iv.data(), 1); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -22);
    EXPECT_NE(err.find("malloc iv failed"), std::string::npos) << err;
    EXPECT_EQ(g.c.iv, nullptr);
  }
  {
    Gcm g;
    int rc = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(WithFailure(2, [&] { rc = qlx_ccp_aes_gcm_init_key(&g.c, nullptr, 0, iv.data(), 1); }));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -12);  // the driver context for the IV
    EXPECT_EQ(g.c.ccp_ctx, nullptr);
  }
  Gcm g;
  ASSERT_EQ(qlx_ccp_aes_gcm_init_key(&g.c, key.data(), 16, iv.data(), 1), 0);
  int rc = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(WithFailure(1, [&] { rc = qlx_ccp_aes_gcm_aad(&g.c, aad.data(), aad.size()); }));
  ASSERT_TRUE(WithFailure(1, [&] { rc += qlx_ccp_aes_gcm_ctrl(&g.c, GCM_CTRL_AEAD_SET_IVLEN, 12, nullptr); }));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -12 - 1);
  ASSERT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data(), aad.size()), 0);
  const Bytes plain = RandomBytes(33);
  Bytes cipher, out(64);
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
  const int r = qlx_ccp_aes_gcm_cipher(&g.c, out.data(), plain.data(), plain.size());
  ASSERT_EQ(r, 32);
  ASSERT_EQ(qlx_ccp_aes_gcm_cipher(&g.c, out.data() + r, nullptr, 0), 1);
  out.resize(33);
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(0, std::memcmp(g.c.tag, tag, 16));
}

INSTANTIATE_TEST_SUITE_P(Versions, AesGcmNoMem, ::testing::Values(1), VersionName);

}  // namespace

#else

TEST(AesGcmNoMem, NeedsTheInterposer) { GTEST_SKIP() << "sanitizer build: no malloc interposer"; }

#endif
