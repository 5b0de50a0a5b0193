#include "platform/dev_numa_maps.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/sim_client.h"

namespace qlx::plat {
namespace {

constexpr const char kNodesFile[] = "/run/qlxsim/hugepage_nodes";
constexpr unsigned long long kPiece = 0x200000;

// Rewrites the " N<k>=<count>" fields of a line to one field on |node|.
std::string OnNode(const std::string &line, int node) {
  std::istringstream in(line);
  std::string word, out;
  unsigned long long pages = 0;
  bool placed = false;
  size_t at = std::string::npos;
  // The total is known only after the last field, so the loop remembers where the first N field
  // stood and the number is inserted there at the end. With node 1, "dirty=3 N0=1 N1=2
  // kernelpagesize_kB=2048" becomes "dirty=3 N1=3 kernelpagesize_kB=2048".
  while (in >> word) {
    if (word.size() > 2 && word[0] == 'N' && word.find('=') != std::string::npos &&
        std::isdigit(static_cast<unsigned char>(word[1]))) {
      pages += std::strtoull(word.c_str() + word.find('=') + 1, nullptr, 10);
      if (!placed) {
        out.append(" N").append(std::to_string(node)).append("=");
        at = out.size();
        placed = true;
      }
      continue;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  if (at != std::string::npos) out.insert(at, std::to_string(pages));
  return out;
}

}  // namespace

int NumaMapsOpen(const char *root) {
  char real_root[4096];
  if (realpath(root, real_root) == nullptr) return -1;
  // The server attributes new page files to nodes when it syncs its pools.
  qlx::sim::SimReq req{};
  req.op = qlx::sim::kOpCtl;
  static constexpr char kSync[] = "hugepages";
  req.inlen = sizeof kSync - 1;
  qlx::sim::SimRep rep{};
  (void)SimCall(&req, kSync, nullptr, 0, &rep, nullptr, nullptr, nullptr);

  std::map<std::string, int> nodes;
  {
    std::ifstream f(std::string(real_root) + kNodesFile);
    std::string path;
    int node;
    while (f >> path >> node) nodes[path] = node;
  }
  // A simulated /dev/mem is a plain file, so mappings of consecutive pieces
  // merge into one area; the real device's mappings never merge. Each
  // mapping of it is cut back into the 2 MiB pieces the heaps map.
  std::map<unsigned long long, unsigned long long> ends;
  {
    // numa_maps lines give only a start address, so the end of each area has to come from here.
    std::ifstream m("/proc/self/maps");
    std::string l;
    while (std::getline(m, l)) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(l.c_str(), "%llx-%llx", &a, &b) == 2) ends[a] = b;
    }
  }
  const std::string devmem = std::string(real_root) + "/dev/mem";
  std::ifstream maps("/proc/self/numa_maps");
  if (!maps) return -1;
  const std::string prefix = std::string(real_root);
  std::string text, line;
  while (std::getline(maps, line)) {
    const size_t f = line.find(" file=");
    if (f != std::string::npos) {
      const size_t p = f + 6, e = line.find(' ', p);
      const std::string path = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
      // The slash test keeps a root of /tmp/m from matching a file under /tmp/m2.
      if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/') {
        const std::string sys = path.substr(prefix.size());
        line.replace(p, path.size(), sys);
        auto it = nodes.find(sys);
        if (it != nodes.end()) line = OnNode(line, it->second);
        const unsigned long long start = std::strtoull(line.c_str(), nullptr, 16);
        auto end = ends.find(start);
        if (path == devmem && end != ends.end()) {
          const std::string rest = line.substr(line.find(' '));
          // Starts one piece in because the line itself, appended below, stands for the first
          // piece. An area 200000-800000 adds lines for 400000 and 600000, followed by the
          // original 200000 line.
          for (unsigned long long a = start + kPiece; a < end->second; a += kPiece) {
            char head[32];
            std::snprintf(head, sizeof head, "%llx", a);
            text.append(head).append(rest).push_back('\n');
          }
        }
      }
    }
    text.append(line).push_back('\n');
  }
  const int fd = memfd_create("numa_maps", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // The rewind lets the caller read from the first byte; errno is kept because close may overwrite
  // it.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace qlx::plat
