/* qlx_daemon.h - the device-broker daemon qlxd.
 *
 * The daemon opens the co-processors once per host (VFIO container, groups
 * and devices, or the kernel ccp driver's nodes), keeps them for its life
 * and hands duplicates of the descriptors to library processes over
 * "/var/run/qlxd.sock" (see qlx_broker.h). Only peers running as root or
 * in the configured shm_group are served; the socket is mode 0660.
 *
 * All paths go through the platform seam (QLX_SIM_ROOT in simulation).
 * Opening VFIO nodes needs root (or the rights on /dev/vfio); the daemon's
 * log is "/var/log/qlx/daemon.log", its PID file "/var/run/qlxd.pid". */
#ifndef QLX_DAEMON_H
#define QLX_DAEMON_H

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_daemon_create: |n| < 1 starts the daemon (-1 when one runs or the
 * state cannot be read; otherwise as qlx_daemon_start); |n| >= 1 asks the
 * running daemon for |n| more VCCP groups: 0 created, -1 otherwise (also
 * when no daemon runs). */
QLX_EXPORT int qlx_daemon_create(int n);

/* qlx_daemon_is_running: 1 when a daemon holds the lock of
 * "/var/run/qlxd.pid", 0 when none does (a stale PID file is removed), -1
 * on error. */
QLX_EXPORT int qlx_daemon_is_running(void);

/* qlx_daemon_start turns the caller into the daemon: it forks once; the
 * calling process exits with status 0 (1 when the fork fails). In the
 * daemon it returns 0 after an orderly shutdown (SIGTERM or SIGINT); a
 * start-up failure ends the daemon process with status 1. */
QLX_EXPORT int qlx_daemon_start(void);

QLX_END_DECLS

#endif
