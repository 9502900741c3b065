// TSystemError: a failed system call, carrying the error number and, as its message, the
// system's own description of it (e.g. "File exists", "No space left on device").
#pragma once
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace qv::os {

class TSystemError : public std::runtime_error {
 public:
  explicit TSystemError(int error) : std::runtime_error(std::generic_category().message(error)), error_(error) {}
  int Error() const { return error_; }

 private:
  int error_;
};

// Throws TSystemError for the calling thread's errno.
[[noreturn]] inline void ThrowLastError() { throw TSystemError(errno); }

}  // namespace qv::os
