/*
 * Implements the descriptor owner and the loops over read and write. Each loop retries calls that
 * a signal interrupted. They differ in how an end or a failure stops them: WriteAll and ReadUpTo
 * throw, ReadExactly returns false, and ReadToEnd returns whatever it has read.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/SystemError.h"

namespace qv::os {

// The moved-from object is left holding -1, so its destructor closes nothing.
TFileDescriptor::TFileDescriptor(TFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TFileDescriptor& TFileDescriptor::operator=(TFileDescriptor&& other) noexcept {
  // Guards against moving an object into itself, which would otherwise close the very descriptor
  // it then takes over.
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TFileDescriptor::~TFileDescriptor() { Reset(); }

TFileDescriptor TFileDescriptor::Open(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) ThrowLastError();
  return TFileDescriptor(fd);
}

void TFileDescriptor::Close() {
  // fd_ becomes -1 before close runs, so even when close throws, the destructor never closes the
  // number a second time.
  if (::close(std::exchange(fd_, -1)) != 0) ThrowLastError();
}

void TFileDescriptor::Reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

TPipe TPipe::Open() {
  int ends[2];
  // Both ends are close-on-exec, so a program started by exec inherits neither end.
  if (::pipe2(ends, O_CLOEXEC) != 0) ThrowLastError();
  return TPipe{TFileDescriptor(ends[0]), TFileDescriptor(ends[1])};
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowLastError();
    }
    if (n == 0) throw TSystemError(EIO);  // nothing taken and no reason given: never loop on it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t ReadUpTo(int fd, void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowLastError();
    // The end came early: the count is smaller than size, and the caller tells a short file from a
    // full one by comparing it.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool ReadExactly(int fd, void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // An end of file and any error other than EINTR are both reported as false. The bytes already
    // read stay in the buffer.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Stops on an end of file or on an error without telling them apart.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qv::os
