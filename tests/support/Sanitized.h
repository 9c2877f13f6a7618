// FOMON_SANITIZED: this test program runs under AddressSanitizer or
// ThreadSanitizer, several times slower and with descriptors of the
// runtime's own (it checks memory through a pipe), so some tests do less
// or skip.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FOMON_SANITIZED 1
#endif
#endif
