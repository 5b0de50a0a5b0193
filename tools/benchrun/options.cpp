// benchrun's option table.
#include "tools/benchrun/options.h"

// Maps each option's spelling to its OPT_ id, the kind of value it takes and its help text.
// Switches carry '-', names 's' and numbers 'p'. Rows are tied to ids by the second field, not by
// position: "elapsed" is the ninth row but has id 2. The header declares the array without a size,
// so the row with the null name must stay last to mark the end.
const OPTIONS speed_options[] = {
    {OPT_HELP_STR, OPT_HELP, '-', "Usage: %s [options] ciphers...\n"},
    {OPT_HELP_STR, OPT_HELP, '-', "Valid options are:\n"},
    {"help", OPT_HELP, '-', "Display this summary"},
    {"evp", OPT_EVP, 's', "Use EVP-named cipher or digest"},
    {"decrypt", OPT_DECRYPT, '-', "Time decryption instead of encryption (only EVP)"},
    {"mr", OPT_MR, '-', "Produce machine readable output"},
    {"multi", OPT_MULTI, 'p', "Run benchmarks in parallel"},
    {"engine", OPT_ENGINE, 's', "Use engine, possibly a hardware device"},
    {"elapsed", OPT_ELAPSED, '-', "Use wall-clock time instead of CPU user time as divisor"},
    {"seconds", OPT_SECONDS, 'p', "Run benchmarks for specified amount of seconds"},
    {"bytes", OPT_BYTES, 'p', "Run [non-PKI] benchmarks on custom-sized buffer"},
    {"misalign", OPT_MISALIGN, 'p', "Use specified offset to mis-align buffers"},
    {"cmd", OPT_CMD, 's', "set the accelerated mode of qlx, e.g. auto, sw_avx, ccp"},
    {"async_jobs", OPT_ASYNCJOBS, 'p', "Enable async mode and start specified number of jobs"},
    {"async_active_poll", OPT_ACTIVE_POLL, '-', "Enable async proactive poll mode"},
    {"multi-thread", OPT_MULTI_THREAD, '-', "Use muiti-thread instead of multi-process"},
    {"ipsec", OPT_IPSEC, '-', "IPSec simulate test"},
    {"rand", OPT_RAND, '-', "test rand bytes performance"},
    {"sm3-hmac", OPT_SM3HMAC, '-', "custom sm3-hmac test"},
    {"disperse", OPT_DISPERSE, '-', "disperse multi thread on different numas"},
    {nullptr, 0, 0, nullptr}};
