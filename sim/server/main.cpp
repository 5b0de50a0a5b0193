// qlxsim - the simulated machine's server.
//
//   qlxsim --root DIR start      build the machine from DIR/machine.json,
//                                daemonise, return once DIR/sim.sock answers
//   qlxsim --root DIR stop       stop the server of DIR and wait for it
//   qlxsim --root DIR ctl WORDS  send one control line, print the reply
//   qlxsim --root DIR run        serve in the foreground
// With "--owner PID" before the command, the server stops by itself once
// that process has gone (a test that crashed), as it does when its root
// directory disappears.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "sim/server/dma.h"
#include "sim/server/log.h"
#include "sim/server/machine.h"
#include "sim/server/server.h"

using namespace qlx::sim;

namespace {

int usage() {
  std::fprintf(stderr, "usage: qlxsim --root DIR [--owner PID] start|stop|run|ctl WORDS...\n");
  return 2;
}

// ctl_call sends one control line; returns the server's result or -errno.
int ctl_call(const std::string &root, const std::string &line, std::string *reply) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = root + "/sim.sock";
  if (sock.size() >= sizeof sa.sun_path) return -ENAMETOOLONG;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  std::string msg(sizeof(SimReq), '\0');
  SimReq req{};
  req.magic = kProtoMagic;
  req.op = kOpCtl;
  req.inlen = static_cast<uint32_t>(line.size());
  req.outmax = kMaxPayload;
  std::memcpy(msg.data(), &req, sizeof req);
  msg += line;
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  std::string buf(sizeof(SimRep) + kMaxPayload, '\0');
  ssize_t r = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  if (r < static_cast<ssize_t>(sizeof(SimRep))) return -ECONNRESET;
  SimRep rep;
  std::memcpy(&rep, buf.data(), sizeof rep);
  reply->assign(buf.data() + sizeof rep, static_cast<size_t>(r) - sizeof rep);
  return rep.rc;
}

std::string read_all(const std::string &path, bool *ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// serve builds and runs the machine; |ready| (may be -1) gets "ok" or an
// error text once the socket listens or start-up failed.
int serve(const std::string &root, int ready, pid_t owner) {
  auto tell = [&](const std::string &s) {
    if (ready >= 0) {
      ssize_t w = write(ready, s.data(), s.size());
      (void)w;
      close(ready);
      ready = -1;
    }
  };
  bool ok;
  std::string json = read_all(root + "/machine.json", &ok);
  if (!ok) json = "{}";
  MachineCfg cfg;
  std::string err;
  if (!ParseMachine(json, &cfg, &err)) {
    tell("bad machine.json: " + err);
    return 1;
  }
  // Without the right to open /proc/PID/map_files the machine still runs
  // (no DMA, no co-processor work); its log says why mappings fail.
  if (const std::string why = DmaAccessProblem(); !why.empty()) SIM_LOG("warning: %s", why.c_str());
  signal(SIGPIPE, SIG_IGN);
  Server server(root, cfg);
  server.SetOwner(owner);
  if (!server.Start(&err)) {
    tell(err);
    return 1;
  }
  {
    std::ofstream pf(root + "/run/qlxsim.pid", std::ios::trunc);
    pf << getpid() << "\n";
  }
  tell("ok");
  server.Run();
  unlink((root + "/run/qlxsim.pid").c_str());
  return 0;
}

int start(const std::string &root, pid_t owner) {
  std::string reply;
  if (ctl_call(root, "ping", &reply) == 0) {
    std::fprintf(stderr, "qlxsim: a server already runs for %s\n", root.c_str());
    return 1;
  }
  // The server runs with this process's rights: say now, on the caller's
  // terminal, when they cannot reach a client's memory.
  if (const std::string why = DmaAccessProblem(); !why.empty())
    std::fprintf(stderr, "qlxsim: warning: %s\n", why.c_str());
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(p[0]);
    // Its own process group (a terminal's signals to the caller's job do
    // not reach it), but the caller's session: the kernel groups the
    // processor time of a session (autogroup), and a server in a session of
    // its own then gets one share against all of its clients together, so
    // clients polling for completions on a small machine starve the engine
    // threads they wait for; a real device never waits for the processor.
    setpgid(0, 0);
    if (fork() != 0) _exit(0);  // the server is no child of the caller
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    std::string log = root + "/var/log/qlxsim.log";
    mkdir((root + "/var").c_str(), 0755);
    mkdir((root + "/var/log").c_str(), 0755);
    int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (lf >= 0) {
      dup2(lf, 1);
      dup2(lf, 2);
    }
    _exit(serve(root, p[1], owner));
  }
  close(p[1]);
  waitpid(pid, nullptr, 0);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (msg != "ok") {
    std::fprintf(stderr, "qlxsim: start failed: %s\n", msg.empty() ? "server died" : msg.c_str());
    return 1;
  }
  return 0;
}

// alive: the process exists and is not a zombie waiting for its reaper
// (the daemon's parent is whatever reaps orphans here, maybe slowly).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(") ");
  if (!f.good() && s.empty()) return false;
  if (p == std::string::npos || p + 2 >= s.size()) return false;
  return s[p + 2] != 'Z' && s[p + 2] != 'X';
}

int stop(const std::string &root) {
  bool ok;
  std::string pidtxt = read_all(root + "/run/qlxsim.pid", &ok);
  pid_t pid = ok ? static_cast<pid_t>(std::atoi(pidtxt.c_str())) : 0;
  std::string reply;
  int rc = ctl_call(root, "stop", &reply);
  if (rc != 0 && pid <= 0) {
    std::fprintf(stderr, "qlxsim: no server for %s\n", root.c_str());
    return 1;
  }
  for (int i = 0; pid > 0 && i < 1000 && alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (pid > 0 && alive(pid)) {
    std::fprintf(stderr, "qlxsim: server %d did not stop\n", static_cast<int>(pid));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || std::strcmp(argv[1], "--root") != 0) return usage();
  char real[PATH_MAX];
  if (realpath(argv[2], real) == nullptr) {
    std::fprintf(stderr, "qlxsim: no directory %s\n", argv[2]);
    return 1;
  }
  std::string root = real;
  int at = 3;
  pid_t owner = 0;
  if (std::strcmp(argv[at], "--owner") == 0) {
    if (argc < 6) return usage();
    char *end = nullptr;
    long v = std::strtol(argv[at + 1], &end, 10);
    if (end == argv[at + 1] || *end != '\0' || v <= 0 || v > INT_MAX) return usage();
    owner = static_cast<pid_t>(v);
    at += 2;
  }
  std::string cmd = argv[at];
  if (cmd == "start") return start(root, owner);
  if (cmd == "stop") return stop(root);
  if (cmd == "run") return serve(root, -1, owner);
  if (cmd == "ctl") {
    std::string line;
    for (int i = at + 1; i < argc; ++i) {
      if (i > at + 1) line += ' ';
      line += argv[i];
    }
    std::string reply;
    int rc = ctl_call(root, line, &reply);
    if (!reply.empty()) std::printf("%s%s", reply.c_str(), reply.back() == '\n' ? "" : "\n");
    if (rc < 0) {
      std::fprintf(stderr, "qlxsim: %s: %s\n", line.c_str(), std::strerror(-rc));
      return 1;
    }
    return 0;
  }
  return usage();
}
