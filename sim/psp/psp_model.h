// psp_model.h - PspDevice, the simulated PSP and its firmware.
//
// Owns the master PSP's register BAR and control page (both shared files the
// server creates) and one executor thread, the firmware: it runs one command
// at a time, as a firmware does.
//
// Paths into the firmware:
//  - Mailbox: a client writes PSP_REG_ADDR_LO, PSP_REG_ADDR_HI (address bits
//    32-55 in bits 0-23, the VID in bits 24-31) and then (id << 16) &
//    0x3FF0000 into PSP_REG_CMDRESP. Every write is traced in the control
//    page and rings the executor's bell; the executor reads the trace in
//    order, so a command uses the address registers written before its
//    command word. The answer is bit 31 | status in PSP_REG_CMDRESP.
//  - Legacy ring: mailbox command 0x0F with a psp_rb_desc arms the ring;
//    the tail register (ADDR_HI), the head register (ADDR_LO) and the word
//    0xE0000000 start it. The firmware works through the high-priority queue
//    and then the low one from head to tail, running only entries whose
//    status slot reads 0xFFFF and writing each result into that slot; then
//    it writes the heads back into the head register with bit 29 (bit 30
//    when the "early stop" knob cut the run short). The exit command 0x04
//    answers 25 and ends ring mode.
//  - Overcommit ring: the word 0x3040000 with a psp_rb_oc_desc. The firmware
//    runs the high queue from head to tail and polls the low queue's slots
//    up to the published tail while it runs (entries appended meanwhile run
//    when their slot turns 0xFFFF; an inactive slot that stays 0 for the
//    idle window ends the run). High entries always go before low ones. At
//    the end it writes both heads back into the descriptor and bit 31 |
//    status into PSP_REG_CMDRESP.
//  - Hypercalls 101 to 103 (guests), handed in by the server: the host keeps
//    the progress bits of the guest's status word, translates the guest's
//    physical addresses of the command buffer, the status block, the map
//    table and the fields the table lists, and runs the command here.
//
// Every location, length and count read from a client's buffer is bounded
// before use (status 3, 13 or 60); no client virtual address is followed.
// Commands are read through host-physical memory (the machine's page
// files), memory-encryption bit stripped. Command and register traces hold
// ids, paths, priorities, VIDs, sizes and table counts, never buffer
// contents; the model IKEK is never logged.
#ifndef QLX_SIM_PSP_PSP_MODEL_H
#define QLX_SIM_PSP_PSP_MODEL_H

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_periph.h"
#include "sim/shared/psp_ctl_page.h"

namespace qlx::sim::psp {

// PspSettings: the machine's "psp" description.
struct PspSettings {
  uint32_t fw_build = 2300;    // firmware build number
  bool offset_mode = true;     // 0x128 understood (else it answers 17)
  bool sme = false;            // memory encryption active (0x301 answers 1, else 2)
  bool null_fw = false;        // every command answers 0 and does nothing
  bool cert = true;            // a platform certificate is present (else 0x301/0x302 answer 21)
  bool guest = false;          // the machine is a guest (hypercalls accepted)
  uint64_t guest_offset = 0;   // guest-physical = host-physical + this
  std::array<uint8_t, 16> ikek{};  // the model's internal key-encryption key
  std::vector<uint8_t> chip_id;    // the id data of command 0x0C
};

// PhysFn: host-physical memory (false when a byte of the range is not memory).
using PhysFn = std::function<bool(uint64_t addr, void *buf, size_t len, bool write)>;

struct PspDeviceConfig {
  uint8_t *bar = nullptr;   // kBarSize bytes, shared
  qlx_psp_ctl_page *ctl = nullptr;
  PhysFn phys;
  PspSettings settings;
  // After a pass that did work the executor stays awake this long, polling
  // its bell, for the next register write before it sleeps on the bell:
  // machine.json "executor_spin_us", 0 = never.
  uint32_t spin_us = 0;
};

// KmRequest: one key-management command as the firmware sees it.
struct KmRequest {
  uint32_t id;        // 0x120, 0x122 or 0x128
  uint64_t pa;        // host-physical address of the buffer
  uint16_t vid;
  std::vector<uint8_t> *buf;  // the whole frame (size bytes); written back on return
  bool *write_back;           // set when buf changed
};

// KmService: the firmware's key-management service (its own model; the
// default knows only the firmware test command, sub-command 0).
class KmService {
 public:
  virtual ~KmService() = default;
  virtual uint16_t Run(const KmRequest &req) = 0;
  // Control: a line after "psp km "; 0 or -errno.
  virtual int Control(const std::string &line, std::string *reply) {
    (void)line;
    (void)reply;
    return -22;
  }
  // TakeDelayUs: the extra completion delay the last command asked for
  // (its batch entries times the per-entry cost), then 0.
  virtual uint64_t TakeDelayUs() { return 0; }
};

class PspDevice {
 public:
  explicit PspDevice(PspDeviceConfig cfg);
  ~PspDevice();
  PspDevice(const PspDevice &) = delete;
  PspDevice &operator=(const PspDevice &) = delete;

