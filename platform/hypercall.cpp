// The hypercall of the platform seam: vmmcall on a real guest, the
// simulated host's answer with QLX_SIM_ROOT.
#include "platform/hypercall.h"

#include "platform/sim_client.h"
#include "platform/sim_root.h"

namespace {

uint64_t RealHypercall(uint64_t nr, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  uint64_t rax = nr;
  // RAX is both input and output, so one variable carries the number in and the result out. The
  // "memory" clobber makes the compiler finish pending stores first and reload afterwards, since
  // the hypervisor may access buffers whose addresses are passed as arguments.
  __asm__ volatile("vmmcall" : "+a"(rax) : "b"(a1), "c"(a2), "d"(a3), "S"(a4) : "memory");
  return rax;
}

uint64_t SimHypercall(uint64_t nr, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  const uint64_t args[4] = {a1, a2, a3, a4};
  qlx::sim::SimReq req{};
  req.op = qlx::sim::kOpHypercall;
  req.a = nr;
  req.inlen = sizeof args;
  qlx::sim::SimRep rep{};
  int rc = qlx::plat::SimCall(&req, args, nullptr, 0, &rep, nullptr, nullptr, nullptr);
  // A failed exchange and a negative reply code both give all ones, so callers cannot tell them
  // apart.
  if (rc < 0 || rep.rc < 0) return ~uint64_t{0};
  return rep.v[0];
}

}  // namespace

extern "C" uint64_t qlx_plat_hypercall(uint64_t nr, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  if (qlx_plat_sim_root() != nullptr) return SimHypercall(nr, a1, a2, a3, a4);
  return RealHypercall(nr, a1, a2, a3, a4);
}
