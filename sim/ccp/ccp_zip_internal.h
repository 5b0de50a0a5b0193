// ccp_zip_internal.h - what the compress and decompress engine files share:
// the knobs of one device and the two handlers (see ccp_zip.h).
#ifndef QLX_SIM_CCP_CCP_ZIP_INTERNAL_H
#define QLX_SIM_CCP_CCP_ZIP_INTERNAL_H

#include <cstdint>
#include <mutex>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

enum class ZipKnobKind { kNone, kError, kCount, kUntaken, kIdle };

// ZipKnob: one armed knob; Take() counts commands down and hands the knob
// out (once) on the n-th.
struct ZipKnob {
  ZipKnobKind kind = ZipKnobKind::kNone;
  uint64_t value = 0;
  uint64_t countdown = 0;
};

class ZipKnobs {
 public:
  void Arm(bool inflate, ZipKnobKind kind, uint64_t value, uint64_t nth);
  void Clear();
  // The knob for this command of the engine (kind kNone when none fires).
  ZipKnob Take(bool inflate);

 private:
  std::mutex mu_;
  ZipKnob knob_[2];  // [0] deflate, [1] inflate
};

EngineStatus CompressEngine(EngineCall &call, ZipKnobs &knobs);
EngineStatus DecompressEngine(EngineCall &call, ZipKnobs &knobs);

// Little-endian stores into a result header.
inline void PutLe(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace qlx::sim::ccp

#endif
