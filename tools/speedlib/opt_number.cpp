// The option parser's number and format functions.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>

#include "tools/speedlib/apps.h"
#include "tools/speedlib/opt.h"

namespace {

// The "Can't parse" message, worded by the text's base prefix.
void NumberError(const char *v) {
  // Only the leading characters pick the wording, not the cause of the failure. "0x1g" is reported
  // as hexadecimal and "09" as octal, since base 0 reads a leading 0 as octal and stops at the 9.
  // A lone "0" or a signed text such as "-0x1z" gets the plain wording.
  const char *base = nullptr;
  if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = "a hexadecimal";
  else if (v[0] == '0' && v[1] != '\0') base = "an octal";
  if (base != nullptr)
    BIO_printf(bio_err, "%s: Can't parse \"%s\" as %s number\n", opt_getprog(), v, base);
  else
    BIO_printf(bio_err, "%s: Can't parse \"%s\" as a number\n", opt_getprog(), v);
}

// Parse |v| with |conv| (strtol and kin, base 0). Accepted only when the
// whole non-empty text was used, the result is no ERANGE extreme and not 0
// with errno set. errno is restored.
template <typename T, typename Conv>
int ParseWhole(const char *v, T *result, Conv conv, T lo, T hi) {
  // The conversion reports overflow only through errno, so errno is cleared first and read before
  // the caller's value goes back.
  const int saved = errno;
  errno = 0;
  char *end = nullptr;
  const T n = conv(v, &end, 0);
  const int err = errno;
  errno = saved;
  // "12x" fails because end stops at the x, and "" because end never leaves v. An extreme value
  // alone is no error: the exact text of LONG_MAX passes, while one more gives the same n with
  // ERANGE and is refused. On failure *result keeps its old value.
  if (end == v || *end != '\0' || ((n == lo || n == hi) && err == ERANGE) || (n == 0 && err != 0)) {
    NumberError(v);
    return 0;
  }
  *result = n;
  return 1;
}

}  // namespace

extern "C" int opt_long(const char *value, long *result) {
  return ParseWhole<long>(value, result, strtol, LONG_MIN, LONG_MAX);
}

extern "C" int opt_ulong(const char *value, unsigned long *result) {
  return ParseWhole<unsigned long>(value, result, strtoul, 0, ULONG_MAX);
}

extern "C" int opt_imax(const char *value, intmax_t *result) {
  return ParseWhole<intmax_t>(value, result, strtoimax, INTMAX_MIN, INTMAX_MAX);
}

extern "C" int opt_umax(const char *value, uintmax_t *result) {
  return ParseWhole<uintmax_t>(value, result, strtoumax, 0, UINTMAX_MAX);
}

extern "C" int opt_int(const char *value, int *result) {
  long l = 0;
  // opt_long has already reported a text that doesn't parse, so only the range needs a message
  // here. With a 64-bit long, 3000000000 parses but exceeds INT_MAX (2147483647); with a 32-bit
  // long, opt_long itself refuses it.
  if (opt_long(value, &l) == 0) return 0;
  if (l < INT_MIN || l > INT_MAX) {
    BIO_printf(bio_err, "%s: Value \"%s\" outside integer range\n", opt_getprog(), value);
    return 0;
  }
  *result = static_cast<int>(l);
  return 1;
}

extern "C" int opt_format_error(const char *s, unsigned long flags) {
  // The short wording needs flags to be exactly this one bit; with further bits set, the list
  // below is printed instead.
  if (flags == OPT_FMT_PEMDER) {
    BIO_printf(bio_err, "%s: Bad format \"%s\"; must be pem or der\n", opt_getprog(), s);
    return 0;
  }
  BIO_printf(bio_err, "%s: Bad format \"%s\"; must be one of:\n", opt_getprog(), s);
  for (const OPT_PAIR *ap = formats; ap->name != nullptr; ++ap)
    if ((flags & static_cast<unsigned long>(ap->retval)) != 0) BIO_printf(bio_err, "   %s\n", ap->name);
  // The result is 0 on both paths, so callers can return this call directly as their own failure.
  return 0;
}

namespace {

// One accepted format: its code when |flag| is in |flags|, else the
// format message.
int Accept(const char *s, unsigned long flags, unsigned long flag, int code, int *result) {
  // *result is written only on success.
  if ((flags & flag) == 0) return opt_format_error(s, flags);
  *result = code;
  return 1;
}

}  // namespace

extern "C" int opt_format(const char *s, unsigned long flags, int *result) {
  // For most letters the first character alone decides, so "der", "D" and "dxyz" are all taken as
  // the same format. N and P compare the whole text, because several names share the P and N
  // accepts just "NSS" or "nss".
  switch (s[0]) {
    case '1': return Accept(s, flags, OPT_FMT_PKCS12, 6, result);
    case 'D': case 'd': return Accept(s, flags, OPT_FMT_PEMDER, 4, result);
    case 'E': case 'e': return Accept(s, flags, OPT_FMT_ENGINE, 8, result);
    case 'H': case 'h': return Accept(s, flags, OPT_FMT_HTTP, 13, result);
    case 'M': case 'm': return Accept(s, flags, OPT_FMT_MSBLOB, 11, result);
    case 'N': case 'n':
      if (strcmp(s, "NSS") != 0 && strcmp(s, "nss") != 0) return opt_format_error(s, flags);
      return Accept(s, flags, OPT_FMT_NSS, 14, result);
    case 'S': case 's': return Accept(s, flags, OPT_FMT_SMIME, 0x8007, result);
    case 'T': case 't': return Accept(s, flags, OPT_FMT_TEXT, 0x8001, result);
    case 'P': case 'p':
      // A bare "P" or "p" counts as PEM, not as PVK or P12.
      if (s[1] == '\0' || strcmp(s, "PEM") == 0 || strcmp(s, "pem") == 0)
        return Accept(s, flags, OPT_FMT_PEMDER, 0x8005, result);
      if (strcmp(s, "PVK") == 0 || strcmp(s, "pvk") == 0) return Accept(s, flags, OPT_FMT_PVK, 12, result);
      if (strcmp(s, "P12") == 0 || strcmp(s, "p12") == 0 || strcmp(s, "PKCS12") == 0 || strcmp(s, "pkcs12") == 0)
        return Accept(s, flags, OPT_FMT_PKCS12, 6, result);
      // An unknown P name, like an unknown first letter, returns 0 without a message, so any
      // report is left to the caller.
      return 0;
    default: return 0;
  }
}
