#include "capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

std::string captureConfig(const std::string& path, const std::string& format) {
  return "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" + path + "\"\n  format \"" +
         format + "\"\n}\n";
}

void expectPlayed(const std::string& captured, const float* expected, size_t count) {
  ASSERT_EQ(captured.size() % sizeof(float), 0u);
  const size_t total = captured.size() / sizeof(float);
  std::vector<uint32_t> played(total);
  std::memcpy(played.data(), captured.data(), captured.size());
  size_t start = 0;
  while (start < total && played[start] == 0) ++start;
  ASSERT_GE(total - start, count) << "fewer samples played than the file holds";
  // Bit patterns, so that every value compares as exactly what it is.
  EXPECT_EQ(std::memcmp(played.data() + start, expected, count * sizeof(float)), 0)
      << "the samples played differ from the file's";
  for (size_t i = start + count; i < total; ++i)
    ASSERT_EQ(played[i], 0u) << "sample " << i << " after the end is not silence";
}
