// Shell: runs a command line with /bin/sh, standard error joined to
// standard output; the exit status (-1 when the shell did not exit
// normally or could not start) and everything it printed.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace qlx::test {

struct ShellOutput {
  int status = -1;
  std::string text;
};

inline ShellOutput Shell(const std::string &cmd) {
  ShellOutput o;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  const int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

}  // namespace qlx::test
