// The big-number display: two numbers as rows of 64 hex digits (32 bytes,
// four groups of 16), most significant row first, each row labelled with
// the bit position of its lowest bit.
#include "tools/test_util/format_internal.h"

#include <string.h>

#include <openssl/crypto.h>

#include "tools/test_util/testutil.h"

namespace {

constexpr size_t kRowBytes = 32;
constexpr size_t kRowChars = 2 * kRowBytes + 3;  // 67: digits and group spaces
constexpr size_t kFixedBytes = 2000;             // per number in the work buffer
constexpr int kRowBits = 8 * static_cast<int>(kRowBytes);
constexpr int kValueWidth = static_cast<int>(kRowChars);

// Byte length of a number for the display: its magnitude's bytes, one more
// for the sign of a negative number; 0 for an absent number or zero.
size_t DisplayLength(const BIGNUM *bn) {
  if (bn == nullptr || BN_is_zero(bn)) return 0;
  return static_cast<size_t>((BN_num_bits(bn) + 7) / 8) + (BN_is_negative(bn) ? 1 : 0);
}

// The text that stands for an absent number or a zero.
const char *NullOrZeroText(const BIGNUM *bn) {
  if (bn == nullptr) return "NULL";
  return BN_is_negative(bn) ? "-0" : "0";
}

void PositionHeading() { test_printf_stderr(" %*s\n", 73, "bit position"); }

void ZeroLine(char marker, const BIGNUM *bn) {
  test_printf_stderr("%c%*s%s\n", marker, kValueWidth, NullOrZeroText(bn), bn == nullptr ? "" : ":\t0");
}

// One side of the display: the number's bytes (big-endian, padded to the
// display length) and where its leading zeros end.
struct Side {
  const BIGNUM *bn;
  const unsigned char *bytes;  // NULL for an absent number or zero
  bool leading = true;         // still inside the leading zeros
  bool negative = false;
};

char HexDigit(const unsigned char *bytes, size_t digit) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char b = bytes[digit / 2];
  return kHex[digit % 2 == 0 ? b >> 4 : b & 0xf];
}

// Column of digit |d| (0..63) within a row: a space after every 16 digits.
size_t Column(size_t d) { return d + d / 16; }

// Renders row |row| of |rows| into |out| (kRowChars characters and a
// terminator); returns the number of significant characters (digits after
// the leading zeros, and the sign).
int RenderRow(Side &s, size_t row, size_t rows, char *out) {
  memset(out, ' ', kRowChars);
  out[kRowChars] = '\0';
  const bool lowest = row + 1 == rows;
  if (s.bytes == nullptr) {
    if (!lowest) return 0;
    const char *text = NullOrZeroText(s.bn);
    const size_t n = strlen(text);
    memcpy(out + kRowChars - n, text, n);
    return s.bn == nullptr ? 0 : static_cast<int>(n);
  }
  const unsigned char *bytes = s.bytes + row * kRowBytes;
  int significant = 0;
  long last_blank = -1;  // column of the last leading zero replaced in this row
  for (size_t d = 0; d < 2 * kRowBytes; ++d) {
    const char c = HexDigit(bytes, d);
    if (s.leading && c == '0') {
      last_blank = static_cast<long>(Column(d));
      continue;
    }
    if (s.leading) {
      s.leading = false;
      if (s.negative && last_blank >= 0) {
        out[last_blank] = '-';
        ++significant;
      }
    }
    out[Column(d)] = c;
    ++significant;
  }
  // A negative number whose first digit opens the next row takes its sign
  // at the end of this one.
  if (s.leading && s.negative && !lowest && HexDigit(bytes + kRowBytes, 0) != '0') {
    out[kRowChars - 1] = '-';
    ++significant;
  }
  return significant;
}

// Marks the columns where both rows show different digits; |*differs| is set
// when any column differs (a space against a character included).
bool MarkRow(const char *r1, const char *r2, char *marks, bool *differs) {
  bool caret = false;
  *differs = false;
  for (size_t i = 0; i < kRowChars; ++i) {
    marks[i] = ' ';
    if (r1[i] == r2[i]) continue;
    *differs = true;
    if (r1[i] != ' ' && r2[i] != ' ') {
      marks[i] = '^';
      caret = true;
    }
  }
  marks[kRowChars] = '\0';
  return caret;
}

