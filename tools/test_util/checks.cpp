// The checks: each returns 1 when its condition holds, else writes its
// failure report to the diagnostic stream and returns 0.
#include "tools/test_util/testutil.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <openssl/asn1.h>

#include "tools/test_util/format_internal.h"

// Comparisons of two scalars: the header, then "[v1] compared to [v2]".
#define HARNESS_DEFINE_COMPARISON(name, opname, op, type, fmt, typetext)                       \
  extern "C" int test_##name##_##opname(const char *file, int line, const char *s1,            \
                                        const char *s2, const type t1, const type t2) {        \
    if (t1 op t2) return 1;                                                                    \
    test_fail_message_prefix(nullptr, file, line, typetext, s1, s2, #op);                      \
    test_printf_stderr("[" fmt "] compared to [" fmt "]\n", t1, t2);                           \
    test_flush_stderr();                                                                       \
    return 0;                                                                                  \
  }
// One use defines six functions, so the name int gives test_int_eq through test_int_ge. |fmt| must
// suit |type| as passed through a variadic call, where char types are promoted to int.
#define HARNESS_DEFINE_COMPARISONS(name, type, fmt, typetext)        \
  HARNESS_DEFINE_COMPARISON(name, eq, ==, type, fmt, typetext)       \
  HARNESS_DEFINE_COMPARISON(name, ne, !=, type, fmt, typetext)       \
  HARNESS_DEFINE_COMPARISON(name, lt, <, type, fmt, typetext)        \
  HARNESS_DEFINE_COMPARISON(name, le, <=, type, fmt, typetext)       \
  HARNESS_DEFINE_COMPARISON(name, gt, >, type, fmt, typetext)        \
  HARNESS_DEFINE_COMPARISON(name, ge, >=, type, fmt, typetext)

// The format decides how a value reads in the report: 65 as a char shows as A, but as an unsigned
// char as 65. Pointers get only eq and ne, since ordering unrelated pointers has no dependable
// meaning.
HARNESS_DEFINE_COMPARISONS(int, int, "%d", "int")
HARNESS_DEFINE_COMPARISONS(uint, unsigned int, "%u", "unsigned int")
HARNESS_DEFINE_COMPARISONS(char, char, "%c", "char")
HARNESS_DEFINE_COMPARISONS(uchar, unsigned char, "%u", "unsigned char")
HARNESS_DEFINE_COMPARISONS(long, long, "%ld", "long")
HARNESS_DEFINE_COMPARISONS(ulong, unsigned long, "%lu", "unsigned long")
HARNESS_DEFINE_COMPARISONS(size_t, size_t, "%zu", "size_t")
HARNESS_DEFINE_COMPARISON(ptr, eq, ==, void *, "%p", "void *")
HARNESS_DEFINE_COMPARISON(ptr, ne, !=, void *, "%p", "void *")

// time_t values compare as ASN.1 times: the check holds only when both
// convert and the comparison holds.
namespace {

// The 6 is the length of "<null>", the text that TimeText gives for a missing time; the two
// functions must change together.
int TimeTextLength(const ASN1_TIME *t) { return t != nullptr ? ASN1_STRING_length(t) : 6; }

// The result points into |t| and is valid only until |t| is freed. It is printed with the length
// from TimeTextLength as its precision.
const char *TimeText(const ASN1_TIME *t) {
  return t != nullptr ? reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)) : "<null>";
}

// |holds| receives the result of comparing t1 with t2, which is -1, 0 or 1, and decides whether
// the wanted relation is met.
int TimeCheck(const char *file, int line, const char *s1, const char *s2, time_t t1, time_t t2,
              const char *op, bool (*holds)(int)) {
  ASN1_TIME *a1 = ASN1_TIME_set(nullptr, t1);
  ASN1_TIME *a2 = ASN1_TIME_set(nullptr, t2);
  // -2 is also what ASN1_TIME_compare returns on error, so a failed conversion and a failed
  // comparison share one value.
  const int r = a1 != nullptr && a2 != nullptr ? ASN1_TIME_compare(a1, a2) : -2;
  // The test for -2 must come first: -2 is below 0 and not equal to 0, so lt, le and ne would
  // otherwise pass on an error.
  const bool ok = r != -2 && holds(r);
  if (!ok) {
    test_fail_message_prefix(nullptr, file, line, "time_t", s1, s2, op);
    test_printf_stderr("[%.*s] compared to [%.*s]\n", TimeTextLength(a1), TimeText(a1),
                       TimeTextLength(a2), TimeText(a2));
    test_flush_stderr();
  }
  // The times are freed only after the report, which prints text held inside them. Either may be
  // NULL here, which ASN1_TIME_free accepts.
  ASN1_TIME_free(a1);
  ASN1_TIME_free(a2);
  return ok ? 1 : 0;
}

}  // namespace

