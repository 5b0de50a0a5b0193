/* sim_client.h - the seam's connection to the simulated machine's server.
 *
 * One connection per process to <root>/sim.sock. Every call checks
 * getpid() and reconnects in a forked child, so a child never shares its
 * parent's socket. Calls are serialised per process (one request in flight
 * per connection); they block until the server answers and are thread-safe.
 *
 * qlx_sim_call sends |req| with |in| (req->inlen bytes) and |nfds|
 * descriptors (lent, not consumed), and receives the reply header into
 * |rep|, at most req->outmax payload bytes into |out| and up to
 * |*nrfds| descriptors into |rfds| (owned by the caller afterwards; the
 * count received is stored back in |*nrfds|). Returns 0 when a reply
 * arrived (the operation's own result is rep->rc), or -errno when the
 * server cannot be reached (-ENOTCONN when no simulated machine is set). */
#ifndef QLX_PLATFORM_SIM_CLIENT_H
#define QLX_PLATFORM_SIM_CLIENT_H

#include "sim/shared/sim_proto.h"

namespace qlx::plat {

int SimCall(qlx::sim::SimReq *req, const void *in, const int *fds, int nfds,
            qlx::sim::SimRep *rep, void *out, int *rfds, int *nrfds);

// SimCallSimple: a call without payload or descriptors in either direction
// except the one descriptor |fd| (ignored when < 0).
int SimCallFd(uint32_t op, int fd, uint64_t a, uint64_t b, qlx::sim::SimRep *rep);

}  // namespace qlx::plat

#endif
