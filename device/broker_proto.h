/* broker_proto.h - daemon-side reply helpers of the device-broker protocol
 * (the element encoder and sender are in qlx_broker.h). */
#ifndef QLX_DEVICE_BROKER_PROTO_H
#define QLX_DEVICE_BROKER_PROTO_H

#include "qlx_broker.h"

/* send_result_response sends TLV_RESULT_STATUS, followed by
 * TLV_ERROR_REASON when |status| is non-zero and |reason| is non-NULL.
 * Returns the send's result, or -1 (nothing sent) when an element does not
 * fit the 1024-byte reply. */
int send_result_response(int socket, int status, const char *reason);

/* send_error_response logs |reason| and sends one TLV_ERROR_REASON. */
void send_error_response(int socket, const char *reason);

/* qlx_tlv_view: one element read from a received buffer. */
struct qlx_tlv_view {
  uint16_t type;
  uint16_t length;
  const uint8_t *value;
};

/* qlx_tlv_next reads the element at *offset of |buf| (|len| received
 * bytes). Returns 1 and advances *offset; 0 at the end (*offset == len);
 * -1 when the header or the value runs past |len|. */
int qlx_tlv_next(const uint8_t *buf, size_t len, size_t *offset, qlx_tlv_view *out);

/* qlx_send_command builds one request (TLV_COMMAND, then TLV_DEVICE_NAMES
 * when |names| are given, then TLV_VCCP_GROUP_NUM for CREATE_VCCP_DEVICES
 * with |group_num| > 0) and sends it with one send. 0 or -1 (logged). */
int qlx_send_command(int sock, int command, const char **names, int count, int group_num);

#endif
