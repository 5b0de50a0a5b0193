// ccp_desc.cpp - descriptor decoding (layouts in ccp_desc.h).
#include "sim/ccp/ccp_desc.h"

#include <cstdio>

namespace qlx::sim::ccp {
namespace {

// Unpacks the eight descriptor words into a Descriptor and prints one as a trace line. The flags,
// function, engine and split addresses sit in the same place in both layouts; the version decides
// where memory types and the LSB context are and which bits must be zero. Validity is gathered in
// one flag while the fields are filled, so a rejected descriptor can still be traced.
constexpr uint32_t Bits(uint32_t w, int lo, int n) { return (w >> lo) & ((1u << n) - 1u); }
// The upper half of hiword holds other fields and is masked off: lo 0x1000 with hiword 0x40000002
// gives 0x200001000.
constexpr uint64_t Addr(uint32_t lo, uint32_t hiword) {
  return static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hiword & 0xFFFFu) << 32);
}

}  // namespace

bool DecodeDescriptor(const uint32_t w[8], int version, Descriptor *d) {
  for (int i = 0; i < 8; ++i) d->raw[i] = w[i];
  d->flag0 = Bits(w[0], 0, 1) != 0;
  d->notify = Bits(w[0], 1, 1) != 0;
  d->init = Bits(w[0], 3, 1) != 0;
  d->eom = Bits(w[0], 4, 1) != 0;
  d->function = Bits(w[0], 5, 15);
  d->engine = Bits(w[0], 20, 4);
  d->length = w[1];
  d->src = Addr(w[2], w[3]);
  d->dst = Addr(w[4], w[5]);
  d->key = Addr(w[6], w[7]);
  bool ok = Bits(w[0], 2, 1) == 0;
  // Any version other than 6 is decoded with the version 5 layout.
  if (version == 6) {
    d->lsb_ctx = Bits(w[0], 24, 8);
    d->src_mem = Bits(w[3], 30, 2);
    d->dst_mem = Bits(w[5], 30, 2);
    d->key_mem = Bits(w[7], 30, 2);
    ok = ok && Bits(w[3], 16, 14) == 0 && Bits(w[5], 16, 14) == 0 && Bits(w[7], 16, 14) == 0;
  } else {
    d->lsb_ctx = Bits(w[3], 18, 8);
    d->src_mem = Bits(w[3], 16, 2);
    d->dst_mem = Bits(w[5], 16, 2);
    d->key_mem = Bits(w[7], 16, 2);
    ok = ok && Bits(w[0], 24, 8) == 0 && Bits(w[3], 26, 6) == 0 && Bits(w[5], 18, 14) == 0 &&
         Bits(w[7], 18, 14) == 0;
  }
  // The memory type fields are two bits wide, so 2 and 3 can arrive and are refused here.
  return ok && d->src_mem <= 1 && d->dst_mem <= 1 && d->key_mem <= 1;
}

std::string FormatDescriptor(const Descriptor &d) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "eng=%u fn=0x%x len=%u src=0x%llx/%u dst=0x%llx/%u key=0x%llx/%u lsb=%u%s%s%s%s",
                d.engine, d.function, d.length, static_cast<unsigned long long>(d.src), d.src_mem,
                static_cast<unsigned long long>(d.dst), d.dst_mem,
                static_cast<unsigned long long>(d.key), d.key_mem, d.lsb_ctx,
                d.init ? " init" : "", d.eom ? " eom" : "", d.notify ? " notify" : "",
                d.flag0 ? " flag0" : "");
  return buf;
}

}  // namespace qlx::sim::ccp
