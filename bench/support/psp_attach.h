// psp_attach.h - a benchmark program's PSP state on its simulated machine:
// the shared record created fresh with its normal DMA heap, and, for the
// transport, the master PSP's registers mapped, the mailbox mutex word,
// the firmware build and (above build 1912) the command ring.
#ifndef QLX_BENCH_SUPPORT_PSP_ATTACH_H
#define QLX_BENCH_SUPPORT_PSP_ATTACH_H

#include <cstdint>

namespace qlx::bench {

// PspCreate: the record and its normal heap; false on any failure.
bool PspCreate();
// PspTransport: after PspCreate, what the bring-up gives the transport.
bool PspTransport(uint32_t fw_build);
// PspRelease: unmaps what PspCreate and PspTransport mapped.
void PspRelease();

}  // namespace qlx::bench

#endif
