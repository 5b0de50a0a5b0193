// One connection of the device-broker daemon whose request is there: one
// receive, one request (GET_ALL_DEVICES, VALIDATE_VCCP or
// CREATE_VCCP_DEVICES), at most one reply, close. The peer check runs at
// accept (qlxd_daemon.cpp).
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/broker_proto.h"
#include "device/qlxd_internal.h"
#include "foundation/log.h"
#include "qlx_broker.h"
#include "qlx_config.h"

namespace {

// Both values count only once g_policy_set is true. A separate flag is needed because 0 is itself
// a valid uid and gid; until then uid 0 and the configured group apply.
uid_t g_allowed_uid = 0;
gid_t g_allowed_gid = 0;
bool g_policy_set = false;

// Copies instead of casting, because a field after a path of odd length is not aligned. The value
// is in host byte order, as both ends share one machine. The caller must have checked that two
// bytes are there.
uint16_t Rd16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Appends the elements and descriptors of one VFIO device reply.
void BuildVfio(uint8_t *buf, size_t *off, std::vector<int> *fds, const std::vector<int> &send) {
  // Descriptor elements have no body: the n-th descriptor element stands for fds[n], so each push
  // follows its element directly. A group with two devices gives container, group, device, device
  // as fds[0] to fds[3], the container having been added by the caller.
  std::vector<int32_t> groups;
  for (int i : send) {
    int32_t g = g_qlxd.devices[i].group_id;
    bool seen = false;
    for (int32_t x : groups) seen = seen || x == g;
    if (!seen && groups.size() < QLXD_MAX_DEVICES) groups.push_back(g);
  }
  for (int32_t G : groups) {
    int n = 0, gfd = -1;
    // Counts the devices in this reply, not all of the group: when one of two is requested, the
    // group is announced with 1.
    for (int i : send) n += g_qlxd.devices[i].group_id == G;
    // Any table entry of the group can supply the group descriptor, even one that is not being
    // sent.
    for (int i = 0; i < g_qlxd.device_count && gfd < 0; ++i)
      if (g_qlxd.devices[i].group_id == G) gfd = g_qlxd.devices[i].group_fd;
    if (n == 0 || gfd < 0) continue;
    qlxd_group_info gi = {static_cast<uint32_t>(G), static_cast<uint32_t>(n)};
    if (qlx_add_tlv_to_buffer(buf, off, QLXD_DEVICE_REPLY_MAX, TLV_GROUP_INFO, &gi, sizeof gi) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to add group info TLV for group %d\n", G);
      return;
    }
    QLX_LOG(QLX_LOG_DEBUG, "Adding group_fd=%d for group_id=%d as fd[%zu]\n", gfd, G, fds->size());
    if (qlx_add_tlv_to_buffer(buf, off, QLXD_DEVICE_REPLY_MAX, TLV_GROUP_FD, nullptr, 0) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to add group FD TLV for group %d\n", G);
      return;
    }
    fds->push_back(gfd);
    for (int i : send) {
      const qlxd_device &d = g_qlxd.devices[i];
      if (d.group_id != G) continue;
      qlxd_device_info di;
      // Clearing the whole structure keeps stack contents out of the reply, and copying at most
      // one byte less than the field leaves the address terminated.
      std::memset(&di, 0, sizeof di);
      std::strncpy(di.pci_addr, d.name, sizeof di.pci_addr - 1);
      di.group_id = G;
      if (qlx_add_tlv_to_buffer(buf, off, QLXD_DEVICE_REPLY_MAX, TLV_DEVICE_INFO, &di, sizeof di) != 0) {
        QLX_LOG(QLX_LOG_ERR, "Failed to add device info TLV for %s\n", d.name);
        return;
      }
      QLX_LOG(QLX_LOG_DEBUG, "Adding device_fd=%d for device %s (group_id=%d) as fd[%zu]\n", d.device_fd, d.name, G,
              fds->size());
      if (qlx_add_tlv_to_buffer(buf, off, QLXD_DEVICE_REPLY_MAX, TLV_DEVICE_FD, nullptr, 0) != 0) {
        QLX_LOG(QLX_LOG_ERR, "Failed to add device FD TLV for %s\n", d.name);
        return;
      }
      // Never -1, because the caller put only devices with an open descriptor into send.
      fds->push_back(d.device_fd);
    }
    QLX_LOG(QLX_LOG_DEBUG, "Completed group %d (fd=%d) with %d devices\n", G, gfd, n);
  }
}

// The command element fills bytes 0 to 7, so the path element starts at 8 and its text at 12. The
// content element follows at once: a 9-byte path puts it at 21 and its text at 25.
void HandleValidate(int c, const uint8_t *req, size_t r) {
  char path[256] = {}, content[128] = {}, err[512];
  // The order of the tests matters: r above 11 makes the four header bytes readable before Rd16
  // looks at them, and only then is the stated length held against what arrived.
  if (r <= 11 || Rd16(req + 8) != TLV_VCCP_PATH || r < 12u + Rd16(req + 10)) {
    send_error_response(c, "Missing or invalid VCCP path TLV.");
    return;
  }
  size_t plen = Rd16(req + 10);
  // The arrays start zeroed, so a text of up to 255 bytes is always terminated. A longer one is
  // not copied and path stays empty, while the content is still looked for behind its full length.
  if (plen <= 255) std::memcpy(path, req + 12, plen);
  size_t co = 12 + plen;
  // Each part guards the next read: first room for the header, then the type, then the stated
  // length.
  if (co + 4 > r || Rd16(req + co) != TLV_VCCP_CONTENT || co + 4 + Rd16(req + co + 2) > r) {
    send_error_response(c, "Missing or invalid VCCP content TLV.");
    return;
  }
  size_t clen = Rd16(req + co + 2);
  if (clen <= 127) std::memcpy(content, req + co + 4, clen);
  // A negative result leaves the refusal text in err, which goes to the client as it is. Otherwise
  // idx is a position in the device table, as send_device_info expects.
  int idx = validate_vccp_request(path, content, err, sizeof err);
  if (idx < 0) {
    send_error_response(c, err);
    return;
  }
  QLX_LOG(QLX_LOG_DEBUG, "VCCP request validated. Sending info for device at state index %d.\n", idx);
  send_device_info(c, &idx, 1);
}

// Adds n groups after the existing ones. A malformed element gets no answer, just the close in
// handle_client; a well-formed request gets a result, 0 or -3 with a reason.
void HandleCreate(int c, const uint8_t *req, size_t r) {
  if (r <= 11 || Rd16(req + 8) != TLV_VCCP_GROUP_NUM || Rd16(req + 10) != 4 || r < 16) return;
  int32_t n;
  std::memcpy(&n, req + 12, 4);
  char reason[256];
  if (n < 1) {
    QLX_LOG(QLX_LOG_ERR, "Invalid VCCP group number %d: must be positive\n", n);
    snprintf(reason, sizeof reason, "Invalid VCCP group number %d: must be positive", n);
    send_result_response(c, -3, reason);
    return;
  }
  int cur = qlxd_current_max_group();
  // A negative current maximum means there are no groups yet, so numbering starts at 0. With 4 as
  // the highest, the next is 5.
  int start = cur < 0 ? 0 : cur + 1;
  // Written as a subtraction because start + n could overflow for an n near the int32_t limit sent
  // by a client.
  if (n > QLXD_MAX_VCCP_GROUPS - start) {
    QLX_LOG(QLX_LOG_ERR, "Cannot create %d groups starting from %d: would exceed maximum %d groups\n", n, start,
            QLXD_MAX_VCCP_GROUPS);
    snprintf(reason, sizeof reason, "Cannot create %d groups starting from %d: would exceed maximum %d groups", n,
             start, QLXD_MAX_VCCP_GROUPS);
    send_result_response(c, -3, reason);
    return;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Handling CREATE_VCCP_DEVICES command with group_num=%d\n", n);
  if (create_vccp_devices(n) == 0) {
    QLX_LOG(QLX_LOG_DEBUG, "Successfully created %d additional groups of VCCP devices\n", n);
    send_result_response(c, 0, nullptr);
  } else {
    QLX_LOG(QLX_LOG_ERR, "Failed to create VCCP devices\n");
    send_result_response(c, -3, "Failed to create VCCP devices");
  }
}

}  // namespace

void qlxd_set_peer_policy(uid_t uid, gid_t gid) {
  g_allowed_uid = uid;
  g_allowed_gid = gid;
  g_policy_set = true;
}

// Used for the socket file's group as well as the peer check, so the two agree on who may connect.
gid_t qlxd_group(void) { return g_policy_set ? g_allowed_gid : qlx_config_shm_group(); }

// The credentials are those the kernel recorded for the peer, not something the client sends. One
// match is enough, uid or gid; credentials that cannot be read count as a refusal.
int qlxd_peer_allowed(int c) {
  struct ucred cr;
  socklen_t len = sizeof cr;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr) {
    QLX_LOG(QLX_LOG_ERR, "Failed to read peer credentials: %s\n", std::strerror(errno));
    return 0;
  }
  uid_t uid = g_policy_set ? g_allowed_uid : 0;
  if (cr.uid == uid || cr.gid == qlxd_group()) return 1;
  QLX_LOG(QLX_LOG_ERR, "Refused client pid %d (uid %u, gid %u): not root and not in the daemon's group\n",
          static_cast<int>(cr.pid), static_cast<unsigned>(cr.uid), static_cast<unsigned>(cr.gid));
  return 0;
}

