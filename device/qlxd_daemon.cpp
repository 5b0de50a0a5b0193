// Life of the device-broker daemon: the start and creation entry points,
// the running test (PID-file lock), daemonisation, signals, the listening
// socket, the accept loop and the tear-down.
//
// The signal handler only sets words; the loop reports them (logging takes
// the syslog lock, which the interrupted code may hold). The three handled
// signals are blocked outside ppoll, so a signal can never slip in between
// the flag test and the wait.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/qlxd_internal.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "platform/path.h"
#include "qlx_broker.h"
#include "qlx_daemon.h"

// The three descriptors start at -1 because 0 is a valid descriptor: the clean-up tests for -1 to
// tell what was never opened. The mode stays 0 until qlx_daemon_start reads the driver mode.
qlxd_state g_qlxd = {0, 0, -1, {}, 0, -1, -1};

namespace {

// Set by the handler and taken by ReportSignals. Each word holds one pending report, so two
// SIGHUPs that arrive before a report give one log line.
int g_sig_term = 0, g_sig_int = 0, g_sig_hup = 0, g_sig_other = 0;

// SIGTERM and SIGINT also raise exit_flag, which ends AcceptLoop; SIGHUP is only reported and the
// daemon runs on. Relaxed stores suffice because the words publish no other data.
void signal_handler(int sig) {
  switch (sig) {
    case SIGTERM:
      __atomic_store_n(&g_sig_term, 1, __ATOMIC_RELAXED);
      __atomic_store_n(&g_qlxd.exit_flag, 1, __ATOMIC_RELAXED);
      break;
    case SIGINT:
      __atomic_store_n(&g_sig_int, 1, __ATOMIC_RELAXED);
      __atomic_store_n(&g_qlxd.exit_flag, 1, __ATOMIC_RELAXED);
      break;
    case SIGHUP:
      __atomic_store_n(&g_sig_hup, 1, __ATOMIC_RELAXED);
      break;
    default:
      __atomic_store_n(&g_sig_other, sig, __ATOMIC_RELAXED);
      break;
  }
}

// The exchange reads and clears a word in one step, so a signal is logged once and a later one
// sets the word anew.
void ReportSignals() {
  if (__atomic_exchange_n(&g_sig_term, 0, __ATOMIC_RELAXED)) QLX_LOG(QLX_LOG_INFO, "Received SIGTERM\n");
  if (__atomic_exchange_n(&g_sig_int, 0, __ATOMIC_RELAXED)) QLX_LOG(QLX_LOG_INFO, "Received SIGINT\n");
  if (__atomic_exchange_n(&g_sig_hup, 0, __ATOMIC_RELAXED)) QLX_LOG(QLX_LOG_INFO, "Received SIGHUP\n");
  if (int s = __atomic_exchange_n(&g_sig_other, 0, __ATOMIC_RELAXED)) QLX_LOG(QLX_LOG_INFO, "Received unknown signal %d\n", s);
}

bool ExitRequested() { return __atomic_load_n(&g_qlxd.exit_flag, __ATOMIC_RELAXED) != 0; }

// Best effort: a path that cannot be resolved is left alone and the result of unlink is ignored,
// so a file that is already gone is no error.
void RemovePath(const char *sys) {
  char r[4096];
  if (qlxd_resolve(sys, r, sizeof r) == 0) unlink(r);
}

// Returns only in the forked child. The parent exits with 0 as soon as the fork worked, so that
// status says nothing about whether the PID file, the devices or the socket came up afterwards.
void daemonize() {
  pid_t pid = fork();
  if (pid < 0) {
    QLX_LOG(QLX_LOG_ERR, "First fork failed\n");
    exit(1);
  }
  if (pid > 0) {
    QLX_LOG(QLX_LOG_INFO, "daemon PID: %d\n", static_cast<int>(pid));
    exit(0);
  }
  // Takes group write and all access for others from files created later: a requested 0644 becomes
  // 0640. The socket's mode is therefore set by an explicit chmod, which the mask does not touch.
  umask(027);
  // setsid fails for a process group leader; the forked child is none, so it gets a session
  // without a controlling terminal. From here failures use _exit, so that stdio buffers copied by
  // the fork are not flushed a second time.
  if (setsid() < 0) {
    QLX_LOG(QLX_LOG_ERR, "setsid failed\n");
    _exit(1);
  }
  // A working directory elsewhere would keep that file system from being unmounted while the
  // daemon runs.
  if (chdir("/") != 0) {
    QLX_LOG(QLX_LOG_ERR, "chdir to root failed\n");
    _exit(1);
  }
  char log[4096];
  // Mode "w" empties the log at each start. A log that cannot be resolved or opened is reported
  // and the start goes on.
  bool have = qlxd_resolve(QLXD_LOG_PATH, log, sizeof log) == 0;
  if (!have || freopen(log, "w", stdout) == nullptr) QLX_LOG(QLX_LOG_ERR, "Failed to redirect stdout\n");
  if (!have || freopen(log, "a", stderr) == nullptr) QLX_LOG(QLX_LOG_ERR, "Failed to redirect stderr\n");
  QLX_LOG(QLX_LOG_DEBUG, "Daemonization complete\n");
}

// True when the system path still names the file open at |fd| (a running
// test elsewhere may have removed a PID file it found unlocked).
bool StillLinked(int fd) {
  char r[4096];
  struct stat a, b;
  // Inode numbers are unique only within one file system, so the device is compared too. A path
  // that is gone makes stat fail, which counts as not linked and leads create_pid_file to try
  // again.
  return qlxd_resolve(QLXD_PID_PATH, r, sizeof r) == 0 && fstat(fd, &a) == 0 && stat(r, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// On success the locked descriptor stays open in g_qlxd.pid_fd until shutdown. The open descriptor
// is what keeps the lock: closing it, or any other descriptor of this process on the same file,
// gives the lock up.
int create_pid_file() {
  int fd = -1;
  // A lock on a file that was unlinked meanwhile would not keep a second
  // daemon out: lock again on the file the path names now.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Opened without O_TRUNC, because a start that then loses the lock must not wipe the PID of
    // the running daemon. O_NOFOLLOW refuses a symbolic link in place of the file.
    fd = qlx_plat_open(QLXD_PID_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to open PID file %s\n", QLXD_PID_PATH);
      return -1;
    }
    // F_TLOCK fails at once instead of waiting. Length 0 covers everything from offset 0 on,
    // however the file grows. POSIX allows either EAGAIN or EACCES for a lock held by another
    // process, hence both are tested.
    if (lockf(fd, F_TLOCK, 0) != 0) {
      if (errno == EAGAIN || errno == EACCES)
        QLX_LOG(QLX_LOG_ERR, "Another instance is already running\n");
      else
        QLX_LOG(QLX_LOG_ERR, "Failed to lock PID file\n");
      close(fd);
      return -1;
    }
    if (StillLinked(fd)) break;
    close(fd);
    // Lets the test after the loop tell eight stale files in a row from a lock that was obtained.
    fd = -1;
  }
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to lock PID file\n");
    return -1;
  }
  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
    QLX_LOG(QLX_LOG_ERR, "Failed to write PID to file\n");
    close(fd);
    return -1;
  }
  // Cuts the rest of a longer old entry: "678\n" written over "12345\n" leaves "678\n5\n", and the
  // cut to 4 bytes removes the "5\n". It follows the write so that the file is not emptied first.
  if (ftruncate(fd, len) != 0) QLX_LOG(QLX_LOG_INFO, "PID ftruncate failed\n");
  QLX_LOG(QLX_LOG_DEBUG, "PID file created and locked\n");
  g_qlxd.pid_fd = fd;
  return 0;
}

