// The "tap" filter BIO: every line written through it starts with the
// current indentation and "# ".
//
// Per instance the filter keeps one word, the mid-line mark (BIO data):
// NULL when the next byte starts a line, non-NULL inside a line. A line
// may therefore be built from several writes and gets one prefix.
#include "tools/test_util/output.h"

#include <string.h>


namespace {

constexpr int kTapType = 128 | BIO_TYPE_FILTER;  // 640
void *const kMidLine = reinterpret_cast<void *>(1);

// Writes all |n| bytes into the next BIO; false on failure or a short write.
// |done| receives the bytes the next BIO took.
bool WriteNext(BIO *next, const char *p, size_t n, size_t *done) {
  *done = 0;
  return BIO_write_ex(next, p, n, done) == 1 && *done == n;
}

int TapWriteEx(BIO *b, const char *buf, size_t size, size_t *written) {
  *written = 0;
  if (size == 0) return 1;
  BIO *next = BIO_next(b);
  size_t passed = 0;
  while (passed < size) {
    if (BIO_get_data(b) == nullptr) {
      BIO_set_data(b, kMidLine);
      // Indentation and "# " in one piece; the runner keeps the level small.
      char prefix[96];
      int indent = subtest_level();
      if (indent < 0) indent = 0;
      if (indent > static_cast<int>(sizeof prefix) - 2) indent = static_cast<int>(sizeof prefix) - 2;
      memset(prefix, ' ', static_cast<size_t>(indent));
      memcpy(prefix + indent, "# ", 2);
      size_t done;
      if (!WriteNext(next, prefix, static_cast<size_t>(indent) + 2, &done)) {
        *written = passed;
        return 0;
      }
    }
    // The rest of this line, its newline included, in one write.
    const char *nl = static_cast<const char *>(memchr(buf + passed, '\n', size - passed));
    const size_t run = nl != nullptr ? static_cast<size_t>(nl - (buf + passed)) + 1 : size - passed;
    size_t done;
    const bool ok = WriteNext(next, buf + passed, run, &done);
    passed += done;
    if (!ok) {
      *written = passed;
      return 0;
    }
    if (nl != nullptr) BIO_set_data(b, nullptr);
  }
  *written = size;
  return 1;
}

int TapPuts(BIO *b, const char *str) {
  size_t n;
  return TapWriteEx(b, str, strlen(str), &n) == 1 ? static_cast<int>(n) : 0;
}

int TapReadEx(BIO *b, char *buf, size_t size, size_t *readbytes) {
  BIO *next = BIO_next(b);
  const int r = BIO_read_ex(next, buf, size, readbytes);
  BIO_clear_retry_flags(b);
  BIO_copy_next_retry(b);
  return r;
}

int TapGets(BIO *b, char *buf, int size) { return BIO_gets(BIO_next(b), buf, size); }

long TapCtrl(BIO *b, int cmd, long num, void *ptr) {
  if (cmd == BIO_CTRL_RESET) BIO_set_data(b, nullptr);
  return BIO_ctrl(BIO_next(b), cmd, num, ptr);
}

long TapCallbackCtrl(BIO *b, int cmd, BIO_info_cb *fp) { return BIO_callback_ctrl(BIO_next(b), cmd, fp); }

int TapCreate(BIO *b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 1);
  return 1;
}

int TapDestroy(BIO *b) {
  if (b == nullptr) return 0;
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

BIO_METHOD *MakeTapMethod() {
  BIO_METHOD *m = BIO_meth_new(kTapType, "tap");
  if (m == nullptr) return nullptr;
  if (!BIO_meth_set_write_ex(m, TapWriteEx) || !BIO_meth_set_read_ex(m, TapReadEx) ||
      !BIO_meth_set_puts(m, TapPuts) || !BIO_meth_set_gets(m, TapGets) ||
      !BIO_meth_set_ctrl(m, TapCtrl) || !BIO_meth_set_callback_ctrl(m, TapCallbackCtrl) ||
      !BIO_meth_set_create(m, TapCreate) || !BIO_meth_set_destroy(m, TapDestroy)) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

}  // namespace

extern "C" const BIO_METHOD *BIO_f_tap(void) {
  // Made once per process and kept until exit.
  static BIO_METHOD *const method = MakeTapMethod();
  return method;
}