// The lambda captures nothing, so it converts to the plain function pointer TimeCheck takes. For
// t1 = 10 and t2 = 20 the comparison gives -1, so ne, lt and le return 1 while eq, gt and ge
// report a failure.
#define HARNESS_DEFINE_TIME_COMPARISON(opname, op)                                         \
  extern "C" int test_time_t_##opname(const char *file, int line, const char *s1,          \
                                      const char *s2, const time_t t1, const time_t t2) {  \
    return TimeCheck(file, line, s1, s2, t1, t2, #op, [](int r) { return r op 0; });       \
  }
HARNESS_DEFINE_TIME_COMPARISON(eq, ==)
HARNESS_DEFINE_TIME_COMPARISON(ne, !=)
HARNESS_DEFINE_TIME_COMPARISON(lt, <)
HARNESS_DEFINE_TIME_COMPARISON(le, <=)
HARNESS_DEFINE_TIME_COMPARISON(gt, >)
HARNESS_DEFINE_TIME_COMPARISON(ge, >=)

// One value: the header, then the value line.
namespace {

// |expected| is the right-hand side in the header and |shown| the actual value on the line below.
// A failed test_true on x gives "'x == true' failed", then "false".
int OneValue(bool holds, const char *file, int line, const char *type, const char *s,
             const char *op, const char *expected, const char *shown) {
  if (holds) return 1;
  test_fail_message_prefix(nullptr, file, line, type, s, expected, op);
  test_printf_stderr("%s\n", shown);
  test_flush_stderr();
  return 0;
}

}  // namespace

extern "C" int test_ptr_null(const char *file, int line, const char *s, const void *p) {
  if (p == nullptr) return 1;
  test_fail_message_prefix(nullptr, file, line, "ptr", s, "NULL", "==");
  test_printf_stderr("%p\n", p);
  test_flush_stderr();
  return 0;
}

extern "C" int test_ptr(const char *file, int line, const char *s, const void *p) {
  if (p != nullptr) return 1;
  test_fail_message_prefix(nullptr, file, line, "ptr", s, "NULL", "!=");
  test_printf_stderr("%p\n", p);
  test_flush_stderr();
  return 0;
}

// Any nonzero |b| counts as true, so 2 or -1 passes as well as 1. Since a failure here means |b|
// was 0, the shown value can be the fixed text "false".
extern "C" int test_true(const char *file, int line, const char *s, int b) {
  return OneValue(b != 0, file, line, "bool", s, "==", "true", "false");
}

extern "C" int test_false(const char *file, int line, const char *s, int b) {
  return OneValue(b == 0, file, line, "bool", s, "==", "false", "true");
}

// Texts.
namespace {

// The length is capped at |limit|, so a report on a bounded comparison neither shows nor reads
// characters beyond the bound. With SIZE_MAX it is the whole length.
size_t TextLength(const char *s, size_t limit) { return s == nullptr ? 0 : strnlen(s, limit); }

// |equal|: the two texts (NULL allowed) are equal over at most |limit|
// characters; two NULLs are equal, one NULL is not.
bool TextsEqual(const char *s1, const char *s2, size_t limit) {
  // Comparing the pointers here gives true only when both are NULL, and it keeps NULL away from
  // strcmp and strncmp.
  if (s1 == nullptr || s2 == nullptr) return s1 == s2;
  // Without a limit (SIZE_MAX) compare whole texts: a bound past the
  // largest object is refused by the compiler's checks in optimised builds.
  if (limit == SIZE_MAX) return strcmp(s1, s2) == 0;
  return strncmp(s1, s2, limit) == 0;
}

// One routine serves both directions: the check passes when the equality found matches
// |want_equal|. The same flag picks the operator shown in the header.
int TextCheck(bool want_equal, const char *file, int line, const char *st1, const char *st2,
              const char *s1, const char *s2, size_t limit) {
  if (TextsEqual(s1, s2, limit) == want_equal) return 1;
  test_fail_string_message(nullptr, file, line, "string", st1, st2, want_equal ? "==" : "!=", s1,
                           TextLength(s1, limit), s2, TextLength(s2, limit));
  return 0;
}

}  // namespace

extern "C" int test_str_eq(const char *file, int line, const char *st1, const char *st2,
                           const char *s1, const char *s2) {
  return TextCheck(true, file, line, st1, st2, s1, s2, SIZE_MAX);
}

extern "C" int test_str_ne(const char *file, int line, const char *st1, const char *st2,
                           const char *s1, const char *s2) {
  return TextCheck(false, file, line, st1, st2, s1, s2, SIZE_MAX);
}

// Only the first |len| characters count, so "abcd" and "abxy" are equal for a |len| of 2. With 0
// any two non-NULL texts are equal, but NULL still differs from a text.
extern "C" int test_strn_eq(const char *file, int line, const char *st1, const char *st2,
                            const char *s1, const char *s2, size_t len) {
  return TextCheck(true, file, line, st1, st2, s1, s2, len);
}

extern "C" int test_strn_ne(const char *file, int line, const char *st1, const char *st2,
                            const char *s1, const char *s2, size_t len) {
  return TextCheck(false, file, line, st1, st2, s1, s2, len);
}

// Byte strings.
namespace {

bool BytesEqual(const void *s1, size_t n1, const void *s2, size_t n2) {
  // Two NULLs are equal whatever their lengths, and NULL differs from a non-NULL pointer even when
  // both lengths are 0.
  if (s1 == nullptr || s2 == nullptr) return s1 == s2;
  // The lengths are compared first, so memcmp runs only when |n1| is valid for both sides. Two
  // non-NULL strings of length 0 are equal.
  return n1 == n2 && memcmp(s1, s2, n1) == 0;
}

// Works as TextCheck does, with explicit lengths: zero bytes are ordinary data and do not end the
// comparison.
int MemCheck(bool want_equal, const char *file, int line, const char *st1, const char *st2,
             const void *s1, size_t n1, const void *s2, size_t n2) {
  if (BytesEqual(s1, n1, s2, n2) == want_equal) return 1;
  test_fail_memory_message(nullptr, file, line, "memory", st1, st2, want_equal ? "==" : "!=",
                           static_cast<const unsigned char *>(s1), n1,
                           static_cast<const unsigned char *>(s2), n2);
  return 0;
}

}  // namespace

extern "C" int test_mem_eq(const char *file, int line, const char *st1, const char *st2,
                           const void *s1, size_t n1, const void *s2, size_t n2) {
  return MemCheck(true, file, line, st1, st2, s1, n1, s2, n2);
}

extern "C" int test_mem_ne(const char *file, int line, const char *st1, const char *st2,
                           const void *s1, size_t n1, const void *s2, size_t n2) {
  return MemCheck(false, file, line, st1, st2, s1, n1, s2, n2);
}

// Big numbers.
#define HARNESS_DEFINE_BN_COMPARISON(opname, op)                                               \
  extern "C" int test_BN_##opname(const char *file, int line, const char *s1, const char *s2, \
                                  const BIGNUM *t1, const BIGNUM *t2) {                       \
    if (BN_cmp(t1, t2) op 0) return 1;                                                        \
    test_fail_bignum_message(nullptr, file, line, "BIGNUM", s1, s2, #op, t1, t2);             \
    return 0;                                                                                 \
  }
// BN_cmp takes the sign into account, so -5 is less than 3 here; its result is compared with 0 by
// the operator given.
HARNESS_DEFINE_BN_COMPARISON(eq, ==)
HARNESS_DEFINE_BN_COMPARISON(ne, !=)
HARNESS_DEFINE_BN_COMPARISON(gt, >)
HARNESS_DEFINE_BN_COMPARISON(ge, >=)
HARNESS_DEFINE_BN_COMPARISON(lt, <)
HARNESS_DEFINE_BN_COMPARISON(le, <=)

namespace {

// |holds| is worked out by the caller, which also has to deal with a NULL |a|: each check below
// tests for NULL first, so a missing number fails all of them, the "not equal" one included.
int BnOneValue(bool holds, const char *file, int line, const char *left, const char *right,
               const char *op, const BIGNUM *a) {
  if (holds) return 1;
  test_fail_bignum_mono_message(nullptr, file, line, "BIGNUM", left, right, op, a);
  return 0;
}

// A zero never counts as negative, even with its sign flag set. The checks against zero rely on
// this so that zero passes ge and le but neither gt nor lt.
bool Negative(const BIGNUM *a) { return BN_is_negative(a) && !BN_is_zero(a); }

// A temporary number holding |w| for a display; NULL (shown as NULL) when
// it cannot be made.
BIGNUM *NewWord(BN_ULONG w) {
  BIGNUM *bw = BN_new();
  if (bw != nullptr && !BN_set_word(bw, w)) {
    BN_free(bw);
    return nullptr;
  }
  return bw;
}

}  // namespace

extern "C" int test_BN_eq_zero(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && BN_is_zero(a), file, line, s, "0", "==", a);
}

