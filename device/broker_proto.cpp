/*
 * Builds, sends and reads the type-length-value elements that the broker and its clients exchange
 * over a socket. An element is a 2-byte type, a 2-byte length and the value, in host byte order
 * and without padding. The reply helpers start from a zeroed stack buffer and offset 0, let each
 * append advance the offset, then hand exactly that many bytes to the shared sender. The reader
 * steps through the same layout in a received buffer.
 */
#include "device/broker_proto.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/log.h"

extern "C" int qlx_add_tlv_to_buffer(uint8_t *buf, size_t *offset, size_t capacity, uint16_t type,
                                     const void *value, uint16_t length) {
  // The offset is tested first so that the subtraction cannot wrap. With capacity 1024 and offset
  // 8, 1016 bytes remain, so a value of up to 1012 bytes fits behind its 4-byte header. A refusal
  // leaves both buffer and offset as they were.
  if (buf == nullptr || offset == nullptr || *offset > capacity ||
      capacity - *offset < static_cast<size_t>(length) + 4) {
    QLX_LOG(QLX_LOG_ERR, "Buffer overflow in TLV add\n");
    return -1;
  }
  uint8_t *p = buf + *offset;
  // Copied bytewise because an odd-length value before this element leaves p unaligned.
  std::memcpy(p, &type, 2);
  std::memcpy(p + 2, &length, 2);
  // A null value with a nonzero length still takes up its bytes, which keep what the buffer held.
  if (length != 0 && value != nullptr) std::memcpy(p + 4, value, length);
  *offset += 4 + static_cast<size_t>(length);
  return 0;
}

extern "C" int qlx_ipc_send_msg(int socket, const uint8_t *data, size_t data_length,
                                const int *descriptors, int count) {
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  struct iovec iov;
  if (data != nullptr && data_length != 0) {
    iov.iov_base = const_cast<uint8_t *>(data);
    iov.iov_len = data_length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
  }
  // Room for the largest array any reply carries (one container, 48 groups,
  // 48 devices) and more: the client accepts 128.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * QLXD_CLIENT_MAX_FDS)];
  if (descriptors != nullptr && count > 0) {
    if (count > QLXD_CLIENT_MAX_FDS) {
      QLX_LOG(QLX_LOG_ERR, "Failed to send IPC message: %s (errno=%d)\n", std::strerror(EINVAL), EINVAL);
      return -1;
    }
    size_t bytes = sizeof(int) * static_cast<size_t>(count);
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // The control length must be set before CMSG_FIRSTHDR, which yields null when it is too small
    // for a header. It includes trailing padding and cmsg_len does not: on 64-bit Linux three
    // descriptors give 32 and 28.
    msg.msg_controllen = CMSG_SPACE(bytes);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(c), descriptors, bytes);
  }
  // MSG_NOSIGNAL: a peer that went away is an ordinary result, not SIGPIPE.
  if (sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return 0;
  // Saved at once, since the logging calls may change errno.
  int e = errno;
  if (e == EPIPE) {
    QLX_LOG(QLX_LOG_DEBUG, "Client disconnected while sending IPC message (EPIPE)\n");
  } else if (e == ECONNRESET) {
    QLX_LOG(QLX_LOG_DEBUG, "Connection reset by client while sending IPC message\n");
  } else {
    QLX_LOG(QLX_LOG_ERR, "Failed to send IPC message: %s (errno=%d)\n", std::strerror(e), e);
  }
  return -1;
}

int send_result_response(int socket, int status, const char *reason) {
  uint8_t buf[QLXD_STATUS_REPLY_MAX] = {};
  size_t off = 0;
  QLX_LOG(QLX_LOG_DEBUG, "Sending result response: status=%d\n", status);
  int32_t st = status;
  if (qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_RESULT_STATUS, &st, 4) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to add result status TLV\n");
    return -1;
  }
  if (status == 0 || reason == nullptr) return qlx_ipc_send_msg(socket, buf, off, nullptr, 0);
  // The terminating NUL is counted, so it travels with the text.
  size_t rlen = std::strlen(reason) + 1;
  if (rlen > 0xFFFF ||
      qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_ERROR_REASON, reason,
                            static_cast<uint16_t>(rlen)) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to add error reason TLV\n");
    return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Added error reason: %s\n", reason);
  return qlx_ipc_send_msg(socket, buf, off, nullptr, 0);
}

void send_error_response(int socket, const char *reason) {
  if (reason == nullptr) reason = "";
  QLX_LOG(QLX_LOG_ERR, "Request failed, sending error to client: %s\n", reason);
  uint8_t buf[QLXD_STATUS_REPLY_MAX] = {};
  size_t off = 0;
  size_t rlen = std::strlen(reason) + 1;
  if (rlen <= 0xFFFF &&
      qlx_add_tlv_to_buffer(buf, &off, sizeof buf, TLV_ERROR_REASON, reason,
                            static_cast<uint16_t>(rlen)) == 0)
    (void)qlx_ipc_send_msg(socket, buf, off, nullptr, 0);
}

// The view points into buf instead of copying, so it is valid only as long as buf is. On 0 or -1
// neither the offset nor the view changes.
int qlx_tlv_next(const uint8_t *buf, size_t len, size_t *offset, qlx_tlv_view *out) {
  if (*offset >= len) return 0;
  if (len - *offset < 4) return -1;
  uint16_t type, length;
  std::memcpy(&type, buf + *offset, 2);
  std::memcpy(&length, buf + *offset + 2, 2);
  // At least 4 bytes remain here, so this cannot wrap. With 10 bytes left and a length of 8, 6 is
  // less than 8 and the element is rejected.
  if (len - *offset - 4 < length) return -1;
  out->type = type;
  out->length = length;
  out->value = buf + *offset + 4;
  *offset += 4 + static_cast<size_t>(length);
  return 1;
}

extern "C" const char *qlx_get_error_string(int code) {
  switch (code) {
    case 0: return "Success";
    case -1: return "Failed to connect to QLX daemon";
    case -2: return "Failed to receive data from QLX daemon";
    case -3: return "Invalid data received from QLX daemon";
    case -4: return "Failed to create vccp";
    default: return "Unknown error";
  }
}
