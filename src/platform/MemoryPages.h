// Backing of freshly allocated memory by the kernel.
#pragma once

#include <cstddef>

// Has the kernel back the whole pages inside [data, data + size) before the
// caller fills them, in one call. A large block that the heap has just grown
// for would otherwise take one page fault for each of its pages as it is
// written. Only a block of at least PrefaultMinSize whose last whole page is
// not yet backed is prepared: memory that the heap hands out again is backed
// already and is left alone. The contents never change. Nothing happens
// where the kernel does not offer the call.
constexpr size_t PrefaultMinSize = 32768;
void PrefaultPages(void* data, size_t size);
