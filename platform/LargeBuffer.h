// LargeBuffer: memory for replies of many megabytes. On a fresh mapping every 4 KiB page costs a
// fault when it is first written, which for a reply of tens of megabytes adds up to more than
// writing the reply itself; where the kernel offers transparent huge pages, these buffers ask for
// them, so they are mapped 2 MiB at a time. The advice is a hint only: without huge pages the
// buffers behave as plain memory.
#pragma once
#include <cstddef>
#include <string>

namespace qv {

// Reserves capacity in text (which should still be short: what it holds is copied before the
// advice applies) and asks for huge pages over the new storage when it is large.
void ReserveLarge(std::string& text, std::size_t capacity);

// A block of Size() bytes of fresh memory, aligned to a huge page and advised to use them;
// unmapped when it goes. Throws std::bad_alloc when no memory is left.
class TLargeBlock {
 public:
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

  TLargeBlock() = default;  // no memory
  explicit TLargeBlock(std::size_t size);
  ~TLargeBlock();
  TLargeBlock(TLargeBlock&& other) noexcept;
  TLargeBlock& operator=(TLargeBlock&& other) noexcept;
  TLargeBlock(const TLargeBlock&) = delete;
  TLargeBlock& operator=(const TLargeBlock&) = delete;

  char* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  void Release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qv
