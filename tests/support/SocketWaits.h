// Waits on the socket under a transport, for the transport tests.
#pragma once

#include <poll.h>

#include <cerrno>

#include "transport/LxVioSocket.h"

namespace lxtest {

// The socket of a transport (-1 when it has none).
inline int SocketOf(const TLxVioSocket& vio) {
  struct TAccess : TLxVioSocket {
    static int Get(const TLxVioSocket& v) { return (v.*(&TAccess::GetSocket))(); }
  };
  return TAccess::Get(vio);
}

// Waits until the connection is reset or closed at both ends (the socket
// reports a hang-up or an error); False after timeoutMs.
inline bool WaitForHangUp(const TLxVioSocket& vio, int timeoutMs) {
  pollfd p{SocketOf(vio), 0, 0};
  int rc;
  do rc = poll(&p, 1, timeoutMs);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace lxtest
