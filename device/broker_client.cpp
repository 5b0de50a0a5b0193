// The library's side of the device-broker protocol: asks qlxd for its
// descriptors and turns the reply into a qlx_client record.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/broker_proto.h"
#include "foundation/log.h"
#include "platform/path.h"
#include "qlx_broker.h"

namespace {

// Every receive from the daemon is bounded: a daemon that accepts and then
// says nothing must not hang library start-up.
constexpr int kReceiveTimeoutSec = 5;

// Connects a stream socket to the daemon at the system path |path|.
// Returns the socket or -1 (logged).
int ConnectDaemon(const char *path) {
  char resolved[4096];
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL: with the 108 bytes Linux gives it, 107 characters
  // fit and 108 are refused. A path that cannot be resolved is logged with the same ENAMETOOLONG
  // text.
  if (qlx_plat_path(path, resolved, sizeof resolved) != 0 ||
      std::strlen(resolved) >= sizeof addr.sun_path) {
    QLX_LOG(QLX_LOG_ERR, "Failed to connect to %s: %s\n", path, std::strerror(ENAMETOOLONG));
    return -1;
  }
  std::memcpy(addr.sun_path, resolved, std::strlen(resolved) + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create socket: %s\n", std::strerror(errno));
    return -1;
  }
  if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to connect to %s: %s\n", path, std::strerror(errno));
    close(s);
    return -1;
  }
  // The same limit is set for sending, so a daemon that stops reading cannot block the request for
  // ever either. When it runs out, the call fails and the caller reports an ordinary send or
  // receive error.
  struct timeval tv = {kReceiveTimeoutSec, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

// Resets the record without closing or freeing what it held. Descriptors start at -1 because 0 is
// a valid descriptor, and with null arrays the first realloc acts as malloc.
void ClearClient(qlx_client *c) {
  c->container_fd = -1;
  c->groups = nullptr;
  c->group_count = 0;
  c->devices = nullptr;
  c->device_count = 0;
}

void CloseAll(const std::vector<int> &fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// State of one reply walk.
struct ReplyWalk {
  // The record being filled. A descriptor stored in it belongs to it from then on and is closed by
  // qlx_client_cleanup.
  qlx_client *c;
  const std::vector<int> *fds;
  // One flag for each entry of fds, set when TakeFd hands the entry out. After the walk
  // qlx_client_send_cmd closes the entries whose flag is still false, so the vector must be sized
  // to fds before the first element is handled.
  std::vector<bool> taken;
  size_t k = 0;
  // Index in c->groups of the group added last, -1 before the first. Device descriptors are filed
  // under this group, so the order of elements in the reply decides which group a device belongs
  // to.
  int g = -1;
  // Set by an info element and cleared by the descriptor element that uses it, so one info record
  // serves one descriptor. device_pending works the same way.
  bool group_pending = false;
  qlxd_group_info group{};
  bool device_pending = false;
  qlxd_device_info device{};

  // The next received descriptor, or -1 when the reply names more
  // descriptors than it carried (an unreadable reply).
  int TakeFd() {
    if (k >= fds->size()) return -1;
    taken[k] = true;
    return (*fds)[k++];
  }
};

// Handles one element; returns 0, or -3 for an unreadable reply / no memory.
int OnElement(ReplyWalk &w, const qlx_tlv_view &e) {
  qlx_client *c = w.c;
  switch (e.type) {
    case TLV_CONTAINER_FD: {
      int fd = w.TakeFd();
      if (fd < 0) return -3;
      if (c->container_fd >= 0) close(c->container_fd);  // a second one replaces the first
      c->container_fd = fd;
      QLX_LOG(QLX_LOG_DEBUG, "Received container_fd=%d from fd[%zu]\n", fd, w.k - 1);
      return 0;
    }
    case TLV_GROUP_INFO:
      if (e.length != sizeof(qlxd_group_info)) {
        QLX_LOG(QLX_LOG_ERR, "Invalid group info size\n");
        return 0;
      }
      std::memcpy(&w.group, e.value, sizeof w.group);
      QLX_LOG(QLX_LOG_DEBUG, "Received group info: group_id=%d, device_count=%d\n",
              static_cast<int>(w.group.group_id), static_cast<int>(w.group.device_count));
      w.group_pending = true;
      return 0;
    case TLV_GROUP_FD: {
      if (!w.group_pending) {
        QLX_LOG(QLX_LOG_ERR, "Received group FD without group info\n");
        return 0;
      }
      int fd = w.TakeFd();
      if (fd < 0) return -3;
      // w.g is the index of the last group, so w.g + 2 is the new count: -1 gives room for 1
      // group, 0 for 2. The result goes to a separate pointer because a failed realloc leaves the
      // old array valid, and qlx_client_cleanup still has to free it.
      auto *ng = static_cast<qlx_client_group *>(
          realloc(c->groups, sizeof(qlx_client_group) * static_cast<size_t>(w.g + 2)));
      if (ng == nullptr) {
        QLX_LOG(QLX_LOG_ERR, "Failed to allocate memory for groups\n");
        // TakeFd has already flagged this descriptor as taken, so the sweep after the walk will
        // skip it. It is not in the record either, which leaves this as the place to close it.
        close(fd);
        return -3;
      }
      c->groups = ng;
      ++w.g;
      // The group's device count starts at 0 and grows with each device descriptor stored. The
      // count announced in the info element is only logged.
      c->groups[w.g] = {static_cast<int>(w.group.group_id), fd, 0};
      c->group_count = w.g + 1;
      QLX_LOG(QLX_LOG_DEBUG, "Received group_fd=%d from fd[%zu] for group_id=%d\n", fd, w.k - 1,
              static_cast<int>(w.group.group_id));
      w.group_pending = false;
      return 0;
    }
    case TLV_DEVICE_INFO:
      if (e.length != sizeof(qlxd_device_info)) {
        QLX_LOG(QLX_LOG_ERR, "Invalid device info size\n");
        return 0;
      }
      std::memcpy(&w.device, e.value, sizeof w.device);
      // The address comes from the reply and may lack its terminator. Ending it here bounds the %s
      // below and the strlen that is used when the device is stored.
      w.device.pci_addr[sizeof w.device.pci_addr - 1] = '\0';
      QLX_LOG(QLX_LOG_DEBUG, "Received device info: pci_addr=%s, group_id=%d\n", w.device.pci_addr,
              static_cast<int>(w.device.group_id));
      w.device_pending = true;
      return 0;
    case TLV_DEVICE_FD: {
      if (!w.device_pending) {
        QLX_LOG(QLX_LOG_ERR, "Received device FD without device info\n");
        return 0;
      }
      if (w.g < 0) {
        QLX_LOG(QLX_LOG_ERR, "Received device FD without group context\n");
        return 0;
      }
      int fd = w.TakeFd();
      if (fd < 0) return -3;
      auto *nd = static_cast<qlx_client_device *>(realloc(
          c->devices, sizeof(qlx_client_device) * static_cast<size_t>(c->device_count + 1)));
      if (nd == nullptr) {
        QLX_LOG(QLX_LOG_ERR, "Failed to allocate memory for devices\n");
        close(fd);
        return -3;
      }
      c->devices = nd;
      qlx_client_device &d = c->devices[c->device_count];
      std::memset(d.pci_addr, 0, sizeof d.pci_addr);
      std::memcpy(d.pci_addr, w.device.pci_addr, std::strlen(w.device.pci_addr));
      d.device_fd = fd;
      // An index is kept rather than a pointer, because a later group can make realloc move the
      // groups array.
      d.group_index = w.g;
      ++c->device_count;
      ++c->groups[w.g].device_count;
      QLX_LOG(QLX_LOG_DEBUG, "Received device_fd=%d from fd[%zu] for device %s in group %d\n", fd,
              w.k - 1, d.pci_addr, w.g);
      w.device_pending = false;
      return 0;
    }
    default:
      QLX_LOG(QLX_LOG_ERR, "Unknown TLV type: %d\n", e.type);
      return 0;
  }
}

// Collects the descriptors of every SCM_RIGHTS message; returns false when
// the control data was cut or carried more than the client accepts (the
// descriptors collected are then closed).
bool CollectFds(struct msghdr *msg, std::vector<int> *fds) {
  bool ok = true;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header, so that is taken off first. On 64-bit Linux three descriptors
    // give a cmsg_len of 28, and (28 - 16) / 4 = 3.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    std::vector<int> cur(n);
    if (n > 0) std::memcpy(cur.data(), CMSG_DATA(c), n * sizeof(int));
    CloseAll(*fds);  // a later array replaces an earlier one
    *fds = std::move(cur);
    // An array over the limit is still stored in fds first, so that the failure branch below
    // closes all of its descriptors.
    if (n > QLXD_CLIENT_MAX_FDS) ok = false;
  }
  // MSG_CTRUNC means the control buffer was too small for what was sent. The descriptors that did
  // arrive are open in this process and must be closed before the reply is refused.
  if (!ok || (msg->msg_flags & MSG_CTRUNC)) {
    CloseAll(*fds);
    fds->clear();
    return false;
  }
  return true;
}

}  // namespace

// Builds one request and sends it: the command element, then the names if there are any, then the
// group number, which goes out only with CREATE_VCCP_DEVICES and a positive value. Returns 0, or
// -1 after logging. The socket stays open and belongs to the caller.
int qlx_send_command(int sock, int command, const char **names, int count, int group_num) {
  uint8_t buf[QLXD_MAX_REQUEST] = {};
  size_t off = 0;
  int32_t cmd = command;
  qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_COMMAND, &cmd, 4);
  if (names != nullptr && count > 0) {
    size_t total = 0;
    // Names travel as one block, each with its NUL. {"ab", NULL, "c"} gives 3 + 0 + 2 = 5 bytes.
    // The copy loop below must skip the same null entries, or it would not match the size computed
    // here.
    for (int i = 0; i < count; ++i) total += names[i] ? std::strlen(names[i]) + 1 : 0;
    if (total > 0) {
      // The element length is passed as a uint16_t, so a larger total would be cut by the cast
      // below.
      if (total > 0xFFFF) {
        QLX_LOG(QLX_LOG_ERR, "Failed to add device names TLV\n");
        return -1;
      }
      auto *tmp = static_cast<char *>(malloc(total));
      if (tmp == nullptr) {
        QLX_LOG(QLX_LOG_ERR, "Failed to allocate memory for device names\n");
        return -1;
      }
      size_t p = 0;
      for (int i = 0; i < count; ++i) {
        if (names[i] == nullptr) continue;
        size_t l = std::strlen(names[i]) + 1;
        std::memcpy(tmp + p, names[i], l);
        p += l;
      }
      int rc = qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_DEVICE_NAMES, tmp,
                                     static_cast<uint16_t>(total));
      free(tmp);
      if (rc != 0) {
        QLX_LOG(QLX_LOG_ERR, "Failed to add device names TLV\n");
        return -1;
      }
    }
  }
  if (command == CREATE_VCCP_DEVICES && group_num > 0) {
    int32_t n = group_num;
    if (qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_VCCP_GROUP_NUM, &n, 4) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to add VCCP group number TLV\n");
      return -1;
    }
  }
  // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; otherwise SIGPIPE
  // could end the process that loaded the library.
  if (send(sock, buf, off, MSG_NOSIGNAL) < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to send command: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

extern "C" int qlx_client_init(const char *socket_path, qlx_client *client) {
  return qlx_client_send_cmd(socket_path, client, GET_ALL_DEVICES, nullptr, 0);
}

// Sends one command and fills the client from the reply. The record is reset first without
// releasing anything, so one that still holds an earlier reply must go through qlx_client_cleanup
// before it is reused. On success the caller owns the descriptors and arrays; on failure after the
// argument check the record is left empty.
extern "C" int qlx_client_send_cmd(const char *socket_path, qlx_client *client, int command,
                                   const char **device_names, int count) {
  if (socket_path == nullptr || client == nullptr) return QLXD_ERR_INVALID;
  ClearClient(client);
  int s = ConnectDaemon(socket_path);
  if (s < 0) return QLXD_ERR_CONNECT;
  if (qlx_send_command(s, command, device_names, count, 0) != 0) {
    close(s);
    return QLXD_ERR_CONNECT;
  }
  uint8_t data[QLXD_DEVICE_REPLY_MAX];
  // One extra descriptor of room so an over-full array shows as too many
  // rather than being cut silently by the kernel.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * (QLXD_CLIENT_MAX_FDS + 1))];
  struct iovec iov = {data, sizeof data};
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive, leaving no
  // moment in which another thread's fork and exec could inherit them.
  ssize_t n = recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
  std::vector<int> fds;
  // The control data is examined only when recvmsg succeeded. A result of 0 bytes is treated as a
  // failure too, and any descriptors collected with it are closed below.
  bool fds_ok = n >= 0 && CollectFds(&msg, &fds);
  if (n <= 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to receive message: %s\n",
            n == 0 ? "connection closed without a reply" : std::strerror(errno));
    CloseAll(fds);
    close(s);
    return QLXD_ERR_RECEIVE;
  }
  if (!fds_ok) {
    QLX_LOG(QLX_LOG_ERR, "Too many file descriptors received\n");
    close(s);
    return QLXD_ERR_RECEIVE;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Received %zu file descriptors\n", fds.size());

  ReplyWalk w;
  w.c = client;
  w.fds = &fds;
  w.taken.assign(fds.size(), false);
  size_t off = 0;
  qlx_tlv_view e;
  int rc = 0, st;
  // A result of 1 means an element was read, and a negative one means the data is malformed. When
  // OnElement fails, the loop leaves with st still 1, so the check below does not replace rc.
  while ((st = qlx_tlv_next(data, static_cast<size_t>(n), &off, &e)) == 1) {
    if ((rc = OnElement(w, e)) != 0) break;
  }
  if (st < 0 && rc == 0) rc = QLXD_ERR_INVALID;
  // Descriptors no element took are ours to close.
  for (size_t i = 0; i < fds.size(); ++i)
    if (!w.taken[i]) close(fds[i]);
  close(s);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to parse TLV data\n");
    // Elements handled before the failure may already have stored descriptors and arrays in the
    // record. This releases them, while the sweep above dealt with the ones nobody took.
    qlx_client_cleanup(client);
    return QLXD_ERR_INVALID;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Successfully initialized QLX client with %d groups and %d devices\n",
          client->group_count, client->device_count);
  return QLXD_OK;
}

