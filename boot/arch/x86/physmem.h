// Physical memory as boot code sees it. The image runs on identity maps, so
// an address is a pointer. The host simulation backs only the regions a test
// maps (with guard pages around them) and fails the test on any other access.
#pragma once

#include "arch/x86/types.h"

namespace boot::phys {

// Host view of [address, address + length); the whole range must be mapped.
void* map(u64 address, u64 length);

// The physical address of an object that boot code holds a pointer to.
u64 address_of(const void* p);

template <class T> inline T* ptr(u64 address) { return static_cast<T*>(map(address, sizeof(T))); }

template <class T> inline T read(u64 address) { return load_le<T>(map(address, sizeof(T))); }

template <class T> inline void write(u64 address, T value) { store_le<T>(map(address, sizeof(T)), value); }

} // namespace boot::phys
