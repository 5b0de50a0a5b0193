// sm3_burst_internal.h - the SM3 batch family: per-request plans kept in
// call-private memory, staging into variable-size slots of the burst
// buffer, the commands of a slot and its post-processing.
//
// Slot (192 + L bytes, slots back to back):
//   0 digest pointer; 8 state-area address; 16 u32 L; 20 u16 first;
//   22 u16 final; 24 u16 end-of-message; 28 u32 HMAC flag (layout only,
//   never read back: the device and other processes can write burst memory)
//   32 outer key block (key ^ 0x5c); 96 chaining value; 128 inner key block
//   (key ^ 0x36); 192 the L bytes hashed (pending bytes, then the new data,
//   or the library's padding block).
#ifndef QLX_CCP_ALG_SM3_SM3_BURST_INTERNAL_H
#define QLX_CCP_ALG_SM3_SM3_BURST_INTERNAL_H

#include <stdint.h>

#include "ccp/alg/sm3/sm3_burst.h"
#include "ccp/batch/ccp_batch.h"

namespace qlx::ccp::sm3::burst {

inline constexpr uint64_t kSlotHead = 192;  // bytes before the hashed data
inline constexpr uint64_t kRoom = 256;      // room test: head + 64 + data

// What staging decided for one request; the record is written from it
// only when the request's group completed.
struct Plan {
  sm3_burst_ccp_state next;  // the record after the request (state: see post)
  uint8_t *md;               // the caller's digest pointer (final)
  uint64_t off;              // the slot's offset in the buffer
  uint64_t bits;             // the SM3 command's bit length
  uint32_t len;              // L
  uint32_t cmd_src;          // offset of the SM3 command's input in the slot
  uint32_t cmd_len;
  uint8_t final;
  uint8_t eom;
  uint8_t init;
  uint8_t load;   // load the chaining value first
  uint8_t sm3;    // the slot has commands
  uint8_t outer;  // HMAC final: the outer hash
};

class Family {
 public:
  // |plans| holds |cap| plans (a pass never has more requests).
  Family(sm3_burst_req *reqs, Plan *plans, uint64_t cap, uint64_t buf_size)
      : r_(reqs), plans_(plans), cap_(cap), size_(buf_size) {}

  int StageAt(uint64_t i, uint8_t *buf, uint64_t off, uint64_t *next);
  uint64_t Off(uint64_t i) const { return plans_[i - base_].off; }
  void Write(ccp_cmd_queue *q, uint64_t i, uint8_t *slot, bool *wrapped);
  int Post(uint64_t i, uint8_t *slot);

  // Unused steps of the engine's interface.
  int Stage(uint64_t, uint8_t *) { return -22; }
  int Retry(uint64_t, uint8_t *) { return -1; }
  void Fail(uint64_t) {}

 private:
  sm3_burst_req *r_;
  Plan *plans_;
  uint64_t cap_, size_;
  uint64_t base_ = 0;  // the pass's first request
};

// The engine's record for |t| (variable slots, completion by idle queue).
qlx::ccp::batch::Family MakeSm3Family(Family *t);

}  // namespace qlx::ccp::sm3::burst

#endif
