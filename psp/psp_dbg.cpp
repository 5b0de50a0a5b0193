// psp_dbg.cpp - the PSP layer's debug switch (PSP_DEBUG) and its debug
// line, on their own: the key-management module objects carry a copy.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "psp/psp_lock.h"

extern "C" {

int psp_sys_dbg_is_open(void) {
  const char *v = getenv("PSP_DEBUG");
  return v != nullptr && strncmp(v, "yes", 3) == 0;
}

// One write per line, so that lines of several threads do not mix.
void psp_dbg_line(const char *func, unsigned line, const char *fmt, ...) {
  const int saved = errno;
  char buf[1536];
  int n = snprintf(buf, sizeof buf, "DBG: %s:%u: ", func, line);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof buf) {
    va_list ap;
    va_start(ap, fmt);
    const int m = vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    if (m > 0) n += m;
  }
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  if (len == 0 || buf[len - 1] != '\n') {
    if (len == sizeof buf - 1) len--;
    buf[len++] = '\n';
  }
  ssize_t w = write(STDERR_FILENO, buf, len);
  (void)w;
  errno = saved;
}

}  // extern "C"
