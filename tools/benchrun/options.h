/* options.h - benchrun's command-line options: the ids opt_next returns
 * and the option table (its first two rows are the usage and header lines
 * of -help). */
#ifndef QLX_TOOLS_BENCHRUN_OPTIONS_H
#define QLX_TOOLS_BENCHRUN_OPTIONS_H

#include "tools/speedlib/opt.h"

typedef enum OPTION_choice {
  OPT_ERR = -1,
  OPT_EOF = 0,
  OPT_HELP = 1,
  OPT_ELAPSED = 2,
  OPT_EVP = 3,
  OPT_DECRYPT = 4,
  OPT_ENGINE = 5,
  OPT_MULTI_THREAD = 6,
  OPT_MULTI = 7,
  OPT_MR = 8,
  OPT_MISALIGN = 9,
  OPT_ASYNCJOBS = 10,
  OPT_ACTIVE_POLL = 11,
  OPT_SECONDS = 12,
  OPT_BYTES = 13,
  OPT_CMD = 14,
  OPT_IPSEC = 15,
  OPT_RAND = 16,
  OPT_SM3HMAC = 17,
  OPT_DISPERSE = 18,
} OPTION_CHOICE;

extern const OPTIONS speed_options[];

#endif
