/* apps.h - the benchmark program's streams and small services.
 *
 * bio_in, bio_out and bio_err are made by the program's main (dup_bio_*);
 * the option parser, app_malloc and setup_engine write their messages to
 * bio_err. They live until the process ends. */
#ifndef QLX_TOOLS_SPEEDLIB_APPS_H
#define QLX_TOOLS_SPEEDLIB_APPS_H

#include <stddef.h>

#include <openssl/bio.h>
#include <openssl/engine.h>

#ifdef __cplusplus
extern "C" {
#endif

extern BIO *bio_in;
extern BIO *bio_out;
extern BIO *bio_err;

/* Format code bit of the text form; main passes 0x8001. */
#define B_FORMAT_TEXT 0x8000
#define FORMAT_TEXT (1 | B_FORMAT_TEXT)

/* The prefix filter's control command: set the prefix (a copied string). */
#define PREFIX_CTRL_SET_PREFIX (1 << 15)

/* dup_bio_*: BIO_new_fp on stdin/stdout/stderr that leaves the file open,
 * in text mode when |format| has B_FORMAT_TEXT. In text mode, and when
 * HARNESS_OSSL_PREFIX is set, bio_out's lines get that prefix (a filter
 * pushed on top). NULL on a failure. */
BIO *dup_bio_in(int format);
BIO *dup_bio_out(int format);
BIO *dup_bio_err(int format);

/* apps_bf_prefix: the prefix filter's method, made on first use and kept
 * for the process; NULL when it cannot be made (tried again next call). */
const BIO_METHOD *apps_bf_prefix(void);

/* app_malloc: |sz| bytes, never NULL: on failure prints "Could not
 * allocate" with |what| and the error queue to bio_err and exits with 1. */
void *app_malloc(size_t sz, const char *what);

/* app_tminterval: stop 0 starts the process stopwatch and returns 0;
 * stop 1 returns the seconds since the start: user CPU time of the process
 * when |usertime| is set, else wall-clock time. One start per process. */
double app_tminterval(int stop, int usertime);

/* app_isdir: 1 for a directory, 0 for anything else, -1 when stat fails. */
int app_isdir(const char *name);

/* setup_engine: NULL for a NULL id and for "auto" (which registers every
 * built-in engine); else the engine by id, or the shared object |id|
 * loaded through OpenSSL's dynamic engine, set as the default for every
 * method. NULL after a message to bio_err. The caller frees the handle
 * (release_engine). */
ENGINE *setup_engine(const char *id, int debug);
void release_engine(ENGINE *e);

/* errstr_main: an error-number command over its own option table: returns
 * the number of remaining arguments that do not read as a hexadecimal
 * number (0 after -help; 1 after an option error). */
int errstr_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
