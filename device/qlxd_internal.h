/* qlxd_internal.h - state and steps of the device-broker daemon, shared by
 * its files (daemon life, device opening, requests, VCCP groups). Everything
 * here runs on the daemon's single thread; only exit_flag and the signal
 * words are also written by the signal handler (relaxed atomics). */
#ifndef QLX_DEVICE_QLXD_INTERNAL_H
#define QLX_DEVICE_QLXD_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define QLXD_MAX_DEVICES 48
#define QLXD_PID_PATH "/var/run/qlxd.pid"
#define QLXD_LOG_PATH "/var/log/qlx/daemon.log"
#define QLXD_VCCP_DIR "/dev/qlx"
#define QLXD_VCCP_RECORDS 65536
/* Bound of a client's wait for its request to arrive, and of the send of
 * its reply, seconds. */
#define QLXD_CLIENT_IO_TIMEOUT_SEC 2
/* Connections accepted and waiting for their request at one time; when
 * the table is full the longest-waiting one is closed for a new one. */
#define QLXD_MAX_CLIENTS 64

/* One device the daemon holds. VFIO modes: name is the PCI address,
 * group_id/group_fd its IOMMU group, device_fd -1 when the device
 * descriptor could not be obtained. Kernel mode: name empty, group -1,
 * device_fd the "/dev/ccp%d" node, phys_idx its N. */
struct qlxd_device {
  char name[20];
  int32_t group_id;
  int32_t group_fd;
  int32_t device_fd;
  int32_t phys_idx;
};

struct qlxd_state {
  int exit_flag;  // written by the signal handler; __atomic relaxed
  int mode;       // qlx_driver_mode: 1, 2 or 4
  int container_fd;
  qlxd_device devices[QLXD_MAX_DEVICES];
  int device_count;
  int listen_fd;
  int pid_fd;
};

extern qlxd_state g_qlxd;

/* Peer policy: a connection is served when the peer's uid equals the
 * allowed uid (0, root) or its gid equals the allowed gid (the configured
 * shm_group). qlxd_set_peer_policy replaces both (tests). */
void qlxd_set_peer_policy(uid_t uid, gid_t gid);
/* qlxd_peer_allowed: 1 when the peer of connection |c| may be served
 * (SO_PEERCRED), 0 otherwise (logged). */
int qlxd_peer_allowed(int c);
/* qlxd_group: the gid given to the socket and the VCCP files. */
gid_t qlxd_group(void);

/* Resolves the system path |path| through the seam into |out|; 0 or -1. */
int qlxd_resolve(const char *path, char *out, size_t outlen);

/* Device opening (qlxd_devices.cpp). vfio_init: 0 or -1. */
int vfio_init(void);
void ccp_driver_init(void);
/* Closes every device, group and the container descriptor. */
void qlxd_close_devices(void);
/* qlxd_rescan_if_empty: with an empty device table, opens the devices
 * again (a daemon started while other processes held the VFIO groups
 * finds them once they are given back). Returns device_count. */
int qlxd_rescan_if_empty(void);

/* One accepted connection whose request is ready (or which was closed):
 * one receive without waiting, one request, close (qlxd_requests.cpp). */
void handle_client(int c);

/* Connections waiting for their request (qlxd_clients.cpp). The daemon's
 * loop polls them beside the listening socket, so a client that connects
 * and stays silent holds up nobody. */
struct pollfd;
/* Takes connection |c| (peer already checked) into the table; when the
 * table is full the longest-waiting connection is closed first. */
void qlxd_clients_add(int c);
/* One pollfd (POLLIN) per waiting connection into |p|; their count. */
int qlxd_clients_fill(struct pollfd *p, int max);
/* Milliseconds until the earliest waiting connection times out; -1 none. */
int qlxd_clients_timeout_ms(void);
/* Serves every connection of |p| (as filled) that is ready and closes
 * every one that waited longer than QLXD_CLIENT_IO_TIMEOUT_SEC. */
void qlxd_clients_serve(const struct pollfd *p, int n);
/* Closes every waiting connection (shutdown). */
void qlxd_clients_close_all(void);
/* Device reply for every device (|requested| NULL or |count| < 1) or for
 * the table position requested[0]. 0 sent, -1 failure. */
int send_device_info(int c, const int *requested, int count);

/* VCCP groups (qlxd_vccp.cpp). */
void init_vccp_records(void);
void clear_vccp_records(void);
void remove_all_vccp_devices(void);
void qlxd_vccp_reset(void);  // the three above, in order
int create_vccp_devices(int n);
int add_vccp_record(const char *path, const char *content);
/* Table position of the device, or -1 with the refusal text in |err|. */
int validate_vccp_request(const char *path, const char *content, char *err, size_t errlen);
int qlxd_current_max_group(void);

#endif