void WriteRows(Side &s1, Side &s2, size_t len) {
  const size_t rows = len / kRowBytes;
  int position = static_cast<int>(len) * 8 - kRowBits;
  char r1[kRowChars + 1], r2[kRowChars + 1], marks[kRowChars + 1];
  for (size_t row = 0; row < rows; ++row, position -= kRowBits) {
    const bool lowest = row + 1 == rows;
    const int sig1 = RenderRow(s1, row, rows, r1);
    const int sig2 = RenderRow(s2, row, rows, r2);
    bool differs;
    const bool caret = MarkRow(r1, r2, marks, &differs);
    if (!differs) {
      test_printf_stderr(" %s:% 5d\n", sig2 > sig1 ? r2 : r1, position);
      continue;
    }
    if (s1.bn == nullptr) {
      if (lowest) test_printf_stderr("-%s\n", r1);
    } else if (sig1 > 0 || lowest) {
      test_printf_stderr("-%s:% 5d\n", r1, position);
    }
    if (s2.bn == nullptr) {
      if (lowest) test_printf_stderr("+%s\n", r2);
    } else if (sig2 > 0 || lowest) {
      test_printf_stderr("+%s:% 5d\n", r2, position);
    }
    if (caret && s1.bn != nullptr && s2.bn != nullptr && (lowest || (sig1 > 0 && sig2 > 0))) {
      test_printf_stderr(" %s\n", marks);
    }
  }
}

// Fills |side| from |bn| into |buf| (|len| bytes).
bool LoadSide(Side &side, const BIGNUM *bn, unsigned char *buf, size_t len) {
  side.bn = bn;
  side.negative = bn != nullptr && BN_is_negative(bn);
  side.bytes = nullptr;
  if (bn == nullptr || BN_is_zero(bn)) return true;
  if (BN_bn2binpad(bn, buf, static_cast<int>(len)) < 0) return false;
  side.bytes = buf;
  return true;
}

}  // namespace

void harness_bignum_display(const char *left, const char *right, const BIGNUM *bn1, const BIGNUM *bn2) {
  const size_t l1 = DisplayLength(bn1), l2 = DisplayLength(bn2);
  if (l1 == 0 && l2 == 0) {
    if ((bn1 == nullptr) == (bn2 == nullptr)) {
      PositionHeading();
      ZeroLine(' ', bn1);
    } else {
      test_printf_stderr("--- %s\n", left);
      test_printf_stderr("+++ %s\n", right);
      PositionHeading();
      ZeroLine('-', bn1);
      ZeroLine('+', bn2);
    }
    test_flush_stderr();
    return;
  }
  if (l1 != l2 || bn1 == nullptr || bn2 == nullptr || BN_cmp(bn1, bn2) != 0) {
    test_printf_stderr("--- %s\n", left);
    test_printf_stderr("+++ %s\n", right);
  }
  PositionHeading();
  const size_t longer = l1 > l2 ? l1 : l2;
  const size_t len = (longer + kRowBytes - 1) / kRowBytes * kRowBytes;
  unsigned char fixed[2 * kFixedBytes];
  unsigned char *buf = fixed;
  if (len > kFixedBytes) {
    buf = static_cast<unsigned char *>(OPENSSL_malloc(2 * len));
    if (buf == nullptr) {
      // Without room for the pair the rows cannot be laid out: say so and
      // stop (the header and heading already tell which check failed).
      test_printf_stderr("WARNING: these BIGNUMs have been truncated\n");
      test_flush_stderr();
      return;
    }
  }
  Side s1{}, s2{};
  if (LoadSide(s1, bn1, buf, len) && LoadSide(s2, bn2, buf + len, len)) WriteRows(s1, s2, len);
  test_flush_stderr();
  if (buf != fixed) OPENSSL_free(buf);
}

extern "C" void test_fail_bignum_message(const char *prefix, const char *file, int line,
                                         const char *type, const char *left, const char *right,
                                         const char *op, const BIGNUM *bn1, const BIGNUM *bn2) {
  test_fail_message_prefix(prefix, file, line, type, left, right, op);
  harness_bignum_display(left, right, bn1, bn2);
  test_printf_stderr("\n");
}

extern "C" void test_fail_bignum_mono_message(const char *prefix, const char *file, int line,
                                              const char *type, const char *left,
                                              const char *right, const char *op,
                                              const BIGNUM *bn) {
  test_fail_message_prefix(prefix, file, line, type, left, right, op);
  harness_bignum_display(left, right, bn, bn);
  test_printf_stderr("\n");
}

extern "C" void test_output_bignum(const char *name, const BIGNUM *bn) {
  if (bn == nullptr || BN_is_zero(bn)) {
    test_printf_stderr("bignum: '%s' = %s\n", name, NullOrZeroText(bn));
  } else if (BN_num_bits(bn) > 64) {
    test_fail_message_prefix("bignum", nullptr, 0, nullptr, nullptr, nullptr, name);
    harness_bignum_display("", "", bn, bn);
  } else {
    test_printf_stderr("bignum: '%s' = %s0x%llx\n", name, BN_is_negative(bn) ? "-" : "",
                       static_cast<unsigned long long>(BN_get_word(bn)));
  }
  test_flush_stderr();
}
