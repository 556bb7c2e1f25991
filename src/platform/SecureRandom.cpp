#include "platform/SecureRandom.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "platform/SysUtils.h"

void GetSecureRandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // The kernel returns at most 32 MiB per call and may return less when a
    // signal arrives; keep asking until the buffer is full.
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError(errno);
    }
    if (n == 0) RaiseLastOSError(EIO);  // never seen; refuse to loop forever
    p += n;
    count -= static_cast<size_t>(n);
  }
}
