// log.h - the server's own log: lines on standard error, which the
// daemonised server points at <root>/var/log/qlxsim.log.
#ifndef QLX_SIM_SERVER_LOG_H
#define QLX_SIM_SERVER_LOG_H

#include <cstdio>

#define SIM_LOG(...)                          \
  do {                                        \
    std::fprintf(stderr, "qlxsim: " __VA_ARGS__); \
    std::fputc('\n', stderr);                 \
    std::fflush(stderr);                      \
  } while (0)

#endif
