// ccp_zip.h - the compress (0xD) and decompress (0xE) engines of the
// simulated version-6 co-processor, and their test knobs.
//
// Compress (engine 0xD). Function: bits 0-1 = 1, bit 2 high-reliability,
// bit 3 = 1, bits 4-6 W (the bit offset the block starts at); other
// values are kErrIllegalFunction. Source: the input (length bytes).
// Destination: the result area, its size in dword 6. Each command makes one
// deflate block with BFINAL 1 (ccp_deflate_block.h) and writes
//   bytes 0-3   CRC-32 (zlib's) of the input
//   bytes 4-5   the input length modulo 65,536
//   bytes 24-31 W in bits 12-14, X (the block's bits) in bits 15-62,
//               bit 63: header and block exceed the destination size
//               (then only the 32-byte header is written)
//   bytes 32..  the block, from bit W of byte 32; bits below W are 0.
// INIT and EOM are not looked at (each command is a whole block).
//
// Decompress (engine 0xE), zlib raw inflate. Function: bits 0-1 = 2,
// bit 2 high-reliability, bit 3 piecewise; a result area below 40 bytes is
// kErrLength. Output data go from byte 40, at most (size - 40) bytes.
//   Function 2 (one command): a fresh stream over the whole input.
//   Function 10 (piece or drain): INIT starts a fresh stream; otherwise the
//     queue's stream goes on (state kept across pieces and drains). When
//     the output area fills up, the engine keeps up to 4 KiB of the input
//     the decoder has not used (its input FIFO; a drain goes on from
//     there) and reports the rest of the piece as untaken.
//   Function 6 (high reliability): a fresh stream, one command.
// Normal result (functions 2, 10):
//   bytes 0-1   error code (bits 0-8): kZipErrData bad stream, kZipErrTruncated
//               an EOM command (or the one-command form) whose input ends
//               before the last block, kZipErrNoStream a piece without INIT
//               and no stream in progress, kZipErrInternal zlib failed
//   bytes 24-27 with the more-output flag: untaken input bytes; without
//               it: the input bytes that follow the stream's last block
//               (never decoded; a piece after the last block counts whole)
//   byte 28     bit 0: the output area filled up and more output may follow
//   bytes 32-39 bits 0-47 output bytes; bit 48: the one-command form did
//               not deliver the whole output (the area filled up)
// High-reliability result (function 6):
//   bytes 0-3   CRC-32 of the output   bytes 4-5 output length mod 65,536
//   bytes 6-7   error code             bytes 24-31 bits 15-62 output bytes,
//                                      bit 63: the output does not fit
//
// Knobs ("qlxsim ctl ccp DEV zip ..."), each for the n-th next command of
// its engine on the device (default 1), one knob per engine at a time:
//   zip inflate error <code> [n]   the result carries error code <code>
//   zip inflate count <v> [n]      the result reports <v> output bytes
//   zip inflate untaken <v> [n]    the result reports <v> untaken bytes and
//                                  the more-output flag
//   zip inflate idle [n]           the command takes no input and gives no
//                                  output but reports more output pending
//   zip deflate error [n]          the result's error bit is set
//   zip clear                      drops both knobs
#ifndef QLX_SIM_CCP_CCP_ZIP_H
#define QLX_SIM_CCP_CCP_ZIP_H

#include <string>
#include <vector>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

inline constexpr uint32_t kZipErrData = 0x01, kZipErrTruncated = 0x02, kZipErrNoStream = 0x04,
                          kZipErrInternal = 0x100;
inline constexpr uint32_t kCompressHeader = 32, kDecompressHeader = 40;
// Longest source and largest result area of one command (kErrLength above).
inline constexpr uint32_t kZipMaxLength = 64u << 20;

// InstallZipEngines: sets engines 0xD and 0xE of |table| with a fresh set of
// knobs that ZipControl(|table|, ...) reaches.
void InstallZipEngines(EngineTable *table);

// ZipControl: one "zip ..." line (tokens, "zip" first) for the device of
// |table|. 0 and "ok", -EINVAL for bad arguments or a table without the
// engines.
int ZipControl(const EngineTable *table, const std::vector<std::string> &t, std::string *reply);

}  // namespace qlx::sim::ccp

#endif