// Closes every stored descriptor, frees both arrays and resets the record, so a second call does
// nothing. The record must have been set up by qlx_client_send_cmd or qlx_client_init, since the
// counts and pointers are used as they stand.
extern "C" void qlx_client_cleanup(qlx_client *client) {
  if (client == nullptr) return;
  for (int i = 0; i < client->device_count; ++i)
    if (client->devices[i].device_fd >= 0) close(client->devices[i].device_fd);
  free(client->devices);
  for (int i = 0; i < client->group_count; ++i)
    if (client->groups[i].group_fd >= 0) close(client->groups[i].group_fd);
  free(client->groups);
  if (client->container_fd >= 0) close(client->container_fd);
  ClearClient(client);
}

// Exact, case-sensitive match on the address text. The result points into the client's own array,
// so it must not be freed and is invalid after qlx_client_cleanup.
extern "C" qlx_client_device *qlx_find_device_by_pci_addr(qlx_client *client, const char *pci_addr) {
  if (client == nullptr || pci_addr == nullptr || client->devices == nullptr || client->device_count <= 0)
    return nullptr;
  for (int i = 0; i < client->device_count; ++i)
    if (std::strcmp(client->devices[i].pci_addr, pci_addr) == 0) return &client->devices[i];
  return nullptr;
}

