// psp_attach.h - a process's attachment to the PSP shared state of a
// simulated machine, for tests of the PSP layer before its bring-up.
//
// Create() makes "/etc/psp_config" in the machine root (layout 4 unless
// told otherwise), maps it and creates both heaps as the initialising
// process does (psp_memory_init, heap_init with attach 0); the permanent
// heap is skipped for a guest. Attach() maps an existing record and
// attaches to its heaps as any later process does. Detach() (also run by
// the destructor) forgets the heaps and unmaps pages and record, so the
// next test starts clean; page files stay in the root, which the machine
// fixture removes.
#ifndef QLX_TESTS_SUPPORT_PSP_ATTACH_H
#define QLX_TESTS_SUPPORT_PSP_ATTACH_H

#include <cstdint>
#include <string>

namespace qlx::test {

class PspAttach {
 public:
  PspAttach() = default;
  ~PspAttach() { Detach(); }
  PspAttach(const PspAttach &) = delete;
  PspAttach &operator=(const PspAttach &) = delete;

  // "" on success, else what failed.
  // |mem2|: the record says reserved-memory mode before the heap is made.
  std::string Create(bool permanent_heap = true, uint8_t first_byte = 8, bool mem2 = false);
  std::string Attach(bool permanent_heap = true);
  void Detach();
  // Transport: what the bring-up gives the transport of this process:
  // the BAR found (|discover|: into the record, as the first process does)
  // and mapped, the PSP command mutex (the driver's mutex page when
  // |driver_mutex|, else the record's mailbox_mutex), the queue mutex, the
  // firmware build (and overcommit, above 2166) in the record, the ring
  // when |ring| and the build is above 1912 (psp_ring_buffer_queue_init, as
  // the initialising process does), and psp_dev_ready. "" or what failed.
  std::string Transport(uint32_t fw_build, bool driver_mutex = false, bool discover = true, bool ring = true);
  // ForgetInherited: in a forked child, drops the PSP state the parent's
  // attachment left in this process, so the child attaches afresh.
  static void ForgetInherited();

 private:
  std::string Map(bool create, uint8_t first_byte);
  bool mapped_ = false;
  int mutex_fd_ = -1;
  uint64_t *mutex_page_ = nullptr;
};

}  // namespace qlx::test

#endif