extern "C" int test_BN_ne_zero(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && !BN_is_zero(a), file, line, s, "0", "!=", a);
}

extern "C" int test_BN_gt_zero(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && !BN_is_zero(a) && !Negative(a), file, line, s, "0", ">", a);
}

extern "C" int test_BN_ge_zero(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && !Negative(a), file, line, s, "0", ">=", a);
}

extern "C" int test_BN_lt_zero(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && Negative(a), file, line, s, "0", "<", a);
}

extern "C" int test_BN_le_zero(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && (BN_is_zero(a) || Negative(a)), file, line, s, "0", "<=", a);
}

extern "C" int test_BN_eq_one(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && BN_is_one(a), file, line, s, "1", "==", a);
}

// The brackets go in as the two sides and the expression text as the operator. In the left,
// operator, right order of test_fail_message_prefix, n then reads as 'ODD( n )'.
extern "C" int test_BN_odd(const char *file, int line, const char *s, const BIGNUM *a) {
  return BnOneValue(a != nullptr && BN_is_odd(a), file, line, "ODD(", ")", s, a);
}

extern "C" int test_BN_even(const char *file, int line, const char *s, const BIGNUM *a) {
  // Even is tested as not odd, so zero passes. The NULL test must stay in front, since !BN_is_odd
  // is evaluated on |a| itself.
  return BnOneValue(a != nullptr && !BN_is_odd(a), file, line, "EVEN(", ")", s, a);
}

