// labels: sim;mp
// What a process leaves in the shared request pool never reaches another
// process: a client writes a marker into its 1,024-byte thread buffer and
// is killed, or retires the buffer and exits without closing; the next
// process attaches the ring and the pool (in device open's order) and
// allocates 1,024 bytes. Neither that block nor any other byte of the pool
// holds the marker, whether another process kept the pool attached (the
// dead owner's blocks are reclaimed) or nobody did (the pool is
// re-initialised).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/lock_owner.h"
#include "platform/fixed_addr.h"
#include "qlx_sdf.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

constexpr size_t kLen = 1024;

// The marker: 1,024 bytes no fresh or wiped pool holds.
void FillMarker(uint8_t *p) {
  static const char kWord[] = "left-behind-by-a-client!";  // 24 bytes
  for (size_t i = 0; i < kLen; ++i) p[i] = static_cast<uint8_t>(kWord[i % 24] ^ (i / 24));
}

// Whether |n| bytes at |p| hold any 16 bytes of the marker's start.
bool HoldsMarker(const uint8_t *p, size_t n) {
  uint8_t m[kLen];
  FillMarker(m);
  return memmem(p, n, m, 16) != nullptr;
}

// A small pool (the heap does not care about the size of its area).
constexpr uint32_t kArea = 1u << 20;

// Ring and pool in device open's order; false when either is missing.
bool Attach() {
  (void)qlx_device_state_table_init();
  if (sdf_ring_create() == nullptr) return false;
  g_sdf_mem_pool = sdf_mem_pool_create(SDF_MEM_POOL_NAME, kArea, QLX_VA_SDF_POOL);
  return g_sdf_mem_pool != nullptr;
}

enum class End { kKilled, kRetiredAndExited };

struct Case {
  const char *name;
  End end;
  bool kept;  // another process keeps the pool attached meanwhile
};

// The client: its 1,024-byte decryption buffer holds the marker; then it
// ends as |end| says (a killed one tells |ready| first and waits).
[[noreturn]] void Client(End end, int ready) {
  if (!Attach()) _exit(2);
  auto *b = static_cast<uint8_t *>(sdf_thread_buf(SDF_BUF_DEC));
  if (b == nullptr) _exit(3);
  FillMarker(b);
  if (end == End::kRetiredAndExited) {
    sdf_thread_buf_retire(SDF_BUF_DEC);
    exit(0);  // the exit handler keeps retired blocks
  }
  char c = 'r';
  (void)!write(ready, &c, 1);
  for (;;) pause();
}

TEST(SdfPoolResidue, NextProcessNeverSeesADeadClientsData) {
  const Case cases[] = {
      {"killed, pool kept attached", End::kKilled, true},
      {"retired and exited, pool kept attached", End::kRetiredAndExited, true},
      {"killed, pool re-initialised", End::kKilled, false},
      {"retired and exited, pool re-initialised", End::kRetiredAndExited, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t keeper = -1;
    char ch;
    if (c.kept) {
      keeper = fork();
      if (keeper == 0) {
        const char r = Attach() ? 'k' : 'x';
        (void)!write(fds[1], &r, 1);
        for (;;) pause();
      }
      ASSERT_EQ(read(fds[0], &ch, 1), 1);
      ASSERT_EQ(ch, 'k');
    }
    const pid_t client = fork();
    if (client == 0) Client(c.end, fds[1]);
    if (c.end == End::kKilled) {
      ASSERT_EQ(read(fds[0], &ch, 1), 1);
      kill(client, SIGKILL);
      EXPECT_EQ(WaitChild(client, 20000), 128 + SIGKILL);
    } else {
      EXPECT_EQ(WaitChild(client, 20000), 0);
    }
    EXPECT_EQ(RunInChild([] {
                if (!Attach()) return std::string("attach");
                auto *a = static_cast<uint8_t *>(sdf_mem_alloc(g_sdf_mem_pool, kLen));
                if (a == nullptr) return std::string("no block");
                if (HoldsMarker(a, kLen)) return std::string("the new block holds the marker");
                const auto *area = reinterpret_cast<const uint8_t *>(g_sdf_mem_pool) + SDF_POOL_HEAD_SIZE;
                if (HoldsMarker(area, kArea)) return std::string("a pool block holds the marker");
                return std::string();
              }),
              "");
    if (keeper > 0) {
      kill(keeper, SIGKILL);
      EXPECT_EQ(WaitChild(keeper, 20000), 128 + SIGKILL);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
