// errstr_main: the error-number command carried by the benchmark program.
#include <stdio.h>

#include "tools/speedlib/apps.h"
#include "tools/speedlib/opt.h"

namespace {

// Counts the command-line arguments that do not start with a hexadecimal number and returns that
// count. errstr_main hands its table to the option parser first; any option ends the command, and
// only then are the remaining arguments read.
enum { kOptErr = -1, kOptEof = 0, kOptHelp = 1 };

const OPTIONS errstr_options[] = {{OPT_HELP_STR, 1, '-', "Usage: %s [options] errnum...\n"},
                                  {OPT_HELP_STR, 1, '-', "  errnum  Error number\n"},
                                  {"help", kOptHelp, '-', "Display this summary"},
                                  {nullptr, 0, 0, nullptr}};

}  // namespace

extern "C" int errstr_main(int argc, char **argv) {
  const char *prog = opt_init(argc, argv, errstr_options);
  for (int o = opt_next(); o != kOptEof; o = opt_next()) {
    if (o == kOptHelp) {
      opt_help(errstr_options);
      return 0;
    }
    BIO_printf(bio_err, "%s: Use -help for summary.\n", prog);
    return 1;
  }
  int bad = 0;
  for (char **rest = opt_rest(); *rest != nullptr; ++rest) {
    unsigned long l = 0;
    // sscanf gives 0 when no digits match, as for "zz"; "12zz" reads as 0x12 and is not counted.
    if (sscanf(*rest, "%lx", &l) == 0) ++bad;
  }
  return bad;
}
