// ccp_hw.h - the simulated co-processor as the library sees it: register
// window layout, register bits and the model's own status encodings.
//
// Register window (BAR 2, 64 KiB, 32-bit registers, little-endian):
//   0x000 queue mask (bit q: queue q present)   0x004 queue priority
//   0x008 request-id configuration               0x00C TRNG output (fresh word per read)
//   0x010 command timeout                        0x018/0x01C LSB public mask words
//   0x020/0x024 LSB private mask words           0x030/0x034 (v6) public/private regions 6-11
//   0x038..0x044 (v6) region-enable masks        0x100 version   0x104 second feature register
//   0x1000*(q+1) queue block q (q = 0..4)        0x6000.. configuration, TRNG control,
//                                                AES mask, clock gating
// Queue block (offsets from its base):
//   +0x000 control: bit 0 run; bits 3-7 ring size code c (2 << c descriptors,
//          12 -> 8192); bits 16-31 bits 32-47 of the ring's device address
//   +0x004 tail (low 32 bits of the device address after the last descriptor)
//   +0x008 head (low 32 bits of the device address of the next descriptor)
//   +0x00C interrupt enable (bits as in interrupt status)
//   +0x010 interrupt status clear: writing 1s clears those bits of +0x104
//   +0x100 status: bits 0-5 error code (QueueError), bits 7-9 queue state
//          (QueueState), bits 16-19 engine of the failing descriptor
//   +0x104 interrupt status: bit 0 completion (a descriptor with notify
//          finished), bit 1 error (queue halted), bit 2 queue drained
//   +0x108 DMA status: bits 0-9 ring slot (low 10 bits) of the faulting
//          descriptor, bits 10-15 access (DmaAccess bits), bits 16-18 fault
//          kind (1 read, 2 write)
//   +0x10C DMA read status: low 32 bits of the last faulting read address
//   +0x110 DMA write status: low 32 bits of the last faulting write address
// Guest functions add BAR 3 (the device's shared page, 4 KiB, plain memory)
// and BAR 4 (4 KiB: u64 PASID at 0, u64 VM owner id at 0x400). In a guest,
// device-address bits 40-47 carry the PASID and are not part of the address.
#ifndef QLX_SIM_CCP_CCP_HW_H
#define QLX_SIM_CCP_CCP_HW_H

#include <cstdint>

namespace qlx::sim::ccp {

inline constexpr uint32_t kBar2Size = 0x10000;
inline constexpr uint32_t kGuestPageSize = 0x1000;
inline constexpr int kQueues = 5;

// Global registers.
inline constexpr uint32_t kRegQueueMask = 0x000;
inline constexpr uint32_t kRegPriority = 0x004;
inline constexpr uint32_t kRegReqId = 0x008;
inline constexpr uint32_t kRegTrng = 0x00C;
inline constexpr uint32_t kRegCmdTimeout = 0x010;
inline constexpr uint32_t kRegLsbPublic0 = 0x018;
inline constexpr uint32_t kRegLsbPublic1 = 0x01C;
inline constexpr uint32_t kRegLsbPrivate0 = 0x020;
inline constexpr uint32_t kRegLsbPrivate1 = 0x024;
inline constexpr uint32_t kRegLsbPublic6 = 0x030;
inline constexpr uint32_t kRegLsbPrivate6 = 0x034;
inline constexpr uint32_t kRegRegionEnable0 = 0x038;
inline constexpr uint32_t kRegVersion = 0x100;
inline constexpr uint32_t kRegFeature2 = 0x104;
inline constexpr uint32_t kRegConfig0 = 0x6000;
inline constexpr uint32_t kRegTrngCtl = 0x6008;
inline constexpr uint32_t kRegAesMask = 0x6010;
inline constexpr uint32_t kRegClockGate = 0x603C;

inline constexpr uint32_t QueueBase(int q) { return 0x1000u * (static_cast<uint32_t>(q) + 1u); }

// Queue block offsets.
inline constexpr uint32_t kQControl = 0x000;
inline constexpr uint32_t kQTail = 0x004;
inline constexpr uint32_t kQHead = 0x008;
inline constexpr uint32_t kQIntEnable = 0x00C;
inline constexpr uint32_t kQIntClear = 0x010;
inline constexpr uint32_t kQStatus = 0x100;
inline constexpr uint32_t kQIntStat = 0x104;
inline constexpr uint32_t kQDmaStatus = 0x108;
inline constexpr uint32_t kQDmaRead = 0x10C;
inline constexpr uint32_t kQDmaWrite = 0x110;

inline constexpr uint32_t kCtlRun = 1u;
inline constexpr uint32_t kIntComplete = 1u;
inline constexpr uint32_t kIntError = 2u;
inline constexpr uint32_t kIntDrained = 4u;

// Status register error codes (bits 0-5).
enum QueueError : uint32_t {
  kErrNone = 0,
  kErrIllegalEngine = 1,    // no engine with that number
  kErrIllegalFunction = 2,  // the engine rejects the function field
  kErrReservedBits = 3,     // a reserved descriptor bit or memory type is set
  kErrLsbRange = 4,         // LSB address or length outside the LSB
  kErrDmaRead = 5,          // unmapped device address on a read
  kErrDmaWrite = 6,         // unmapped device address on a write
  kErrRing = 7,             // head/tail/control do not describe a ring
  kErrEngine = 8,           // engine-specific failure
  kErrLength = 9,           // length not acceptable to the engine
};

// Status register queue state (bits 7-9).
enum QueueState : uint32_t { kStateIdle = 0, kStateRunning = 1, kStateHalted = 2 };

// DMA status access bits (bits 10-15 of the DMA status register).
enum DmaAccess : uint32_t { kAccRing = 1, kAccSrc = 2, kAccDst = 4, kAccKey = 8 };

// Engine numbers.
inline constexpr uint32_t kEngAes = 0, kEngSha = 3, kEngPassthru = 5, kEngSm2 = 8, kEngSm3 = 9,
                          kEngSm4 = 10, kEngSm4Ctr = 11, kEngSm4Gcm = 12, kEngCompress = 13,
                          kEngDecompress = 14;

// LSB: 32-byte slots, 16 per region; 8 regions on version 5, 16 on version 6.
inline constexpr uint32_t kLsbSlotBytes = 32;
inline constexpr uint32_t LsbSlots(int version) { return version == 6 ? 256u : 128u; }

// Feature bits of the version register (bits 6-14) and its revision field.
inline constexpr uint32_t kVersionFeatures = 0x7FC0;  // SM2..SM4-GCM all present
inline constexpr uint32_t kVersionRevision = 0x0201u << 19;
// Register 0x104: SM4-XTS (bits 6-8) and key-information layout (bits 21-22 = 2).
inline constexpr uint32_t kFeature2Default = 0x1C0u | (2u << 21);

}  // namespace qlx::sim::ccp

#endif
