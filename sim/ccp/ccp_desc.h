// ccp_desc.h - decoding of the 32-byte command descriptor, both layouts.
//
// dword0: bit 0 flag0, bit 1 notify, bit 2 reserved, bit 3 init, bit 4 eom,
//         bits 5-19 function, bits 20-23 engine, bits 24-31 LSB context id
//         (version 6; reserved on version 5)
// dword1: length        dword2: source bits 0-31     dword4: destination bits 0-31
// dword3/5/7: bits 0-15 address bits 32-47 (source, destination, key);
//   version 5: bits 16-17 memory type, dword3 bits 18-25 LSB context id,
//              the rest reserved;
//   version 6: bits 30-31 memory type, bits 16-29 reserved.
// dword6: key bits 0-31 (or a 32-bit engine parameter).
// Memory type 0 is system memory (a device address), 1 the LSB (a byte
// address inside it); 2 and 3 are not valid.
#ifndef QLX_SIM_CCP_CCP_DESC_H
#define QLX_SIM_CCP_CCP_DESC_H

#include <cstdint>
#include <string>

namespace qlx::sim::ccp {

struct Descriptor {
  uint32_t raw[8] = {};
  bool flag0 = false, notify = false, init = false, eom = false;
  uint32_t function = 0;  // 15 bits
  uint32_t engine = 0;    // 4 bits
  uint32_t lsb_ctx = 0;   // 8 bits
  uint32_t length = 0;
  uint64_t src = 0, dst = 0, key = 0;  // 48-bit fields
  uint32_t src_mem = 0, dst_mem = 0, key_mem = 0;
};

// DecodeDescriptor: decodes |words| (the descriptor as eight little-endian
// words) for device |version| (5 or 6). Returns false when a reserved bit is
// set or a memory type is not 0 or 1; |out| is filled either way.
bool DecodeDescriptor(const uint32_t words[8], int version, Descriptor *out);

// One line describing |d| for the descriptor trace.
std::string FormatDescriptor(const Descriptor &d);

}  // namespace qlx::sim::ccp

#endif
