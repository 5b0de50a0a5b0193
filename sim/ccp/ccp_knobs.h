// ccp_knobs.h - test knobs of the simulated co-processor that act in the
// engine dispatch, so that every engine (present and future) has them
// without code of its own. Control lines ("qlxsim ctl ccp <dev> ..."):
//   null on|off                   null engine: every engine but pass-through
//                                 leaves the data alone and only writes a
//                                 status word 0 at the start of its
//                                 destination (best effort: a destination
//                                 that cannot be written is skipped; the
//                                 SM3 and SHA engines have none), so a
//                                 caller's time is host time only
//   status <eng> <fn|any> <n> <value>
//                                 the n-th next command (1 = next) of engine
//                                 <eng> with function field <fn> runs, then
//                                 gets the status word <value> at the start
//                                 of its destination
//   status after <eng> <fn|any> <us>
//                                 the next such command's status word (what
//                                 the engine wrote there) is written <us>
//                                 microseconds after head moved past the
//                                 command; until then the word keeps what it
//                                 held before the command
//   status hold <eng> <fn|any>    as "after", but the word is written when
//                                 the test says "status release" (the queue
//                                 runs nothing else meanwhile)
//   status release                writes the held status words
//   status clear                  forgets the status rules
// Rules of one kind for the same engine and function replace each other.
// The per-descriptor check takes no lock while no rule is set.
#ifndef QLX_SIM_CCP_CCP_KNOBS_H
#define QLX_SIM_CCP_CCP_KNOBS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ccp/ccp_desc.h"

namespace qlx::sim::ccp {

// CtlNum: an unsigned number of a control line (C prefixes: 0x.., 0..);
// false for anything else (signs, trailing text, overflow).
bool CtlNum(const std::string &s, uint64_t *out);

class EngineKnobs {
 public:
  // What the dispatch does with one descriptor.
  struct Plan {
    bool null = false;      // skip the engine, write status 0 (or |value|)
    bool status = false;    // write |value| as the status word
    uint32_t value = 0;
    uint64_t late_us = 0;   // non-zero: status word after head moved
    bool hold = false;      // status word after head moved, at "status release"
    uint64_t ticket = 0;    // hold: released once Released(ticket)
  };
  // Released: true once a "status release" came after the plan was taken.
  bool Released(uint64_t ticket) const { return releases_.load() > ticket; }
  // Take: the plan for |d| (counts it against the rules).
  Plan Take(const Descriptor &d);
  // Control: handles the lines above (|t| split at blanks); 0, or
  // -EINVAL for a bad line.
  int Control(const std::vector<std::string> &t, std::string *reply);

 private:
  struct Rule {
    bool late;          // "status after"
    uint32_t engine;
    int64_t function;   // -1: any
    uint64_t left;      // status: commands until it applies (1 = next)
    uint32_t value;     // status: the word
    uint64_t us;        // after: the delay; 0: hold
  };
  std::atomic<uint64_t> releases_{0};
  std::atomic<bool> null_{false};
  std::atomic<bool> any_{false};  // rules_ is not empty
  std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace qlx::sim::ccp

#endif
