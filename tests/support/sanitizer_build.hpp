// Whether this test program runs under AddressSanitizer or ThreadSanitizer, whose runtimes
// replace the allocator and slow everything down. g++ says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_SANITIZER_BUILD 1
#endif
#endif
#ifndef QB_SANITIZER_BUILD
#define QB_SANITIZER_BUILD 0
#endif