  void Start();
  void Stop();
  void SetKmService(std::unique_ptr<KmService> km);

  // Hypercall |nr| with arguments |a| from process |pid|; returns RAX.
  uint64_t Hypercall(pid_t pid, uint64_t nr, const uint64_t a[4]);
  // The SEV driver's platform command |cmd| (101 initialises the platform);
  // 0 or -errno, *error = the firmware error.
  int SevCommand(uint32_t cmd, uint32_t *error);
  // Driver-node knobs: NodeFails consumes one injected failure of |op|
  // ("enable", "pin", "barsize", "sev", "open") and returns its errno, or 0.
  int NodeFails(const std::string &op);
  void RecordPin(uint64_t va);
  // A control line after "psp " ("latency 500", "trace", ...).
  int Control(const std::string &line, std::string *reply);

 private:
  enum class Path { kMailbox, kRingLegacy, kRingOc, kHyper101, kHyper102, kHyper103 };
  enum class Ring { kIdle, kArmed, kLegacy, kLegacyStopped, kOvercommit };
  struct Cmd {
    uint32_t id;
    uint64_t pa;      // host-physical, SME bit stripped
    uint16_t vid;
    Path path;
    uint32_t map_entries;
    int prio;         // 1 high, 0 low, -1 none (mailbox)
  };
  struct TraceRec {
    uint64_t seq;
    uint32_t id, sub, size, map_entries;
    uint16_t vid, status;
    Path path;
    int prio;
  };
  struct Pending {  // a completion held back by the latency knobs
    uint64_t due_ns;  // UINT64_MAX: until "release"
    bool ring;
    std::function<void()> fn;
  };
  struct HyperJob {
    uint64_t nr;
    uint32_t word;
    uint64_t cmd_hpa, status_hpa, map_hpa;
    uint64_t key;  // 103: inflight key
  };
  struct Inflight {  // hypercall 103 commands
    bool done = false;
    uint16_t status = 0;
  };

  uint32_t Load(uint32_t off) const;
  void Store(uint32_t off, uint32_t v);
  bool Phys(uint64_t addr, void *buf, size_t len, bool write);
  static uint64_t Strip(uint64_t addr) { return addr & ~kSmeBit; }  // the memory-encryption bit

  void Executor();
  bool SpinForBell(uint32_t seen, uint64_t *nap);
  bool DrainTrace();
  void OnCommandWord(uint32_t word);
  void Complete(bool ring, uint16_t status, std::function<void(uint16_t)> fn);
  bool RunPending(uint64_t now, uint64_t *next_due);
  bool RingBlocked();

  // Firmware (psp_fw.cpp).
  uint16_t RunCommand(const Cmd &c);
  uint16_t Execute(const Cmd &c, uint32_t *sub, uint32_t *size);
  uint16_t Platform(const Cmd &c);
  uint16_t KeyManagement(const Cmd &c, uint32_t *sub, uint32_t *size);
  bool InjectedStatus(uint32_t id, uint16_t *status);

  // Periphery: fuses, TPCM, TPM and logs (psp_fw_fuse.cpp, psp_fw_tpcm.cpp,
  // psp_fw_tpm.cpp, psp_fw_log.cpp, psp_periph_control.cpp).
  bool Periphery(const Cmd &c, uint16_t *status);
  uint16_t Fuse(const Cmd &c);
  uint16_t Tpcm(const Cmd &c);
  uint16_t Tpm(const Cmd &c);
  uint16_t PmuLog(const Cmd &c);
  uint16_t UserLog(const Cmd &c);
  int PeripheryControl(const std::string &line, std::string *reply);
  int TpmControl(std::istringstream &in, std::string *reply);
  int LogControl(std::istringstream &in, std::string *reply);

