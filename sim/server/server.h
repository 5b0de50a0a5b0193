// server.h - the qlxsim server: one per machine root.
//
// It owns the machine's fake trees, the simulated devices and their models,
// the VFIO containers and groups, the module and kernel ccp nodes, the DMA
// tables, and the client connections on <root>/sim.sock (one thread per
// connection; a client that dies mid-command only ends its own thread).
//
// Open file descriptions: the server keeps one descriptor of every open
// file description a client registered (or used), and recognises a
// received descriptor with kcmp(KCMP_FILE). It drops its copy when no other
// process holds the description any more (checked after a client's close,
// when a connection ends and periodically), which is the "last close" of a
// container (its DMA mappings go) or of a group (it can be opened again).
#ifndef QLX_SIM_SERVER_SERVER_H
#define QLX_SIM_SERVER_SERVER_H

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "sim/server/dma.h"
#include "sim/server/machine.h"
#include "sim/psp/psp_model.h"
#include "sim/server/pci_hotplug.h"
#include "sim/shared/sim_device.h"
#include "sim/shared/sim_proto.h"

namespace qlx::sim {

// kResource: a function's sysfs "resource<N>" file; mapping it maps BAR N.
// kPspConfig, kPspBar, kSev: the PSP driver's nodes (the BAR also as the
// master PSP function's sysfs "resource2") and the SEV driver's node.
enum class NodeKind { kContainer, kGroup, kDevice, kCcpNode, kShare, kNoiommu, kMig, kResource, kOther,
                      kPspConfig, kPspBar, kSev };

struct Container;

struct Group {
  int num = -1;
  bool noiommu = false;
  std::vector<std::string> names;  // device names (PCI address or mdev uuid)
  struct Ofd *owner = nullptr;     // the open group descriptor, if any
  std::shared_ptr<Container> container;
};

struct Container {
  int type = 0;  // 0 none, VFIO_TYPE1_IOMMU / VFIO_TYPE1v2_IOMMU / VFIO_NOIOMMU_IOMMU
  std::vector<Group *> groups;
  DmaTable dma;
};

struct Node {
  NodeKind kind = NodeKind::kOther;
  std::string sys;   // system path ("/dev/vfio/3")
  std::string real;  // path in the root
  int group = -1;    // kGroup
  int dev = -1;      // kDevice, kCcpNode, kResource: device index
  int region = -1;   // kResource: the BAR
  dev_t st_dev = 0;  // identity of the node file
  ino_t st_ino = 0;
};

struct Ofd {
  int fd = -1;       // the server's own descriptor of this description
  Node *node = nullptr;
  std::shared_ptr<Container> container;  // kContainer
  Group *group = nullptr;                // kGroup
  int misses = 0;    // periodic checks that found no other holder
};

class SimDevice;

class Server {
 public:
  Server(std::string root, MachineCfg cfg);
  ~Server();
  // Start builds the trees, devices and socket; false with |err|.
  bool Start(std::string *err);
  // Run serves until a "stop" control line or Shutdown().
  void Run();
  void Shutdown();
  // Reboot: what a machine's restart drops: the page files in the
  // hugetlbfs mounts and their physical bases, /run (but the server's own
  // run/qlxsim), /var/run and /dev/shm, and the key store's volatile part.
  // Files on disk (/etc, /var/lib, the store) stay. For a machine no
  // library process is attached to.
  int Reboot();
  // SetOwner: stop once process |pid| is gone (0: no owner). Before Start.
  void SetOwner(pid_t pid) { owner_ = pid; }

  // Used by the devices' DMA view (any thread).
  bool Faulted(uint64_t addr, size_t len);  // an injected DMA fault covers a byte
  bool SharedAccess(uint64_t addr, void *buf, size_t len, bool write);
  bool PhysAccess(uint64_t addr, void *buf, size_t len, bool write);

 private:
  struct Conn {
    int fd;
    pid_t pid;
  };
  void serve(Conn c);
  void reaper();
  int dispatch(const Conn &c, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
               SimRep *rep, std::vector<uint8_t> *out, std::vector<int> *ofds);