// Must run before the signals are unblocked in ppoll, where their default action would end the
// process without any clean-up. A handler that cannot be installed is logged and the start
// continues.
void setup_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) QLX_LOG(QLX_LOG_ERR, "Failed to setup SIGTERM handler: %s\n", std::strerror(errno));
  if (sigaction(SIGINT, &sa, nullptr) != 0) QLX_LOG(QLX_LOG_ERR, "Failed to setup SIGINT handler: %s\n", std::strerror(errno));
  if (sigaction(SIGHUP, &sa, nullptr) != 0) QLX_LOG(QLX_LOG_ERR, "Failed to setup SIGHUP handler: %s\n", std::strerror(errno));
  // Sending to a client that has already hung up would otherwise kill the daemon; with SIGPIPE
  // ignored the send fails with EPIPE instead.
  sa.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) QLX_LOG(QLX_LOG_ERR, "Failed to setup SIGPIPE handler: %s\n", std::strerror(errno));
  QLX_LOG(QLX_LOG_DEBUG, "Signal handlers registered using sigaction (SIGTERM, SIGINT, SIGHUP handled, SIGPIPE ignored)\n");
}

int create_listen_socket() {
  char path[4096];
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminator must fit as well: with Linux's 108-byte sun_path a resolved path of 107
  // characters passes and one of 108 is refused.
  if (qlxd_resolve(QLXD_SOCKET_PATH, path, sizeof path) != 0 || std::strlen(path) >= sizeof addr.sun_path) {
    QLX_LOG(QLX_LOG_ERR, "Failed to bind socket to %s\n", QLXD_SOCKET_PATH);
    return -1;
  }
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  // Non-blocking because AcceptPending accepts until nothing is left; on a blocking socket that
  // last accept4 would stop the only thread.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create socket\n");
    return -1;
  }
  // A socket file left by an earlier run would make bind fail with EADDRINUSE. The PID lock is
  // already held here, so the file does not belong to a running daemon that honours the lock.
  unlink(path);
  if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to bind socket to %s\n", QLXD_SOCKET_PATH);
    close(s);
    return -1;
  }
  // Root and the configured group only: the peer check repeats this.
  if (chmod(path, 0660) != 0 ||
      (chown(path, static_cast<uid_t>(-1), qlxd_group()) != 0 && geteuid() == 0)) {
    // A failed chown leads here only when running as root. Any other user carries on with the
    // group the file was created with.
    QLX_LOG(QLX_LOG_ERR, "Failed to set the mode of %s\n", QLXD_SOCKET_PATH);
    close(s);
    unlink(path);
    return -1;
  }
  // Comes after the mode and group are set: until listen is called, connection attempts are
  // refused, so nobody gets in under the mode that bind gave the file.
  if (listen(s, 512) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to listen on socket\n");
    close(s);
    unlink(path);
    return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Listening on socket %s\n", QLXD_SOCKET_PATH);
  g_qlxd.listen_fd = s;
  return 0;
}

