// Large buffers: aligned, fully writable blocks that let go of their memory, and strings reserved
// for large replies that keep what they held.
#include "platform/LargeBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace qv {
namespace {

TEST(LargeBufferTest, BlocksAreAlignedWritableAndMovedWithoutCopies) {
  for (std::size_t asked : {std::size_t{1}, TLargeBlock::kHugePage, TLargeBlock::kHugePage + 1}) {
    TLargeBlock block(asked);
    ASSERT_GE(block.Size(), asked);
    EXPECT_EQ(block.Size() % TLargeBlock::kHugePage, 0u) << asked;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.Data()) % TLargeBlock::kHugePage, 0u) << asked;
    std::memset(block.Data(), 'x', block.Size());  // every byte is ours to write
    char* const data = block.Data();
    TLargeBlock moved(std::move(block));
    EXPECT_EQ(moved.Data(), data);
    EXPECT_EQ(block.Data(), nullptr);
    EXPECT_EQ(block.Size(), 0u);
    moved = TLargeBlock();
    EXPECT_EQ(moved.Data(), nullptr);
  }
}

TEST(LargeBufferTest, ReservingKeepsTheTextAndNeverShrinks) {
  std::string text = "head";
  ReserveLarge(text, 9 * 1024 * 1024);
  EXPECT_EQ(text, "head");
  EXPECT_GE(text.capacity(), 9u * 1024 * 1024);
  text.append(9 * 1024 * 1024 - 4, 'y');
  EXPECT_EQ(text.size(), 9u * 1024 * 1024);
  EXPECT_EQ(text.compare(0, 5, "heady"), 0);
  const std::size_t capacity = text.capacity();
  ReserveLarge(text, 16);
  EXPECT_EQ(text.capacity(), capacity);
}

}  // namespace
}  // namespace qv
