// Whether the tests run in a sanitizer build. A sanitizer keeps freed memory in quarantine and maps
// shadow memory of its own, so a process's resident size says nothing about its memory there: the
// memory bounds of the tests apply only without one.
#pragma once

namespace qv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeMeaningful = false;
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif

}  // namespace qv::test
