/* backtrace.h - the crash report of the verification programs.
 *
 * While installed, SIGABRT, SIGSEGV, SIGTERM, SIGFPE and SIGILL end the
 * process through backtrace_exception_handle, which writes to a private
 * duplicate of standard error (independent of the harness's BIO streams):
 *
 *   "\nTest is stopped by signal %d: %s\n"   (number, the C library's text)
 *   "\nProgram memory mapping:\n=======================\n"
 *   the bytes of /proc/<pid>/maps unchanged, then "\n"
 *   "\nTest backtrace:\n================\n"
 *   one symbolic line per return address (at most 256), then "\n"
 *
 * and ends the process with _exit(signal number). When the memory map cannot
 * be opened or read the report stops with "Dump backtrace failed!\n" (status
 * still the signal number). The handler is async-signal-safe: it allocates
 * nothing, takes no lock and uses no stdio; everything it needs (the signal
 * texts, the unwinder) is prepared by backtrace_init. Each disposition is
 * reset to the default on entry (SA_RESETHAND), so a fault inside the
 * report ends the process in the ordinary way instead of recursing. */
#ifndef QLX_TOOLS_TEST_UTIL_BACKTRACE_H
#define QLX_TOOLS_TEST_UTIL_BACKTRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* backtrace_init: duplicates standard error and installs the handler for the
 * five signals in the order above, saving their dispositions. 0 on success;
 * 1 on any failure, with one line on standard error ("Duplicate stderr fd
 * failed!", "Register SIGxxx failed!"); signals installed before a failed one
 * keep the handler. Not thread-safe: call it before starting threads. */
int backtrace_init(void);

/* backtrace_exception_handle: writes the report for signal |sig| and ends the
 * process with status |sig|. Does not return. */
void backtrace_exception_handle(int sig) __attribute__((noreturn));

/* backtrace_deinit: puts back the dispositions saved by backtrace_init and
 * closes the private descriptor. */
void backtrace_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
