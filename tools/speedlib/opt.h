/* opt.h - the benchmark's table-driven option parser.
 *
 * A program hands opt_init a table of OPTIONS rows (ended by a row whose
 * name is NULL), then pulls options with opt_next until it returns 0 (end
 * of options) or -1 (an error, already reported). Every message goes to
 * bio_err (apps.h) and starts with the program name. One parser per
 * process; not thread-safe. */
#ifndef QLX_TOOLS_SPEEDLIB_OPT_H
#define QLX_TOOLS_SPEEDLIB_OPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One option row. name is the option without its dash ("" marks the
 * catch-all row; OPT_HELP_STR a usage line printed as a format with the
 * program name; OPT_MORE_STR a continuation of the previous help), retval
 * the id opt_next returns (at least 1), valtype the value-type letter
 * (0 or '-', 's', '/', '<', '>', 'p', 'n', 'l', 'u', 'M', 'U', 'F', 'E',
 * 'c', 'f'), helpstr the help text (NULL: "(No additional info)"). */
typedef struct options_st {
  const char *name;
  int retval;
  int valtype;
  const char *helpstr;
} OPTIONS;

typedef struct string_int_pair_st {
  const char *name;
  int retval;
} OPT_PAIR;

/* The two marker names: compared by address, never by content. */
extern const char OPT_HELP_STR[];
extern const char OPT_MORE_STR[];

/* Names of the file-format flags, ended by a NULL name. */
extern const OPT_PAIR formats[];

#define OPT_FMT_PEMDER (1L << 1)
#define OPT_FMT_PKCS12 (1L << 2)
#define OPT_FMT_SMIME (1L << 3)
#define OPT_FMT_ENGINE (1L << 4)
#define OPT_FMT_MSBLOB (1L << 5)
#define OPT_FMT_NSS (1L << 7)
#define OPT_FMT_TEXT (1L << 8)
#define OPT_FMT_HTTP (1L << 9)
#define OPT_FMT_PVK (1L << 10)
#define OPT_FMT_ANY 1982L

/* opt_progname: the part of argv0 after its last '/' (a '/' in the first
 * position stays), at most 39 characters, kept in the parser; returns it. */
char *opt_progname(const char *argv0);
char *opt_getprog(void);
/* opt_init: stores argv and the table, sets the program name and checks
 * the table: a bad row is a fatal assertion (a programming error). */
char *opt_init(int argc, char **argv, const OPTIONS *o);
/* opt_next: the next option's id, 0 at the end of the options, -1 after
 * an error it reported. */
int opt_next(void);
/* opt_arg: the value of the last option (NULL when it takes none). */
char *opt_arg(void);
char **opt_rest(void);
int opt_num_rest(void);

/* Number functions: 1 and the value, or 0 after a message. Base 0
 * (decimal, 0x hexadecimal, 0 octal); the whole non-empty text must be
 * used; errno is restored to its value before the call. */
int opt_int(const char *value, int *result);
int opt_long(const char *value, long *result);
int opt_ulong(const char *value, unsigned long *result);
int opt_imax(const char *value, intmax_t *result);
int opt_umax(const char *value, uintmax_t *result);

/* opt_format: 1 and the format code, or 0 (with a message when the first
 * letter is known but its flag is missing from flags). */
int opt_format(const char *s, unsigned long flags, int *result);
int opt_format_error(const char *s, unsigned long flags);

/* opt_help: prints the option summary of the table to bio_err. */
void opt_help(const OPTIONS *list);

#ifdef __cplusplus
}
#endif

#endif
