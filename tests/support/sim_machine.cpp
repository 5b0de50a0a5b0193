/*
 * Runs a simulated machine as a server process on a temporary root directory and points
 * QLX_SIM_ROOT at that root. Ctl sends one request over the server's socket there, and Counter is
 * built on Ctl. The destructor stops the server and puts the old environment value back. That
 * variable is shared by the whole process, so machines with overlapping lifetimes must be
 * destroyed in reverse order of creation.
 */
#include "support/sim_machine.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/shared/sim_proto.h"
#include "support/temp_root.h"

namespace qlx::test {

std::string SimMachine::DefaultJson() {
  return R"({"cpu": {"hypervisor": false},
  "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})";
}

std::string SimMachine::ServerPath() {
  // QLX_SIM_SERVER picks another server build (a sanitizer one, say).
  if (const char *p = getenv("QLX_SIM_SERVER"); p && *p) return p;
  return std::string(QLX_BUILD_DIR) + "/sim/server/qlxsim";
}

SimMachine::SimMachine(const std::string &machine_json) {
  std::string tmpl = TestTmpBase() + "/qlxsim.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  creator_ = getpid();
  reaper_ = std::make_unique<DirReaper>(root_);
  {
    // The inner scope closes the stream, so the description is written out before the server
    // starts.
    std::ofstream f(root_ + "/machine.json", std::ios::trunc);
    f << machine_json;
  }
  if (run_server("start") != 0) {
    // The destructor does not run when the constructor throws, so the reaper is released here.
    reaper_->Release();
    throw std::runtime_error("qlxsim did not start (" + ServerPath() + ")");
  }
  started_ = true;
  if (const char *old = getenv("QLX_SIM_ROOT")) {
    had_env_ = true;
    // Copied because the setenv below may invalidate the pointer from getenv.
    old_env_ = old;
  }
  setenv("QLX_SIM_ROOT", root_.c_str(), 1);
  ResetSeamCaches();
}

SimMachine::~SimMachine() {
  if (getpid() != creator_) return;  // a forked child: not its machine
  if (started_) run_server("stop");
  if (had_env_) setenv("QLX_SIM_ROOT", old_env_.c_str(), 1);
  else unsetenv("QLX_SIM_ROOT");
  ResetSeamCaches();
  reaper_->Release();
}

int SimMachine::run_server(const char *cmd) const {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::string exe = ServerPath();
    // The server stops by itself if this test process dies without stopping it.
    std::string owner = std::to_string(getppid());
    execl(exe.c_str(), exe.c_str(), "--root", root_.c_str(), "--owner", owner.c_str(), cmd,
          static_cast<char *>(nullptr));
    // Reached only when execl fails; 127 then makes run_server return nonzero, which the
    // constructor takes as a failed start.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns a negative errno when the socket or connect fails, -ECONNRESET when the send fails or
// the answer is shorter than its header, and otherwise the server's own rc. Only in that last case
// is the reply written.
int SimMachine::Ctl(const std::string &line, std::string *reply) const {
  using qlx::sim::SimRep;
  using qlx::sim::SimReq;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = root_ + "/sim.sock";
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  SimReq req{};
  req.magic = qlx::sim::kProtoMagic;
  req.op = qlx::sim::kOpCtl;
  req.inlen = static_cast<uint32_t>(line.size());
  req.outmax = qlx::sim::kMaxPayload;
  // SOCK_SEQPACKET keeps message boundaries, so header and line must go out in one send, and one
  // recv takes the whole answer.
  std::string msg(reinterpret_cast<const char *>(&req), sizeof req);
  msg += line;
  std::string buf(sizeof(SimRep) + qlx::sim::kMaxPayload, '\0');
  ssize_t r = -1;
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) r = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  if (r < static_cast<ssize_t>(sizeof(SimRep))) return -ECONNRESET;
  SimRep rep;
  std::memcpy(&rep, buf.data(), sizeof rep);
  if (reply) reply->assign(buf.data() + sizeof rep, static_cast<size_t>(r) - sizeof rep);
  return rep.rc;
}

unsigned long long SimMachine::Counter(const std::string &name) const {
  std::string reply;
  if (Ctl("counters", &reply) != 0) return 0;
  std::istringstream in(reply);
  std::string k;
  unsigned long long v;
  // The reply is read as name and value pairs: from "a 3 b 5", asking for b gives 5. An unknown
  // name gives 0, just as a failed request does.
  while (in >> k >> v)
    if (k == name) return v;
  return 0;
}

}  // namespace qlx::test
