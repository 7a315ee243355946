// KAVO_UNDER_ASAN: defined when AddressSanitizer instruments this build.
// GCC says so with __SANITIZE_ADDRESS__, clang 14 only through
// __has_feature. Tests that bound the address space skip under it: the
// sanitizer's shadow memory does not fit the limit.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KAVO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVO_UNDER_ASAN 1
#endif
#endif