// Serves both the normal end and a failed start, so each step copes with things never opened. The
// PID file is left to the caller: its lock must outlast this function, or a new daemon could bind
// its socket and then have the path removed here.
void cleanup_resources() {
  qlxd_clients_close_all();
  qlxd_vccp_reset();
  qlxd_close_devices();
  if (g_qlxd.listen_fd != -1) {
    close(g_qlxd.listen_fd);
    QLX_LOG(QLX_LOG_DEBUG, "Closed listening socket FD %d\n", g_qlxd.listen_fd);
    g_qlxd.listen_fd = -1;
  }
  RemovePath(QLXD_SOCKET_PATH);
  QLX_LOG(QLX_LOG_DEBUG, "Removed socket file %s\n", QLXD_SOCKET_PATH);
}

// For failures once the PID lock is held; earlier ones leave by a plain _exit because there is
// nothing to undo.
[[noreturn]] void FailStart() {
  cleanup_resources();
  if (g_qlxd.pid_fd >= 0) close(g_qlxd.pid_fd);
  RemovePath(QLXD_PID_PATH);
  _exit(1);
}

// Accepts what the listening socket holds (at most a table's worth per
// round, so waiting clients are polled again soon) into the waiting table.
void AcceptPending() {
  for (int k = 0; k < QLXD_MAX_CLIENTS; ++k) {
    char peer[110];
    socklen_t len = sizeof peer;
    // On Linux the accepted socket does not inherit SOCK_NONBLOCK, so it blocks by default;
    // handle_client bounds its receive and send itself. The address returned in peer is not used.
    int c = accept4(g_qlxd.listen_fd, reinterpret_cast<struct sockaddr *>(peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // These four are normal ends of a round and stay silent. Any error ends the round;
      // connections still queued make the next ppoll report the socket again.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
        QLX_LOG(QLX_LOG_ERR, "Accept failed: %s\n", std::strerror(errno));
      return;
    }
    // Checked before the table is touched, so a refused peer neither takes a slot nor pushes out
    // the longest-waiting client.
    if (!qlxd_peer_allowed(c)) {
      close(c);
      continue;
    }
    // The table owns the descriptor from here on.
    qlxd_clients_add(c);
  }
}

// One thread serves every client: the listening socket and the connections
// still waiting for their request are polled together; each connection is
// served once its request is there, and dropped when it stays silent for
// QLXD_CLIENT_IO_TIMEOUT_SEC.
void AcceptLoop(const sigset_t *waitmask) {
  struct pollfd p[1 + QLXD_MAX_CLIENTS];
  while (!ExitRequested()) {
    p[0] = {g_qlxd.listen_fd, POLLIN, 0};
    // Rebuilt every round because serving and accepting both change the table. Slot 0 is the
    // listening socket, so the clients start at p + 1.
    const int n = qlxd_clients_fill(p + 1, QLXD_MAX_CLIENTS);
    const int ms = qlxd_clients_timeout_ms();
    // With 1500 ms left this is 1 s and 500000000 ns. When nobody waits ms is -1, ts is
    // meaningless and ppoll gets a null pointer, which waits without limit.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    int r = ppoll(p, static_cast<nfds_t>(1 + n), ms < 0 ? nullptr : &ts, waitmask);
    ReportSignals();
    if (r < 0) {
      if (errno == EINTR)
        QLX_LOG(QLX_LOG_DEBUG, "Accept interrupted by signal, checking exit_flag\n");
      else
        QLX_LOG(QLX_LOG_ERR, "Accept failed: %s\n", std::strerror(errno));
      continue;
    }
    // Must precede AcceptPending: accepting can close a waiting descriptor and get the same number
    // back for a new client, and the old poll result in p would then be applied to the wrong
    // connection.
    qlxd_clients_serve(p + 1, n);  // after a time-out: only the expired
    if ((p[0].revents & POLLIN) != 0) AcceptPending();
  }
}

}  // namespace

