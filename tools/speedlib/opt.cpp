// The option parser: program name, table check, option scan, help.
#include "tools/speedlib/opt.h"

#include <string.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include "tools/speedlib/apps.h"

extern "C" {
// Parses a command line against a table of options and prints help from the same table. opt_init
// stores argv and the table in the one global Parser and checks the table; the caller then repeats
// opt_next until it returns 0, reading a value with opt_arg after each option and the other
// arguments with opt_rest at the end. As the state is shared, a new opt_init discards the previous
// parse.
const char OPT_HELP_STR[] = "--";
const char OPT_MORE_STR[] = "---";
const OPT_PAIR formats[] = {{"PEM/DER", OPT_FMT_PEMDER}, {"pkcs12", OPT_FMT_PKCS12}, {"smime", OPT_FMT_SMIME},
                            {"engine", OPT_FMT_ENGINE},  {"msblob", OPT_FMT_MSBLOB}, {"nss", OPT_FMT_NSS},
                            {"text", OPT_FMT_TEXT},      {"http", OPT_FMT_HTTP},     {"pvk", OPT_FMT_PVK},
                            {nullptr, 0}};
}

namespace {

constexpr int kMaxHelpWidth = 30;

// arg and the argument list point into the caller's argv, which therefore has to outlive the
// parse.
struct Parser {
  char prog[40] = {};
  char **argv = nullptr;
  int index = 1;
  const OPTIONS *opts = nullptr;
  const OPTIONS *unknown = nullptr;
  char *arg = nullptr;
};
Parser g;

// Compares addresses, not text: a table must use these two constants themselves. A separate "--"
// literal would count as an option and trip the leading-dash assertion in CheckTable.
bool IsMarker(const char *name) { return name == OPT_HELP_STR || name == OPT_MORE_STR; }
bool NoValue(int t) { return t == 0 || t == '-'; }

// The parameter word of a value type in the help summary.
const char *ParamWord(int t) {
  switch (t) {
    case 's': return "val";
    case '/': return "dir";
    case '<': return "infile";
    case '>': return "outfile";
    case 'p': return "+int";
    case 'n': return "int";
    case 'l': return "long";
    case 'u': return "ulong";
    case 'M': return "intmax";
    case 'U': return "uintmax";
    case 'F': return "PEM|DER";
    case 'E': return "PEM|DER|ENGINE";
    case 'c': return "parm";
    case 'f': return "format";
    default: return "";
  }
}

unsigned long FormatFlags(int t) {
  switch (t) {
    case 'F': return OPT_FMT_PEMDER;
    case 'E': return OPT_FMT_PEMDER | OPT_FMT_ENGINE;
    case 'c': return OPT_FMT_PEMDER | OPT_FMT_SMIME;
    default: return OPT_FMT_ANY;
  }
}

// Asserts the rules opt_next depends on. Names carry no dash because opt_next strips it, and
// return values are positive because 0 means the end and -1 an error. g.unknown must be null on
// entry, which opt_init sees to.
void CheckTable(const OPTIONS *o) {
  const OPTIONS *&unknown = g.unknown;
  for (; o->name != nullptr; ++o) {
    if (IsMarker(o->name)) continue;
    OPENSSL_assert(o->name[0] != '-');
    OPENSSL_assert(o->retval > 0);
    switch (o->valtype) {
      case 0: case '-': case '/': case '<': case '>': case 'E': case 'F': case 'M': case 'U':
      case 'f': case 'l': case 'n': case 'p': case 's': case 'u': case 'c': break;
      default: OPENSSL_assert(0);
    }
    bool duplicated = false;
    // Looking only forward is enough, since each pair is met once, from its earlier entry.
    for (const OPTIONS *next = o + 1; next->name != nullptr; ++next)
      if (!IsMarker(next->name) && strcmp(o->name, next->name) == 0) duplicated = true;
    OPENSSL_assert(!duplicated);
    // An empty name is the catch-all for unknown options. It may not take a value, because
    // opt_next returns its code without fetching one.
    if (o->name[0] == '\0') {
      OPENSSL_assert(unknown == NULL);
      unknown = o;
      OPENSSL_assert(unknown->valtype == 0 || unknown->valtype == '-');
    }
  }
}

// Checks the value of option |o| by its type; 1 when it passes (a failure
// has printed its messages).
int CheckValue(const OPTIONS *o, const char *name) {
  const char *prog = opt_getprog();
  switch (o->valtype) {
    case 's': case '<': case '>': return 1;
    case '/':
      if (app_isdir(g.arg) > 0) return 1;
      BIO_printf(bio_err, "%s: Not a directory: %s\n", prog, g.arg);
      return 0;
    case 'p': case 'n': {
      int i = 0;
      // Type 'p' also refuses 0 and negative numbers, while 'n' takes whatever opt_int accepts.
      if (opt_int(g.arg, &i) != 0 && !(o->valtype == 'p' && i <= 0)) return 1;
      BIO_printf(bio_err, "%s: Non-positive number \"%s\" for -%s\n", prog, g.arg, name);
      return 0;
    }
    case 'M': case 'U': case 'l': case 'u': {
      intmax_t im = 0;
      uintmax_t um = 0;
      long l = 0;
      unsigned long ul = 0;
      const int ok = o->valtype == 'M'   ? opt_imax(g.arg, &im)
                     : o->valtype == 'U' ? opt_umax(g.arg, &um)
                     : o->valtype == 'l' ? opt_long(g.arg, &l)
                                         : opt_ulong(g.arg, &ul);
      if (ok != 0) return 1;
      BIO_printf(bio_err, "%s: Invalid number \"%s\" for -%s\n", prog, g.arg, name);
      return 0;
    }
    // Only the format types 'f', 'F', 'E' and 'c' get here: CheckTable rejects unlisted types, and
    // opt_next handles options without a value itself.
    default: {
      int fmt = 0;
      if (opt_format(g.arg, FormatFlags(o->valtype), &fmt) != 0) return 1;
      BIO_printf(bio_err, "%s: Invalid format \"%s\" for -%s\n", prog, g.arg, name);
      return 0;
    }
  }
}

}  // namespace

