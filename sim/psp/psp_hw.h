// psp_hw.h - the PSP's registers, command ids, ring layouts and statuses as
// the simulated firmware honours them. Offsets are those of the library's
// transport; fields are read from byte buffers with the helpers below, so
// no struct layout is relied on.
#ifndef QLX_SIM_PSP_PSP_HW_H
#define QLX_SIM_PSP_PSP_HW_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qlx::sim::psp {

// Register BAR (one 1 MiB memory BAR of the master PSP).
inline constexpr uint32_t kBarSize = 0x100000;
inline constexpr uint32_t kRegCmdResp = 0x10580;
inline constexpr uint32_t kRegAddrLo = 0x105E0;  // ring: head register
inline constexpr uint32_t kRegAddrHi = 0x105E4;  // ring: tail register
inline constexpr uint32_t kRegFeature = 0x105FC;
inline constexpr uint32_t kFeatureMaster = 1u << 0;

// PSP_REG_CMDRESP words.
inline constexpr uint32_t kRespDone = 0x80000000u;           // bit 31: answer present
inline constexpr uint32_t kCmdIdMask = 0x3FF0000u;            // (id << 16) & mask starts a command
inline constexpr uint32_t kLegacyRingGo = 0xE0000000u;        // starts the legacy ring
inline constexpr uint32_t kHeadStopped = 1u << 29;            // head register: ring stopped, empty
inline constexpr uint32_t kHeadStoppedEarly = 1u << 30;       // head register: ring stopped early
inline constexpr uint32_t kIndexMask = 0x7FF;                 // 11-bit ring indexes

// PSP command ids.
enum : uint32_t {
  kCmdInit = 0x01,
  kCmdShutdown = 0x02,
  kCmdStatus = 0x04,  // also the ring exit while a legacy ring runs or stopped
  kCmdDownload = 0x0B,
  kCmdGetId = 0x0C,
  kCmdRingStart = 0x0F,
  kCmdDecryptIkek = 0x99,
  kCmdKm = 0x120,
  kCmdKmExt = 0x122,
  kCmdKmOffset = 0x128,
  kCmdCertImport = 0x300,
  kCmdSmeState = 0x301,
  kCmdGetState = 0x302,
  kCmdRingStartOc = 0x304,
  // Periphery.
  kCmdLogRegister = 0x80,
  kCmdLogUnregister = 0x81,
  kCmdLogSetLevel = 0x82,
  kCmdLogGetLevel = 0x83,
  kCmdTpcmTest = 0x90,
  kCmdTpm = 0x100,
  kCmdTpcm = 0x130,
  kCmdFuseProgram = 0x140,
  kCmdFuseStatus = 0x141,
  kCmdFuseTestMode = 0x142,
  kCmdFuseManual = 0x143,
  kCmdPmuLog = 0x303,
};

// Firmware statuses the model answers.
enum : uint16_t {
  kStOk = 0,
  kStAddr = 3,        // a location that reaches no memory
  kStSize = 13,       // a length or size out of range
  kStUnsupported = 17,
  kStUnsupportedSub = 18,
  kStNoCert = 21,
  kStRingExit = 25,   // the ring exit's normal answer
  kStAlign = 50,      // a location off its map-table entry's alignment
  kStBoundary = 60,   // a location or count beyond its buffer
};

// Ring queues: 2048 entries of 16 bytes, status slots of 16 bytes.
inline constexpr uint32_t kRingEntries = 2048;
inline constexpr uint32_t kRingBytes = kRingEntries * 16;
inline constexpr uint16_t kSlotFree = 0;
inline constexpr uint16_t kSlotPending = 0xFFFF;
inline constexpr uint16_t kSlotCollected = 0xFFFE;

// psp_rb_cmd (16 bytes): u16 id, u16 flags, u8 node, 3 zero, u64 address | VID << 56.
inline constexpr size_t kRbCmdId = 0, kRbCmdAddr = 8;
// psp_rb_desc (40 bytes used).
inline constexpr size_t kRbDescBytes = 40;
inline constexpr size_t kRbLoCmd = 0x00, kRbLoStat = 0x08, kRbHiCmd = 0x10, kRbHiStat = 0x18;
inline constexpr size_t kRbLoSize = 0x20, kRbHiSize = 0x21;
// psp_rb_oc_desc.
inline constexpr size_t kOcDescBytes = 0x5C;
inline constexpr size_t kOcHiHead = 0x00, kOcHiTail = 0x04, kOcHiMask = 0x08, kOcHiCmd = 0x0C, kOcHiStat = 0x14;
inline constexpr size_t kOcLoHead = 0x40, kOcLoTail = 0x44, kOcLoMask = 0x48, kOcLoCmd = 0x4C, kOcLoStat = 0x54;

// Key-management frame: u32 size, u32 length, u32 sub-command, parameters from 12.
inline constexpr size_t kKmHead = 12;
inline constexpr uint32_t kKmMaxSize = 0x200000;  // a frame never exceeds one 2 MiB heap page

// Guest map table: u32 count, then packed 28-byte entries.
inline constexpr size_t kMapEntryBytes = 28;
inline constexpr uint32_t kMapMaxEntries = 1024;

// Addresses: the VID rides in bits 56-63, the memory-encryption bit is 47.
inline constexpr uint64_t kSmeBit = 1ULL << 47;
inline constexpr uint64_t kAddrMask = (1ULL << 56) - 1;

template <typename T>
T Get(const uint8_t *p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}
template <typename T>
void Put(uint8_t *p, size_t off, T v) {
  std::memcpy(p + off, &v, sizeof v);
}

}  // namespace qlx::sim::psp

#endif