  // Rings (psp_ring.cpp).
  uint16_t TakeRings(const uint8_t *d, const size_t offs[4]);
  uint16_t ArmLegacy(uint64_t desc);
  void StartLegacy(uint32_t heads, uint32_t tails);
  void StartOvercommit(uint64_t desc);
  bool RingStep();
  bool RunSlot(bool high, uint32_t pos);
  void Advance(bool high);
  bool LowInactive(bool *ended);
  void EndRun(bool early, uint16_t status);
  void StopLegacy(bool early);
  void FinishOvercommit(uint16_t status);
  uint16_t ExitRing();

  // Hypercalls (psp_guest.cpp).
  bool GuestToHost(uint64_t gpa, uint64_t *hpa) const;
  uint16_t RunGuest(const HyperJob &j);
  bool RunHyperJobs();

  void Trace(const Cmd &c, uint32_t sub, uint32_t size, uint16_t status);
  std::string DumpTrace(size_t n);
  std::string DumpCounters();
  std::string DumpRegTrace(size_t n) const;
  void Bump(const std::string &name, uint64_t by = 1);

  PspDeviceConfig cfg_;
  uint8_t *bar_;
  qlx_psp_ctl_page *ctl_;
  std::unique_ptr<KmService> km_;
  std::thread thread_;
  std::atomic<bool> stop_{true};
  std::mutex run_mu_;  // serialises Start and Stop

  // Executor-only state.
  uint64_t cursor_ = 0;
  uint32_t last_lo_ = 0, last_hi_ = 0;
  Ring ring_ = Ring::kIdle;
  uint64_t rb_[4] = {};  // legacy: lo cmd, lo stat, hi cmd, hi stat (host-physical)
  uint64_t oc_desc_ = 0;
  uint32_t hi_head_ = 0, hi_tail_ = 0, lo_head_ = 0, lo_tail_ = 0;
  uint32_t run_entries_ = 0;     // entries run since the ring started
  uint64_t idle_since_ns_ = 0;   // overcommit: the low head's slot first read inactive
  std::deque<Pending> pending_;
  uint8_t platform_state_ = 0;   // 0 uninitialised, 1 initialised

  // Shared with the server's threads (mu_).
  std::mutex mu_;
  std::deque<HyperJob> jobs_;
  std::map<uint64_t, Inflight> inflight_;
  std::deque<uint32_t> hyper_script_;  // progress codes the next hypercalls answer
  bool hyper_result_set_ = false;
  uint64_t hyper_result_ = 0;
  std::map<uint32_t, std::pair<uint32_t, uint16_t>> inject_;  // id -> (countdown, status)
  std::map<uint32_t, bool> unsupported_;                      // id -> answers 17
  std::map<std::string, std::pair<uint32_t, int>> node_fail_;  // op -> (count, errno)
  std::vector<uint64_t> pins_;
  std::map<std::string, uint64_t> counters_;
  std::vector<TraceRec> trace_;
  size_t trace_next_ = 0;
  uint64_t trace_seq_ = 0;
  bool cert_ = true;
  bool dead_ = false;             // CMDRESP reads all ones; commands are not answered
  uint64_t latency_us_ = 0;
  uint64_t late_ms_ = 0;          // one-shot: the next completion this late
  uint32_t never_ = 0;            // the next N completions are held until "release"
  uint32_t early_stop_ = 0;       // a ring run stops after this many entries (0: never)
  bool start_refused_ = false;
  uint16_t start_status_ = 0;
  bool exit_status_set_ = false;
  uint16_t exit_status_ = 0;
  uint64_t oc_idle_us_ = 200;
  std::atomic<bool> release_{false};
  std::atomic<uint64_t> spin_hits_{0};  // register writes the spin caught (no futex wake needed)
  std::shared_ptr<PeriState> peri_ = MakePeriState();
};

}  // namespace qlx::sim::psp

#endif