extern "C" qlx_client_group *qlx_find_group_by_id(qlx_client *client, int group_id) {
  if (client == nullptr || client->groups == nullptr || client->group_count <= 0) return nullptr;
  for (int i = 0; i < client->group_count; ++i)
    if (client->groups[i].group_id == group_id) return &client->groups[i];
  return nullptr;
}

// Asks for num groups and waits for a status reply, which carries no descriptors and so needs a
// plain recv. Returns QLXD_OK only when the daemon reported status 0.
extern "C" int qlx_send_vccp_create_command(const char *socket_path, int num) {
  if (socket_path == nullptr || num <= 0) return QLXD_ERR_INVALID;
  int s = ConnectDaemon(socket_path);
  if (s < 0) return QLXD_ERR_CONNECT;
  if (qlx_send_command(s, CREATE_VCCP_DEVICES, nullptr, 0, num) != 0) {
    close(s);
    return QLXD_ERR_CONNECT;
  }
  uint8_t buf[QLXD_STATUS_REPLY_MAX] = {};
  ssize_t n = recv(s, buf, sizeof buf - 1, 0);
  close(s);
  if (n <= 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to receive response from daemon\n");
    return QLXD_ERR_RECEIVE;
  }
  // Starts as a failure, so a reply without a 4-byte status element is not mistaken for success.
  // If several arrive, the last one counts.
  int result = -3;
  char reason[QLXD_STATUS_REPLY_MAX] = {};
  bool have_reason = false;
  size_t off = 0;
  qlx_tlv_view e;
  int st;
  while ((st = qlx_tlv_next(buf, static_cast<size_t>(n), &off, &e)) == 1) {
    if (e.length == 0) continue;
    if (e.type == TLV_RESULT_STATUS) {
      if (e.length == 4) {
        int32_t v;
        std::memcpy(&v, e.value, 4);
        result = v;
        QLX_LOG(QLX_LOG_DEBUG, "Received result status: %d\n", result);
      }
    } else if (e.type == TLV_ERROR_REASON) {
      // The copy is always terminated, also when the sender left the NUL out.
      std::memcpy(reason, e.value, e.length);
      reason[e.length < sizeof reason ? e.length : sizeof reason - 1] = '\0';
      have_reason = true;
      QLX_LOG(QLX_LOG_DEBUG, "Received error reason: %s\n", reason);
    } else {
      QLX_LOG(QLX_LOG_DEBUG, "Received unknown TLV type: %d\n", e.type);
    }
  }
  if (st < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to parse TLV response from daemon\n");
    return QLXD_ERR_INVALID;
  }
  if (result != 0) {
    QLX_LOG(QLX_LOG_ERR, "VCCP creation failed: %s\n", have_reason ? reason : "Unknown error");
    return QLXD_ERR_VCCP;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Successfully created VCCP devices for %d groups\n", num);
  return QLXD_OK;
}

extern "C" int qlx_create_vccp_devices_via_daemon(int num) {
  // Only the upper limit is checked here; zero and negative numbers are refused by
  // qlx_send_vccp_create_command. Its different error codes all become -1 for the caller.
  if (num > QLXD_MAX_VCCP_GROUPS) {
    QLX_LOG(QLX_LOG_ERR, "VCCP group number %d exceeds maximum allowed value %d\n", num,
            QLXD_MAX_VCCP_GROUPS);
    return -1;
  }
  return qlx_send_vccp_create_command(QLXD_SOCKET_PATH, num) == 0 ? 0 : -1;
}
