// TFileDescriptor: the owner of one open file descriptor (closed at scope end); TPipe, two of
// them; and the reads and writes on a descriptor that the rest of the system needs: write
// everything (continuing after a short write or an interrupted call), read an exact number of
// bytes, read to the end.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::os {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) : fd_(fd) {}
  TFileDescriptor(TFileDescriptor&& other) noexcept;
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept;
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor();

  // open(2) with O_CLOEXEC added; throws TSystemError when it fails.
  static TFileDescriptor Open(const std::filesystem::path& path, int flags, mode_t mode = 0);

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now and throws TSystemError when the close reports an error (a write that was lost).
  void Close();
  // Closes now, ignoring any error (the descriptor is being abandoned).
  void Reset() noexcept;

 private:
  int fd_ = -1;
};

// A pipe whose two ends are closed at scope end (and on exec).
struct TPipe {
  TFileDescriptor Read, Write;
  static TPipe Open();  // throws TSystemError
};

// Writes all of data; throws TSystemError on the first real failure.
void WriteAll(int fd, std::string_view data);
// Reads until size bytes have come or the end; returns how many. Throws TSystemError on a failure.
std::size_t ReadUpTo(int fd, void* buffer, std::size_t size);
// Reads exactly size bytes; false when the end or an error comes first.
bool ReadExactly(int fd, void* buffer, std::size_t size);
// Everything up to the end (or the first error).
std::string ReadToEnd(int fd);

}  // namespace qv::os
