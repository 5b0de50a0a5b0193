// ccp_machines.h - simulated machines for co-processor start-up tests, and
// readers of the simulator's view of a queue.
//
// KernelCcpMachine: bare metal, the maker's module present, two co-processor
// functions bound to the kernel ccp driver (/dev/ccp0 version 5, /dev/ccp1
// version 6); the device index of each equals its position.
// MdevMachine: bare metal, module present, two co-processors (version 5 and
// 6) bound to the maker's module with |mdevs| mediated devices each (every
// process of a run claims one per co-processor, and a fork child its own).
#ifndef QLX_TESTS_SUPPORT_CCP_MACHINES_H
#define QLX_TESTS_SUPPORT_CCP_MACHINES_H

#include <stdint.h>

#include <functional>
#include <string>

#include "support/sim_machine.h"

namespace qlx::test {

std::string KernelCcpMachine();
std::string MdevMachine(int mdevs = 6);

// The simulator's registers of hardware queue |q| of device |dev|.
struct SimQueueRegs {
  uint32_t control = 0, tail = 0, head = 0, status = 0;
  bool ok = false;
};
SimQueueRegs ReadSimQueue(const SimMachine &m, int dev, int q);

// One value of "ccp <dev> counters" ("descriptors", "doorbells.3", ...).
uint64_t SimCcpCounter(const SimMachine &m, int dev, const std::string &name);

// InStartedMachine runs |body| in a forked child on a fresh simulated
// machine described by |json|, after qlx_ccp_init (the library's
// per-process state starts clean) and before qlx_ccp_destroy. The calling
// test fails when the start-up fails, a check in |body| failed, or the
// child crashed or overran two minutes.
void InStartedMachine(const std::string &json, const std::function<void(SimMachine &)> &body);

// Reads <root>/var/log/syslog ("" when absent).
std::string ReadSyslog(const SimMachine &m);

}  // namespace qlx::test

#endif
