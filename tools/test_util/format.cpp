// Failure reports: the header line and the side-by-side displays of two
// texts or two byte strings.
//
// Texts and byte strings share one walk (DiffWalk) over lines of a fixed
// width; what differs between them (how an item is shown, how a line and
// its position read) is one DiffLayout record each. The width is computed
// once per display.
#include "tools/test_util/format_internal.h"

#include <ctype.h>
#include <string.h>

#include "tools/test_util/testutil.h"

namespace {

constexpr size_t kMaxTextWidth = 80;
constexpr size_t kMinTextWidth = 16;  // the deepest indentation keeps one group
constexpr size_t kBytesPerLine = 32;
constexpr size_t kLineRoom = 96;  // one rendered line and its terminator
static_assert(kLineRoom > kMaxTextWidth && kLineRoom > 2 * kBytesPerLine + kBytesPerLine / 8);

struct DiffLayout {
  // Writes the position label of a line (4 characters for the positions in use).
  void (*position)(char *out, size_t room, unsigned int pos);
  // Renders n items of |src| into |out|; the text's length.
  size_t (*render)(const unsigned char *src, size_t n, char *out);
  // Writes the markers of n common items; true when an item differs.
  bool (*mark)(const unsigned char *a, const unsigned char *b, size_t n, char *out);
  const char *open, *close;  // around a line's text
  const char *marker_lead;   // before the marker line
  const char *null_text;     // after "     <marker>" for an absent value
  const char *empty_sep;     // between position 0 and the marker of an empty value
  const char *empty_text;    // after that marker
};

void TextPosition(char *out, size_t room, unsigned int pos) { BIO_snprintf(out, room, "% 4u", pos); }

void BytePosition(char *out, size_t room, unsigned int pos) { BIO_snprintf(out, room, "%04x", pos); }

size_t RenderText(const unsigned char *src, size_t n, char *out) {
  for (size_t i = 0; i < n; ++i) out[i] = isprint(src[i]) ? static_cast<char>(src[i]) : '.';
  out[n] = '\0';
  return n;
}

bool MarkText(const unsigned char *a, const unsigned char *b, size_t n, char *out) {
  bool differs = false;
  for (size_t i = 0; i < n; ++i) {
    out[i] = a[i] == b[i] ? ' ' : '^';
    differs |= a[i] != b[i];
  }
  out[n] = '\0';
  return differs;
}

// Byte strings: two characters per byte, a space after every eighth byte
// except the line's last.
size_t RenderBytes(const unsigned char *src, size_t n, char *out) {
  static const char kHex[] = "0123456789abcdef";
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    out[k++] = kHex[src[i] >> 4];
    out[k++] = kHex[src[i] & 0xf];
    if ((i + 1) % 8 == 0 && i + 1 != n) out[k++] = ' ';
  }
  out[k] = '\0';
  return k;
}

bool MarkBytes(const unsigned char *a, const unsigned char *b, size_t n, char *out) {
  bool differs = false;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const char m = a[i] == b[i] ? ' ' : '^';
    out[k++] = m;
    out[k++] = m;
    differs |= a[i] != b[i];
    if ((i + 1) % 8 == 0 && i + 1 != n) out[k++] = ' ';
  }
  out[k] = '\0';
  return differs;
}

constexpr DiffLayout kTextLayout = {TextPosition, RenderText, MarkText, " '", "'", "    \t", " NULL", ":", " ''"};
constexpr DiffLayout kByteLayout = {BytePosition, RenderBytes, MarkBytes, "", "", "      ", "NULL", " ", "empty"};

void Heading(const char *left, const char *right) {
  test_printf_stderr("--- %s\n", left);
  test_printf_stderr("+++ %s\n", right);
}

// The line of an absent or empty value with |marker|.
void NullOrEmptyLine(const DiffLayout &k, const unsigned char *m, char marker) {
  if (m == nullptr) {
    test_printf_stderr("     %c%s\n", marker, k.null_text);
    return;
  }
  char pos[16];
  k.position(pos, sizeof pos, 0);
  test_printf_stderr("%s%s%c%s\n", pos, k.empty_sep, marker, k.empty_text);
}

void ValueLine(const DiffLayout &k, unsigned int at, char marker, const char *text) {
  char pos[16];
  k.position(pos, sizeof pos, at);
  test_printf_stderr("%s:%c%s%s%s\n", pos, marker, k.open, text, k.close);
}

