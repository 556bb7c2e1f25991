// Cryptographically secure random bytes from the kernel.
#pragma once

#include <cstddef>

// Fills count bytes at buffer with secure random bytes. Raises EOSError when
// the kernel cannot deliver them.
void GetSecureRandomBytes(void* buffer, size_t count);
