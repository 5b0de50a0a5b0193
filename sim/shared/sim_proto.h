// sim_proto.h - the wire protocol between the platform seam's simulation
// client and the qlxsim server, over the machine root's "sim.sock"
// (SOCK_SEQPACKET, one message per request and per reply).
//
// A request is a SimReq header followed by |inlen| payload bytes; it may
// carry file descriptors with SCM_RIGHTS (the descriptor the operation acts
// on first, then extra ones such as eventfds or a container descriptor).
// The reply is a SimRep header followed by |outlen| bytes, and may carry
// descriptors (a new device descriptor, region backing files).
//
// The server identifies an open file description by comparing the received
// descriptor with the ones it keeps (kcmp KCMP_FILE), so a descriptor that
// was inherited through fork or passed over another socket names the same
// container, group or device. Everything here is plain data.
#ifndef QLX_SIM_SHARED_SIM_PROTO_H
#define QLX_SIM_SHARED_SIM_PROTO_H

#include <cstddef>
#include <cstdint>

namespace qlx::sim {

inline constexpr uint32_t kProtoMagic = 0x514c5853;  // "SXLQ"
inline constexpr size_t kMaxPayload = 60 * 1024;    // payload bytes per message
inline constexpr int kMaxFds = 16;                  // descriptors per message

enum SimOp : uint32_t {
  kOpOpen = 1,       // fd: a fresh open of the node file; path = system path
  kOpClosed = 2,     // the client closed a descriptor of node |path| (no fd)
  kOpIoctl = 3,      // fd [+extra]; a = request, b = value argument
  kOpPread = 4,      // fd; a = offset, b = length
  kOpPwrite = 5,     // fd; a = offset, payload = bytes
  kOpMmap = 6,       // fd; a = offset, b = length
  kOpPagemap = 7,    // a = first page index, b = number of entries
  kOpCtl = 8,        // payload = one control line (text)
  kOpPing = 9,
  kOpHypercall = 10, // a = hypercall number, payload = four u64 arguments;
                     // reply v[0] = the hypercall's result (RAX)
};

// What a reply to kOpMmap carries in v0.
enum SimMapKind : uint64_t {
  kMapPlain = 0,    // map the caller's own descriptor as it is
  kMapRegion = 1,   // fds[0] = region backing file, fds[1] = control page;
                    // v1 = offset in the backing file, v2 = region index,
                    // v3 = device index, v4 = control page bytes
  kMapFile = 2,     // fds[0] = backing file; v1 = offset in it
  kMapPspRegion = 3,  // as kMapRegion, for the PSP's register BAR; fds[1] =
                      // the PSP control page (sim/shared/psp_ctl_page.h)
};

struct SimReq {
  uint32_t magic;
  uint32_t op;
  uint64_t a;
  uint64_t b;
  uint32_t inlen;    // payload bytes that follow
  uint32_t outmax;   // most reply payload bytes the caller takes
  int32_t nfds;      // descriptors attached
  int32_t flags;
  char path[256];    // system path (kOpOpen, kOpClosed), NUL-terminated
};
static_assert(sizeof(SimReq) == 296);

struct SimRep {
  int32_t rc;        // the operation's result (>= 0), or -errno
  int32_t nfds;      // descriptors attached
  uint32_t outlen;   // payload bytes that follow
  uint32_t pad;
  uint64_t v[5];     // operation-specific values
};
static_assert(sizeof(SimRep) == 56);

}  // namespace qlx::sim

#endif
