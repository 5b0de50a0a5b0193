/* qlx_broker.h - the device-broker protocol and its client.
 *
 * The broker daemon qlxd holds the co-processors' VFIO container, group and
 * device descriptors (or the kernel driver's device nodes) and hands
 * duplicates to library processes over the UNIX stream socket
 * "/var/run/qlxd.sock". Every exchange is one connection: one request, at
 * most one reply (elements plus an SCM_RIGHTS descriptor array), close.
 *
 * Element (TLV): u16 type, u16 length, then |length| value bytes; elements
 * are packed back to back, native byte order, no alignment. */
#ifndef QLX_BROKER_H
#define QLX_BROKER_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define QLXD_SOCKET_PATH "/var/run/qlxd.sock"
#define QLXD_MAX_REQUEST 2048      /* request bytes, one receive */
#define QLXD_DEVICE_REPLY_MAX 2048 /* device reply data bytes */
#define QLXD_STATUS_REPLY_MAX 1024 /* status and error replies */
#define QLXD_CLIENT_MAX_FDS 128    /* descriptors the client accepts */
#define QLXD_MAX_VCCP_GROUPS 1024

typedef enum qlxd_tlv_type {
  TLV_COMMAND = 1,
  TLV_CONTAINER_FD = 2,
  TLV_GROUP_FD = 3,
  TLV_DEVICE_FD = 4,
  TLV_GROUP_INFO = 5,
  TLV_DEVICE_INFO = 6,
  TLV_DEVICE_NAMES = 7,
  TLV_VCCP_GROUP_NUM = 8,
  TLV_VCCP_PATH = 9,
  TLV_VCCP_CONTENT = 10,
  TLV_ERROR_REASON = 11,
  TLV_RESULT_STATUS = 12
} qlxd_tlv_type;

typedef enum qlxd_command {
  GET_ALL_DEVICES = 1,
  VALIDATE_VCCP = 2,
  CREATE_VCCP_DEVICES = 3
} qlxd_command;

/* Client result codes; qlx_get_error_string names them. */
#define QLXD_OK 0
#define QLXD_ERR_CONNECT (-1)
#define QLXD_ERR_RECEIVE (-2)
#define QLXD_ERR_INVALID (-3)
#define QLXD_ERR_VCCP (-4)

/* Value of TLV_GROUP_INFO (8 bytes). */
typedef struct qlxd_group_info {
  uint32_t group_id;
  uint32_t device_count;
} qlxd_group_info;

/* Value of TLV_DEVICE_INFO (20 bytes). */
typedef struct qlxd_device_info {
  char pci_addr[16]; /* sysfs address text, NUL-terminated and padded */
  int32_t group_id;
} qlxd_device_info;

typedef struct qlx_client_group {
  int group_id;
  int group_fd;
  int device_count; /* devices of this reply assigned to the group */
} qlx_client_group;

typedef struct qlx_client_device {
  char pci_addr[20];
  int device_fd;
  int group_index; /* index into qlx_client.groups */
} qlx_client_device;

/* qlx_client: one device reply. Every descriptor in it belongs to the
 * record; qlx_client_cleanup closes them and frees the arrays. */
typedef struct qlx_client {
  int container_fd; /* -1 when the reply carried none */
  qlx_client_group *groups;
  int group_count;
  qlx_client_device *devices;
  int device_count;
} qlx_client;

/* qlx_add_tlv_to_buffer appends one element at *offset. Returns 0 and
 * advances *offset, or -1 (logged) when it would pass |capacity|; the buffer
 * and *offset are then unchanged. |value| is not read when |length| is 0. */
QLX_EXPORT int qlx_add_tlv_to_buffer(uint8_t *buf, size_t *offset, size_t capacity, uint16_t type,
                                     const void *value, uint16_t length);

/* qlx_ipc_send_msg sends one message: the data part (none when |data| is
 * NULL or |data_length| 0) and, when |descriptors| is non-NULL and |count|
 * positive, the descriptors as one SCM_RIGHTS array. 0 when sendmsg
 * succeeded, -1 otherwise (logged). */
QLX_EXPORT int qlx_ipc_send_msg(int socket, const uint8_t *data, size_t data_length,
                                const int *descriptors, int count);

/* qlx_get_error_string: the text of a client result code; never NULL. */
QLX_EXPORT const char *qlx_get_error_string(int code);

/* qlx_client_init: qlx_client_send_cmd(path, client, GET_ALL_DEVICES, NULL, 0). */
QLX_EXPORT int qlx_client_init(const char *socket_path, qlx_client *client);

/* qlx_client_send_cmd asks the daemon at |socket_path| (a system path,
 * resolved through the platform seam) and fills |client| from its device
 * reply. Returns 0; -1 socket, connect or send failed; -2 nothing received
 * (or too many descriptors, or the receive timed out); -3 bad arguments, an
 * unreadable reply (including one naming more descriptors than it carried)
 * or memory shortage. After any failure the record is clean. Blocks for at
 * most the receive bound (5 s). Descriptors received but not taken into the
 * record are closed. */
QLX_EXPORT int qlx_client_send_cmd(const char *socket_path, qlx_client *client, int command,
                                   const char **device_names, int count);

/* qlx_client_cleanup closes every descriptor of |client| and frees its
 * arrays; NULL is ignored; the record can be filled again. */
QLX_EXPORT void qlx_client_cleanup(qlx_client *client);

/* Lookups: the first matching entry, or NULL. */
QLX_EXPORT qlx_client_device *qlx_find_device_by_pci_addr(qlx_client *client, const char *pci_addr);
QLX_EXPORT qlx_client_group *qlx_find_group_by_id(qlx_client *client, int group_id);

/* qlx_send_vccp_create_command asks the daemon to create |num| VCCP groups.
 * 0 created; -1 connect/send failed; -2 nothing received; -3 bad arguments
 * or unreadable reply; -4 the daemon reported failure (or no status). */
QLX_EXPORT int qlx_send_vccp_create_command(const char *socket_path, int num);

/* qlx_create_vccp_devices_via_daemon: |num| groups through the daemon's
 * socket; more than 1024 is refused without contacting it. 0 or -1. */
QLX_EXPORT int qlx_create_vccp_devices_via_daemon(int num);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(qlxd_group_info) == 8, "TLV_GROUP_INFO value");
static_assert(sizeof(qlxd_device_info) == 20, "TLV_DEVICE_INFO value");
#endif

#endif