  // Open file descriptions; the caller holds mu_.
  Node *node_of_fd(int fd);
  Ofd *find_ofd(int fd, bool add);
  void release_ofd(Ofd *o);
  void sweep(const std::vector<Node *> &nodes, bool periodic);
  // The processes that may hold the machine's descriptions: the owner, the
  // connected clients and all their descendants. False without an owner
  // (or when the process tree cannot be read): every process then counts.
  bool family(std::vector<pid_t> *pids);

  int op_open(const Conn &c, const SimReq &req, int fd);
  int op_ioctl(const Conn &c, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
               SimRep *rep, std::vector<uint8_t> *out, std::vector<int> *ofds);
  int ioctl_container(const Conn &c, Ofd *o, const SimReq &req, const uint8_t *in,
                      std::vector<uint8_t> *out);
  int ioctl_group(Ofd *o, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
                  std::vector<uint8_t> *out, std::vector<int> *ofds);
  int ioctl_device(Ofd *o, const SimReq &req, const uint8_t *in, std::vector<int> &fds,
                   std::vector<uint8_t> *out);
  int ioctl_module(const Conn &c, Ofd *o, const SimReq &req, const uint8_t *in,
                   std::vector<uint8_t> *out);
  void AfterPlainWrite(int fd);
  int op_rw(const Conn &c, Ofd *o, const SimReq &req, const uint8_t *in, int fd, std::vector<uint8_t> *out);
  int op_mmap(Ofd *o, const SimReq &req, SimRep *rep, std::vector<int> *ofds);
  int control(const std::string &line, std::string *reply);
  void update_routes();

  // The PSP (psp_host.cpp).
  bool start_psp(std::string *err);
  void stop_psp();
  bool is_psp_node(const Ofd *o) const;
  int psp_ioctl(Ofd *o, const SimReq &req, const uint8_t *in, std::vector<uint8_t> *out);
  int psp_mmap(Ofd *o, const SimReq &req, SimRep *rep, std::vector<int> *ofds);
  int psp_hypercall(const Conn &c, const SimReq &req, const uint8_t *in, SimRep *rep);
  int psp_control(const std::string &line, std::string *reply);

  bool orphaned();  // the owner or the root is gone

  std::string root_;
  MachineCfg cfg_;
  pid_t owner_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // everything below
  std::map<std::string, std::unique_ptr<Node>> nodes_;  // by real path
  std::vector<std::unique_ptr<Ofd>> ofds_;
  std::map<int, std::unique_ptr<Group>> groups_;
  std::vector<std::unique_ptr<SimDevice>> devices_;
  std::shared_ptr<DmaTable> shared_iommu_;  // the module's shared IOMMU range
  std::unique_ptr<PhysMem> phys_;
  std::unique_ptr<psp::PspDevice> psp_;
  uint8_t *psp_bar_ = nullptr;      // the PSP's register BAR (shared file)
  void *psp_ctl_ = nullptr;         // its control page
  uint8_t *psp_mutex_ = nullptr;    // the PSP driver's mutex page
  std::vector<std::pair<uint64_t, uint64_t>> dma_faults_;  // injected [start, end)
  std::mutex fault_mu_;
  std::atomic<bool> any_faults_{false};  // !dma_faults_.empty(): DMA skips the lock when false
  bool reset_clears_ = false;
  std::atomic<int> ioctl_delay_ms_{0};  // each request stalls this long (tests)
  int ccp_eagain_ = 0;        // 0x3B84 answers EAGAIN this many more times
  bool ccp_open_fail_ = false;   // opening a kernel ccp node fails (EACCES)
  bool ccp_query_fail_ = false;  // 0x3B85 fails (EIO)
  std::set<int> ccp_user_;       // devices whose kernel ccp node was set to user mode
  uint32_t next_mig_idx_ = 0;
  std::map<std::string, uint64_t> counters_;
  std::unique_ptr<PciHotplug> hotplug_;
  std::thread reaper_;
  std::atomic<int> live_conns_{0};
  std::atomic<bool> sweep_soon_{false};
  std::mutex conn_mu_;
  std::set<int> conn_fds_;  // open connections, shut down by Shutdown()
  std::multiset<pid_t> conn_pids_;  // their peers' process ids
  std::mutex reap_mu_;
  std::condition_variable reap_cv_;
};

}  // namespace qlx::sim

#endif
