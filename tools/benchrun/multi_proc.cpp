// Process mode: forked workers, their start flags and the merge of their
// machine-readable lines.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/benchrun/multi.h"
#include "tools/benchrun/records.h"
#include "tools/speedlib/apps.h"
#include "tools/test_util/harness_log.h"

namespace {

// The next space-separated field of *s (NULL at the end of the line).
char *NextField(char **s) {
  if (*s == nullptr || **s == '\0') return nullptr;
  char *f = *s;
  char *sp = strchr(f, ' ');
  if (sp != nullptr) {
    *sp = '\0';
    *s = sp + 1;
  } else {
    *s = f + strlen(f);
  }
  return f;
}

// A number field; false when it is missing or not a number.
bool NumField(char **s, double *v) {
  char *f = NextField(s);
  if (f == nullptr) return false;
  char *end = nullptr;
  *v = strtod(f, &end);
  return end != f && *end == '\0';
}

bool IndexField(char **s, int limit, int *k) {
  char *f = NextField(s);
  if (f == nullptr) return false;
  char *end = nullptr;
  const long v = strtol(f, &end, 10);
  if (end == f || *end != '\0' || v < 0 || v >= limit) return false;
  *k = static_cast<int>(v);
  return true;
}

bool MergeBytes(char *p) {
  int k = 0;
  double add[SIZE_NUM] = {};
  if (!IndexField(&p, ALGOR_NUM, &k) || NextField(&p) == nullptr) return false;
  for (unsigned j = 0; j < size_num; ++j) {
    char *unit = nullptr;
    if (!NumField(&p, &add[j]) || (unit = NextField(&p)) == nullptr || strcmp(unit, "B/s") != 0) return false;
  }
  for (unsigned j = 0; j < size_num; ++j) results[k][j] += add[j];
  return true;
}

bool MergeTimes(char *p, double (*table)[2]) {
  int k = 0;
  double a = 0, b = 0;
  if (!IndexField(&p, SM2_NUM, &k) || NextField(&p) == nullptr || !NumField(&p, &a) || !NumField(&p, &b)) return false;
  table[k][0] += a;
  table[k][1] += b;
  return true;
}

bool MergeEcc(char *p) {
  double a = 0, b = 0;
  if (!NumField(&p, &a) || !NumField(&p, &b)) return false;
  ecc_sign_results[0] += a;
  ecc_sign_results[1] += b;
  return true;
}

// A worker that ends (exit) before a start barrier marks its flag, so that
// the others do not wait for it; its parent then finds no result from it.
void MarkStartedAtExit() {
  if (process_state != nullptr && process_seq >= 0 && process_seq < MAX_PROCESS_NUM)
    __atomic_store_n(&process_state[process_seq], 1, __ATOMIC_RELAXED);
}

pid_t *g_children = nullptr;
int g_nchildren = 0;

// Ends this run's workers (never the process group) and the parent.
[[noreturn]] void EndWorkersAndExit() {
  for (int i = 0; i < g_nchildren; ++i) kill(g_children[i], SIGTERM);
  for (int i = 0; i < g_nchildren; ++i) (void)waitpid(g_children[i], nullptr, 0);
  exit(1);
}

}  // namespace

int merge_worker_line(char *line, int n) {
  if (line[0] != '+' && line[0] != 'C') {
    HARNESS_LOG(HARNESS_LOG_ERR, "Don't understand line '%s' from child %d\n", line, n);
    return 0;
  }
  HARNESS_LOG(HARNESS_LOG_INFO, "Got: %s from subprocess %d\n", line, n);
  char copy[1024];
  snprintf(copy, sizeof copy, "%s", line);
  bool ok = true;
  int result = 1;
  if (strncmp(line, "+bytes ", 7) == 0) ok = MergeBytes(line + 7);
  else if (strncmp(line, "+times0 ", 8) == 0) ok = MergeTimes(line + 8, sm2sign_results);
  else if (strncmp(line, "+times1 ", 8) == 0) ok = MergeTimes(line + 8, sm2enc_results);
  else if (strncmp(line, "+times2 ", 8) == 0) ok = MergeEcc(line + 8);
  else if (strncmp(line, "+le", 3) == 0 || strncmp(line, "CCP bind ", 9) == 0) result = 0;
  else {
    HARNESS_LOG(HARNESS_LOG_ERR, "Unknown type '%s' from child %d\n", copy, n);
    result = 0;
  }
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "Don't understand line '%s' from child %d\n", copy, n);
    return 0;
  }
  return result;
}

int check_pstate(int n, const int *flags) {
  if (n <= 0) return 1;
  if (n > MAX_PROCESS_NUM) {
    HARNESS_LOG(HARNESS_LOG_INFO, "current multi num %d is too large then max %d\n", n, MAX_PROCESS_NUM);
    n = MAX_PROCESS_NUM;
  }
  for (int i = 0; i < n; ++i)
    if (__atomic_load_n(&flags[i], __ATOMIC_RELAXED) == 0) return 0;
  return 1;
}

void process_start_barrier(void) {
  if (process_state == nullptr || process_seq < 0 || process_seq >= MAX_PROCESS_NUM) return;
  __atomic_store_n(&process_state[process_seq], 1, __ATOMIC_RELAXED);
  while (check_pstate(multi, process_state) == 0) usleep(100000);
}

int do_multi(int n, int nsizes) {
  (void)nsizes;
  int *fds = static_cast<int *>(app_malloc(sizeof(int) * static_cast<size_t>(n), "fd buffer for do_multi"));
  g_children = static_cast<pid_t *>(app_malloc(sizeof(pid_t) * static_cast<size_t>(n), "fd buffer for do_multi"));
  g_nchildren = 0;
  for (int i = 0; i < n; ++i) {
    int fd[2];
    if (pipe(fd) == -1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "pipe failure\n");
      EndWorkersAndExit();
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == -1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "fork failed\n");
      EndWorkersAndExit();
    }
    if (pid == 0) {
      process_seq = i;
      close(fd[0]);
      close(1);
      if (dup(fd[1]) == -1) {
        HARNESS_LOG(HARNESS_LOG_ERR, "dup failed\n");
        exit(1);
      }
      close(fd[1]);
      for (int j = 0; j < i; ++j) close(fds[j]);  // the earlier workers' pipes are the parent's
      mr = 1;
      usertime = 0;
      atexit(MarkStartedAtExit);
      OPENSSL_free(fds);
      OPENSSL_free(g_children);
      g_children = nullptr;
      g_nchildren = 0;
      return 0;
    }
    close(fd[1]);
    fds[i] = fd[0];
    g_children[g_nchildren++] = pid;
    HARNESS_LOG(HARNESS_LOG_INFO, "Forked child %d\n", i);
  }
  for (int i = 0; i < n; ++i) {
    FILE *f = fdopen(fds[i], "r");
    char buf[1024];
    bool printed = false;
    while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) {
      char *nl = strchr(buf, '\n');
      if (nl != nullptr) *nl = '\0';
      if (merge_worker_line(buf, i) == 1) printed = true;
    }
    if (f != nullptr) fclose(f);
    else close(fds[i]);
    if (!printed) {
      HARNESS_LOG(HARNESS_LOG_ERR, "child %d(start at 0) didn't print result !\n", i);
      EndWorkersAndExit();
    }
  }
  // Every pipe reached its end: collect the workers.
  for (int i = 0; i < g_nchildren; ++i) (void)waitpid(g_children[i], nullptr, 0);
  OPENSSL_free(fds);
  OPENSSL_free(g_children);
  g_children = nullptr;
  g_nchildren = 0;
  return 1;
}