extern "C" int test_BN_eq_word(const char *file, int line, const char *bns, const char *ws,
                               const BIGNUM *a, BN_ULONG w) {
  // The sign matters here: -5 does not match the word 5, while test_BN_abs_eq_word accepts it.
  if (a != nullptr && BN_is_word(a, w)) return 1;
  // The word is turned into a number only on failure, because the report takes two BIGNUMs.
  // Running out of memory here affects only the display, as the result is already 0.
  BIGNUM *bw = NewWord(w);
  test_fail_bignum_message(nullptr, file, line, "BIGNUM", bns, ws, "==", a, bw);
  BN_free(bw);
  return 0;
}

extern "C" int test_BN_abs_eq_word(const char *file, int line, const char *bns, const char *ws,
                                   const BIGNUM *a, BN_ULONG w) {
  if (a != nullptr && BN_abs_is_word(a, w)) return 1;
  BIGNUM *bw = NewWord(w);
  // The absolute value is shown from a copy because |a| is const and belongs to the caller. For -5
  // against 7 the report gets 5 and 7.
  BIGNUM *aa = a != nullptr ? BN_dup(a) : nullptr;
  if (aa != nullptr) BN_set_negative(aa, 0);
  test_fail_bignum_message(nullptr, file, line, "BIGNUM", bns, ws, "abs==", aa, bw);
  BN_free(bw);
  BN_free(aa);
  return 0;
}
