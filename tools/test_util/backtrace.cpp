// The crash report: signal line, memory map, call stack, then _exit.
//
// Everything the handler touches is prepared at installation: the private
// descriptor, the signal texts, and the unwinder that backtrace() loads on
// its first call (which allocates). The handler itself uses only write,
// open, read, close, getpid, backtrace on a primed unwinder,
// backtrace_symbols_fd and _exit, so a crash inside malloc or stdio (their
// locks held) still gets its report.
#include "tools/test_util/backtrace.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

struct WatchedSignal {
  int number;
  const char *register_failed;  // the line when its installation fails
};

constexpr WatchedSignal kSignals[] = {
    {SIGABRT, "Register SIGABRT failed!\n"}, {SIGSEGV, "Register SIGSEGV failed!\n"},
    {SIGTERM, "Register SIGTERM failed!\n"}, {SIGFPE, "Register SIGFPE failed!\n"},
    {SIGILL, "Register SIGILL failed!\n"},
};
constexpr int kWatched = sizeof kSignals / sizeof kSignals[0];
constexpr int kFrames = 256;

int err_fd = -1;
struct sigaction old_action[kWatched];
bool old_saved[kWatched];
char signal_text[kWatched][64];  // strsignal() of each, taken at installation
char map_name_buf[256];
char string_buf[256];
void *bt_frame[kFrames];

// The handler's descriptor: the private duplicate, or standard error when
// the handler runs without installation.
int ReportFd() { return err_fd >= 0 ? err_fd : STDERR_FILENO; }

void WriteAll(const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(ReportFd(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteText(const char *s) { WriteAll(s, strlen(s)); }

// Appends the decimal form of |v| at |out|; returns the end.
char *AppendDecimal(char *out, long v) {
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char *AppendText(char *out, char *end, const char *s) {
  while (*s != '\0' && out < end) *out++ = *s++;
  return out;
}

const char *SignalText(int sig) {
  for (int i = 0; i < kWatched; ++i) {
    if (kSignals[i].number == sig) return signal_text[i];
  }
  return "Unknown signal";
}

[[noreturn]] void DumpFailed(int sig) {
  WriteText("Dump backtrace failed!\n");
  _exit(sig);
}

}  // namespace

extern "C" void backtrace_exception_handle(int sig) {
  char line[160];
  char *end = line + sizeof line - 1;
  char *p = AppendText(line, end, "\nTest is stopped by signal ");
  p = AppendDecimal(p, sig);
  p = AppendText(p, end, ": ");
  p = AppendText(p, end, SignalText(sig));
  *p++ = '\n';
  WriteAll(line, static_cast<size_t>(p - line));

  p = AppendText(map_name_buf, map_name_buf + 32, "/proc/");
  p = AppendDecimal(p, getpid());
  p = AppendText(p, map_name_buf + sizeof map_name_buf - 1, "/maps");
  *p = '\0';
  const int fd = open(map_name_buf, O_RDONLY | O_CLOEXEC);
  if (fd < 0) DumpFailed(sig);
  WriteText("\nProgram memory mapping:\n=======================\n");
  for (;;) {
    const ssize_t n = read(fd, string_buf, sizeof string_buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      DumpFailed(sig);
    }
    WriteAll(string_buf, static_cast<size_t>(n));
  }
  close(fd);
  WriteText("\n\nTest backtrace:\n================\n");
  const int frames = backtrace(bt_frame, kFrames);
  backtrace_symbols_fd(bt_frame, frames, ReportFd());
  WriteText("\n");
  _exit(sig);
}

extern "C" int backtrace_init(void) {
  err_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (err_fd < 0) {
    fputs("Duplicate stderr fd failed!\n", stderr);
    return 1;
  }
  for (int i = 0; i < kWatched; ++i) {
    const char *text = strsignal(kSignals[i].number);
    snprintf(signal_text[i], sizeof signal_text[i], "%s", text != nullptr ? text : "Unknown signal");
  }
  // The first backtrace() loads the unwinder (an allocation): do it now.
  (void)backtrace(bt_frame, 1);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = backtrace_exception_handle;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (const WatchedSignal &s : kSignals) sigaddset(&sa.sa_mask, s.number);
  for (int i = 0; i < kWatched; ++i) {
    if (sigaction(kSignals[i].number, &sa, &old_action[i]) != 0) {
      WriteText(kSignals[i].register_failed);
      return 1;
    }
    old_saved[i] = true;
  }
  return 0;
}

extern "C" void backtrace_deinit(void) {
  for (int i = 0; i < kWatched; ++i) {
    if (!old_saved[i]) continue;
    sigaction(kSignals[i].number, &old_action[i], nullptr);
    old_saved[i] = false;
  }
  if (err_fd >= 0) close(err_fd);
  err_fd = -1;
}