// Only requested[0] is looked at, whatever count says. fds merely lists descriptors that g_qlxd
// owns; they stay open here for the next client.
int send_device_info(int c, const int *requested, int count) {
  uint8_t buf[QLXD_DEVICE_REPLY_MAX] = {};
  size_t off = 0;
  std::vector<int> fds;
  bool all = requested == nullptr || count < 1;
  if (g_qlxd.mode == 4) {
    if (all)
      QLX_LOG(QLX_LOG_DEBUG, "CCP Mode: Sending all %d devices\n", g_qlxd.device_count);
    else
      QLX_LOG(QLX_LOG_DEBUG, "CCP Mode: Sending %d requested device(s)\n", count);
    // One loop for both cases: all entries, or for position 3 just the range 3 to 4. The position
    // must be a valid one, as nothing here checks it against device_count.
    for (int i = all ? 0 : requested[0]; i < (all ? g_qlxd.device_count : requested[0] + 1); ++i) {
      const qlxd_device &d = g_qlxd.devices[i];
      if (d.device_fd < 0) continue;
      if (qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_DEVICE_FD, nullptr, 0) != 0) {
        QLX_LOG(QLX_LOG_ERR, "Failed to add device FD TLV for %s\n", d.name);
        break;
      }
      fds.push_back(d.device_fd);
      QLX_LOG(QLX_LOG_DEBUG, "CCP Mode: Added device %s (FD: %d) to response.\n", d.name, d.device_fd);
    }
  } else {
    if (all)
      QLX_LOG(QLX_LOG_DEBUG, "VFIO Mode: Sending all %d devices\n", g_qlxd.device_count);
    else
      QLX_LOG(QLX_LOG_DEBUG, "VFIO Mode: Sending %d requested devices\n", count);
    std::vector<int> send;
    for (int i = 0; i < g_qlxd.device_count; ++i)
      if ((all || i == requested[0]) && g_qlxd.devices[i].device_fd >= 0) send.push_back(i);
    // The client gets an empty message rather than no answer, so it can tell that there are no
    // devices from a lost connection.
    if (send.empty() || g_qlxd.container_fd < 0) {
      QLX_LOG(QLX_LOG_INFO, "No devices to send\n");
      if (qlx_ipc_send_msg(c, nullptr, 0, nullptr, 0) != 0)
        QLX_LOG(QLX_LOG_ERR, "Failed to send empty response to client\n");
      return 0;
    }
    if (qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_CONTAINER_FD, nullptr, 0) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to add container TLV\n");
      return -1;
    }
    fds.push_back(g_qlxd.container_fd);
    QLX_LOG(QLX_LOG_DEBUG, "Adding container_fd=%d as fd[0]\n", g_qlxd.container_fd);
    BuildVfio(buf, &off, &fds, send);
  }
  if (qlx_ipc_send_msg(c, buf, off, fds.data(), static_cast<int>(fds.size())) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to send FDs to client\n");
    return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Sent %d FDs to client for %d devices\n", static_cast<int>(fds.size()), g_qlxd.device_count);
  return 0;
}

