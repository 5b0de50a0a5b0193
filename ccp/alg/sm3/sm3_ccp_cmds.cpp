// sm3_ccp_cmds.cpp - the SM3 driver's three commands, written through the
// queue's device actions table: state load and save (pass-through between
// the state area and the queue's hash LSB slot, no byte swap) and the SM3
// command. Each returns the ring position it wrote.
#include "ccp/alg/sm3/sm3_ccp_internal.h"

namespace qlx::ccp::sm3 {
namespace {

uint64_t LsbAddr(const ccp_cmd_queue *q) {
  return static_cast<uint64_t>(static_cast<uint32_t>(q->lsb_hash_slot)) * 32u;
}

uint32_t Note(const ccp_cmd_queue *q, ccp_desc_pos p, bool *wrapped) {
  if (q->ring_idx == 0) *wrapped = true;
  return p.pos;
}

}  // namespace

uint32_t WriteLoad(ccp_cmd_queue *q, const uint8_t *state_area, bool *wrapped) {
  ccp_passthru_param p = {};
  p.src = reinterpret_cast<uintptr_t>(state_area);
  p.dst = LsbAddr(q);
  p.len = kStateBytes;
  p.to_lsb = 1;
  return Note(q, q->ccp->actions->passthru(&p, q, 0, 0), wrapped);
}

uint32_t WriteSave(ccp_cmd_queue *q, uint8_t *state_area, uint32_t interrupt, bool *wrapped) {
  ccp_passthru_param p = {};
  p.src = LsbAddr(q);
  p.dst = reinterpret_cast<uintptr_t>(state_area);
  p.len = kStateBytes;
  p.to_lsb = 0;
  return Note(q, q->ccp->actions->passthru(&p, q, 0, interrupt), wrapped);
}

uint32_t WriteSm3(ccp_cmd_queue *q, const uint8_t *src, uint32_t len, uint32_t init, uint32_t eom,
                  uint64_t bits, bool *wrapped) {
  return Note(q, q->ccp->actions->sm3(q, src, len, init, eom, bits), wrapped);
}

}  // namespace qlx::ccp::sm3