int qlxd_resolve(const char *path, char *out, size_t outlen) {
  return qlx_plat_path(path, out, outlen) == 0 ? 0 : -1;
}

// Probes by trying to take the lock: 1 when another process holds it, 0 when it was free, -1 when
// that cannot be told. Must not be called inside the daemon: such locks belong to the process, so
// the probe would succeed, and its close would drop the daemon's own lock.
extern "C" int qlx_daemon_is_running(void) {
  int fd = qlx_plat_open(QLXD_PID_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to open PID file %s\n", QLXD_PID_PATH);
    return -1;
  }
  if (lockf(fd, F_TLOCK, 0) == 0) {
    close(fd);
    // The open may have created the file just for this test, so it is not left behind.
    RemovePath(QLXD_PID_PATH);
    return 0;
  }
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (e == EAGAIN || e == EACCES) {
    QLX_LOG(QLX_LOG_DEBUG, "Daemon is already running\n");
    return 1;
  }
  QLX_LOG(QLX_LOG_ERR, "Failed to lock PID file, errno %d\n", e);
  return -1;
}

// The calling process ends in daemonize; the return of 0 happens in the daemon, after its
// shutdown. A failed start leaves by _exit(1) and never returns.
extern "C" int qlx_daemon_start(void) {
  g_qlxd.mode = qlx_shared_used_driver_mode();
  // Must come before create_pid_file: a forked child does not inherit lockf locks, and the PID
  // written has to be the child's.
  daemonize();
  if (create_pid_file() != 0) {
    QLX_LOG(QLX_LOG_ERR, "PID file creation failed\n");
    _exit(1);
  }
  qlxd_vccp_reset();
  setup_signal_handlers();
  sigset_t block, waitmask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  // waitmask receives the mask in force before the block. Deleting the three signals from it makes
  // ppoll let them in even if the process was started with them blocked.
  sigprocmask(SIG_BLOCK, &block, &waitmask);
  sigdelset(&waitmask, SIGTERM);
  sigdelset(&waitmask, SIGINT);
  sigdelset(&waitmask, SIGHUP);
  if (g_qlxd.mode == 4) {
    QLX_LOG(QLX_LOG_INFO, "Running in CCP driver mode.\n");
    ccp_driver_init();
  } else {
    QLX_LOG(QLX_LOG_INFO, "Running in VFIO-PCI driver mode.\n");
    // Finding no device is not a failure here: the daemon starts with an empty table, and a later
    // GET_ALL_DEVICES request scans again.
    if (vfio_init() != 0) {
      QLX_LOG(QLX_LOG_ERR, "VFIO initialization failed\n");
      FailStart();
    }
  }
  // Created last, so that no client can connect before the device table is filled.
  if (create_listen_socket() != 0) {
    QLX_LOG(QLX_LOG_ERR, "Socket creation failed\n");
    FailStart();
  }
  AcceptLoop(&waitmask);
  cleanup_resources();
  // The lock is given up only after the clients, devices and socket are gone, so a successor that
  // obtains it finds none of them in use.
  if (lockf(g_qlxd.pid_fd, F_ULOCK, 0) != 0) QLX_LOG(QLX_LOG_ERR, "Removed PID file failed\n");
  close(g_qlxd.pid_fd);
  g_qlxd.pid_fd = -1;
  RemovePath(QLXD_PID_PATH);
  QLX_LOG(QLX_LOG_DEBUG, "Removed PID file\n");
  QLX_LOG(QLX_LOG_INFO, "Daemon shutdown complete\n");
  return 0;
}

// Below 1, n asks for a daemon to be started, which needs none running; from 1 up it asks the
// running daemon for n more VCCP groups. Thus 0 with a live daemon and 2 without one both give -1.
extern "C" int qlx_daemon_create(int n) {
  int st = qlx_daemon_is_running();
  if (st < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to check daemon status\n");
    return -1;
  }
  if (n < 1) {
    if (st == 1) {
      QLX_LOG(QLX_LOG_ERR, "Daemon is already running. Please stop it first before starting a new instance.\n");
      return -1;
    }
    QLX_LOG(QLX_LOG_DEBUG, "Starting QLX daemon\n");
    return qlx_daemon_start();
  }
  if (st == 0) {
    QLX_LOG(QLX_LOG_ERR, "Daemon is not running. Please start the daemon first with: %s\n", "qlxd");
    return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Sending VCCP creation command to daemon process\n");
  return qlx_create_vccp_devices_via_daemon(n);
}