extern "C" char *opt_progname(const char *argv0) {
  const char *p = strrchr(argv0, '/');
  // "/usr/bin/speed" gives "speed", but "/speed" is kept whole because its only slash is the first
  // character.
  p = (p != nullptr && p != argv0) ? p + 1 : argv0;
  strncpy(g.prog, p, sizeof g.prog - 1);
  g.prog[sizeof g.prog - 1] = '\0';
  return g.prog;
}

extern "C" char *opt_getprog(void) { return g.prog; }

extern "C" char *opt_init(int argc, char **argv, const OPTIONS *o) {
  (void)argc;
  g.argv = argv;
  g.index = 1;
  g.opts = o;
  g.unknown = nullptr;
  g.arg = nullptr;
  opt_progname(argv[0]);
  CheckTable(o);
  return g.prog;
}

extern "C" int opt_next(void) {
  g.arg = nullptr;
  char *p = g.argv[g.index];
  // Stops without moving the index, so opt_rest begins with this argument. A "--" is stepped over
  // first, so there opt_rest begins after it.
  if (p == nullptr || p[0] != '-') return 0;
  ++g.index;
  if (strcmp(p, "--") == 0) return 0;
  // The name is the argument from here on: a private copy, so that the
  // split at '=' leaves argv as it was.
  static char name[256];
  ++p;
  if (*p == '-') ++p;
  strncpy(name, p, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  char *eq = strchr(name, '=');
  if (eq != nullptr) {
    *eq = '\0';
    // Offsets in name and p agree, so the value is found in argv itself: for "-evp=sm4" the '=' is
    // at 3 and p + 4 is "sm4". It thus survives the next call, which overwrites name.
    g.arg = p + (eq - name) + 1;
  }
  for (const OPTIONS *o = g.opts; o->name != nullptr; ++o) {
    if (IsMarker(o->name) || strcmp(name, o->name) != 0) continue;
    if (NoValue(o->valtype)) {
      if (g.arg == nullptr) return o->retval;
      BIO_printf(bio_err, "%s: Option -%s does not take a value\n", opt_getprog(), name);
      return -1;
    }
    if (g.arg == nullptr) {
      if (g.argv[g.index] == nullptr) {
        BIO_printf(bio_err, "%s: Option -%s needs a value\n", opt_getprog(), name);
        return -1;
      }
      // Takes the next argument whatever it looks like, so "-n -5" yields "-5", and moves the
      // index past it.
      g.arg = g.argv[g.index++];
    }
    return CheckValue(o, name) != 0 ? o->retval : -1;
  }
  if (g.unknown != nullptr) return g.unknown->retval;
  BIO_printf(bio_err, "%s: Option unknown option -%s\n", opt_getprog(), name);
  return -1;
}

extern "C" char *opt_arg(void) { return g.arg; }
extern "C" char **opt_rest(void) { return &g.argv[g.index]; }

extern "C" int opt_num_rest(void) {
  int i = 0;
  for (char **pp = opt_rest(); *pp != nullptr; ++pp) ++i;
  return i;
}

// Works in two passes: the first finds the width of the option column, the second prints each row
// padded to it.
extern "C" void opt_help(const OPTIONS *list) {
  char start[80 + 1];
  int width = 5;
  for (const OPTIONS *o = list; o->name != nullptr; ++o) {
    if (o->name == OPT_MORE_STR) continue;
    // The 2 stands for the leading space and dash; a value word adds a space and its length. So
    // "help" needs 6, and "max" of type 'p' needs 2 + 3 + 1 + 4 = 10.
    int i = 2 + static_cast<int>(strlen(o->name));
    if (!NoValue(o->valtype)) i += 1 + static_cast<int>(strlen(ParamWord(o->valtype)));
    OPENSSL_assert(i < (int)sizeof(start));
    if (i < kMaxHelpWidth && i > width) width = i;
  }
  if (list[0].name != OPT_HELP_STR) BIO_printf(bio_err, "Usage: %s [options]\nValid options are:\n", opt_getprog());
  for (const OPTIONS *o = list; o->name != nullptr; ++o) {
    const char *help = o->helpstr != nullptr ? o->helpstr : "(No additional info)";
    if (o->name == OPT_HELP_STR) {
      // The help text is itself the format here, with the program name for its %s, so a literal
      // percent sign has to be doubled.
      BIO_printf(bio_err, help, opt_getprog());
      continue;
    }
    memset(start, ' ', sizeof start - 1);
    start[sizeof start - 1] = '\0';
    if (o->name == OPT_MORE_STR) {
      start[width] = '\0';
      BIO_printf(bio_err, "%s  %s\n", start, help);
      continue;
    }
    char *p = start;
    *p++ = ' ';
    *p++ = '-';
    if (o->name[0] != '\0') {
      const size_t n = strlen(o->name);
      memcpy(p, o->name, n);
      p += n;
    } else {
      *p++ = '*';
    }
    if (!NoValue(o->valtype)) {
      *p++ = ' ';
      const char *w = ParamWord(o->valtype);
      memcpy(p, w, strlen(w));
      p += strlen(w);
    }
    *p++ = ' ';
    // A long option gets a line of its own; the buffer is then blanked so that its help text
    // starts in the common column on the next line.
    if (p - start >= kMaxHelpWidth) {
      *p = '\0';
      BIO_printf(bio_err, "%s\n", start);
      memset(start, ' ', sizeof start - 1);
    }
    start[width] = '\0';
    BIO_printf(bio_err, "%s  %s\n", start, help);
  }
}
