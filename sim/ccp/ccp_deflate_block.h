// ccp_deflate_block.h - the compress engine's encoder: one raw deflate
// block (RFC 1951) per call.
//
// zlib decides its own block boundaries, so the engine does not use it to
// compress: this encoder finds matches with a hash chain inside the input
// (a 32 KiB window that never reaches before the input's first byte), codes
// them with the fixed Huffman codes (BTYPE 01), and emits a stored block
// (BTYPE 00) instead when that is shorter and the input is at most 65,535
// bytes. Nothing of the library is used.
#ifndef QLX_SIM_CCP_CCP_DEFLATE_BLOCK_H
#define QLX_SIM_CCP_CCP_DEFLATE_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx::sim::ccp {

// Largest input of a stored block.
inline constexpr size_t kStoredMax = 65535;

// EncodeDeflateBlock: writes one block holding in[0..len) with BFINAL
// |final| into |out|, starting at bit |w| (0-7) of out[0] (bits are filled
// from the least significant bit, as deflate packs them). Bits below |w| in
// out[0] and the bits after the block's last one in its last byte are 0.
// |out| is resized to ceil((w + X) / 8) bytes; returns X, the number of bits
// of the block (header to end code, stored padding included).
uint64_t EncodeDeflateBlock(const uint8_t *in, size_t len, unsigned w, bool final,
                            std::vector<uint8_t> *out);

}  // namespace qlx::sim::ccp

#endif