// Owns c and closes it on each path, so callers must have taken it out of the waiting table first.
// A request that fails the checks here is closed without a reply.
void handle_client(int c) {
  // The reply is sent with a bound too: a client that never reads cannot
  // hold the daemon (the loop only calls here once the request is there).
  struct timeval tv = {QLXD_CLIENT_IO_TIMEOUT_SEC, 0};
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  uint8_t req[QLXD_MAX_REQUEST];
  // The socket itself blocks, so MSG_DONTWAIT keeps a wake-up without data from stalling the loop.
  // There is a single receive: a request that arrives in pieces is judged by its first piece. 0
  // means the client hung up.
  ssize_t n = recv(c, req, sizeof req, MSG_DONTWAIT);
  if (n <= 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to receive command from client\n");
    close(c);
    return;
  }
  size_t r = static_cast<size_t>(n);
  // The first test makes the length field readable for the second, which requires the whole first
  // element to have arrived.
  if (r < 4 || r < 4u + Rd16(req + 2)) {
    QLX_LOG(QLX_LOG_ERR, "Failed to parse command TLV\n");
    close(c);
    return;
  }
  if (Rd16(req) != TLV_COMMAND) {
    QLX_LOG(QLX_LOG_ERR, "Expected command TLV, got type: %d\n", Rd16(req));
    close(c);
    return;
  }
  // The exact length puts the number in bytes 4 to 7 and the next element at 8, the offset that
  // HandleValidate and HandleCreate rely on.
  if (Rd16(req + 2) != 4) {
    QLX_LOG(QLX_LOG_ERR, "Invalid command TLV length\n");
    close(c);
    return;
  }
  int32_t cmd;
  std::memcpy(&cmd, req + 4, 4);
  QLX_LOG(QLX_LOG_DEBUG, "Received command: %d\n", cmd);
  switch (cmd) {
    case GET_ALL_DEVICES:
      QLX_LOG(QLX_LOG_DEBUG, "Handling GET_ALL_DEVICES command\n");
      (void)qlxd_rescan_if_empty();
      // Follows the rescan, so devices that became free since the start are already in this reply.
      send_device_info(c, nullptr, 0);
      break;
    case VALIDATE_VCCP:
      HandleValidate(c, req, r);
      break;
    case CREATE_VCCP_DEVICES:
      HandleCreate(c, req, r);
      break;
    default:
      // No reply is sent; the client just sees the connection close.
      QLX_LOG(QLX_LOG_ERR, "Unknown command: %d\n", cmd);
      break;
  }
  close(c);
}