// The display of m1 (l1 items) against m2 (l2 items), |width| items a line.
// An absent value counts as empty.
void DiffWalk(const DiffLayout &k, size_t width, const char *left, const char *right,
              const unsigned char *m1, size_t l1, const unsigned char *m2, size_t l2) {
  if (m1 == nullptr) l1 = 0;
  if (m2 == nullptr) l2 = 0;
  if (l1 == 0 && l2 == 0) {
    if ((m1 == nullptr) == (m2 == nullptr)) {
      NullOrEmptyLine(k, m1, ' ');
    } else {
      Heading(left, right);
      NullOrEmptyLine(k, m1, '-');
      NullOrEmptyLine(k, m2, '+');
    }
    test_flush_stderr();
    return;
  }
  if (l1 != l2 || memcmp(m1, m2, l1) != 0) Heading(left, right);
  const bool empty1 = l1 == 0, empty2 = l2 == 0;
  char t1[kLineRoom], t2[kLineRoom], marks[kLineRoom];
  for (size_t at = 0; l1 > 0 || l2 > 0; at += width) {
    const size_t n1 = l1 < width ? l1 : width;
    const size_t n2 = l2 < width ? l2 : width;
    const size_t common = n1 < n2 ? n1 : n2;
    k.render(m1, n1, t1);
    k.render(m2, n2, t2);
    const bool differs = k.mark(m1, m2, common, marks);
    const unsigned int pos = static_cast<unsigned int>(at);
    if (n1 == n2 && !differs) {
      ValueLine(k, pos, ' ', t1);
    } else {
      if (at == 0 && empty1) {
        NullOrEmptyLine(k, m1, '-');
      } else if (n1 > 0) {
        ValueLine(k, pos, '-', t1);
      }
      if (at == 0 && empty2) {
        NullOrEmptyLine(k, m2, '+');
      } else if (n2 > 0) {
        ValueLine(k, pos, '+', t2);
      }
      if (differs && common > 0) test_printf_stderr("%s%s\n", k.marker_lead, marks);
    }
    if (n1 > 0) m1 += n1;
    if (n2 > 0) m2 += n2;
    l1 -= n1;
    l2 -= n2;
  }
  test_flush_stderr();
}

}  // namespace

size_t harness_text_width(void) {
  const long indent = subtest_level();
  long width = (68 - indent) / 16 * 16;
  if (width > static_cast<long>(kMaxTextWidth)) width = kMaxTextWidth;
  if (width < static_cast<long>(kMinTextWidth)) width = kMinTextWidth;
  return static_cast<size_t>(width);
}

void harness_string_display(const char *left, const char *right, const char *m1, size_t l1,
                            const char *m2, size_t l2) {
  DiffWalk(kTextLayout, harness_text_width(), left, right, reinterpret_cast<const unsigned char *>(m1),
           l1, reinterpret_cast<const unsigned char *>(m2), l2);
}

void harness_memory_display(const char *left, const char *right, const unsigned char *m1, size_t l1,
                            const unsigned char *m2, size_t l2) {
  DiffWalk(kByteLayout, kBytesPerLine, left, right, m1, l1, m2, l2);
}

extern "C" void test_fail_message_prefix(const char *prefix, const char *file, int line,
                                         const char *type, const char *left, const char *right,
                                         const char *op) {
  test_printf_stderr("%s: ", prefix != nullptr ? prefix : "ERROR");
  if (type != nullptr) test_printf_stderr("(%s) ", type);
  if (op != nullptr) {
    if (left != nullptr && right != nullptr) {
      test_printf_stderr("'%s %s %s' failed", left, op, right);
    } else {
      test_printf_stderr("'%s'", op);
    }
  }
  if (file != nullptr) test_printf_stderr(" @ %s:%d", file, line);
  test_printf_stderr("\n");
}

extern "C" void test_fail_string_message(const char *prefix, const char *file, int line,
                                         const char *type, const char *left, const char *right,
                                         const char *op, const char *m1, size_t l1, const char *m2,
                                         size_t l2) {
  test_fail_message_prefix(prefix, file, line, type, left, right, op);
  harness_string_display(left, right, m1, l1, m2, l2);
  test_printf_stderr("\n");
}

extern "C" void test_fail_memory_message(const char *prefix, const char *file, int line,
                                         const char *type, const char *left, const char *right,
                                         const char *op, const unsigned char *m1, size_t l1,
                                         const unsigned char *m2, size_t l2) {
  test_fail_message_prefix(prefix, file, line, type, left, right, op);
  harness_memory_display(left, right, m1, l1, m2, l2);
  test_printf_stderr("\n");
}

extern "C" void test_output_string(const char *name, const char *m, size_t l) {
  test_fail_message_prefix("string", nullptr, 0, nullptr, nullptr, nullptr, name);
  harness_string_display("", "", m, l, m, l);
}

extern "C" void test_output_memory(const char *name, const unsigned char *m, size_t l) {
  test_fail_message_prefix("memory", nullptr, 0, nullptr, nullptr, nullptr, name);
  harness_memory_display("", "", m, l, m, l);
}
