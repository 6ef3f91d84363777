// Chunk boundaries and scoring of the memory index, checked exhaustively where Python tests
// would be slow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/text.hpp"
#include "memory/embedding.hpp"
#include "memory/index.hpp"

namespace tovik::memory {
namespace {

bool is_boundary(const std::string& s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Every placement of a 2-, 3- and 4-byte character around the first two boundaries: the
// ranges start and end on characters, keep the 700-byte step, cover the text without gaps
// and number as many as for ASCII text of the same length.
TEST(MemoryChunks, BoundariesMoveBackToCharacterStartsAndCoverTheText) {
  for (const std::string ch : {"é", "日", "😀"}) {
    for (size_t at = 690; at < 810; ++at) {
      for (size_t tail : {0, 1, 100, 900}) {
        std::string text(at, 'a');
        text += ch;
        text.append(tail, 'b');
        const auto ranges = chunk_ranges(text);
        size_t expected_count = 1;
        while (700 * (expected_count - 1) + 800 < text.size()) ++expected_count;
        ASSERT_EQ(ranges.size(), expected_count) << at << " " << tail;
        EXPECT_EQ(ranges.front().first, 0u);
        EXPECT_EQ(ranges.back().second, text.size());
        for (size_t k = 0; k < ranges.size(); ++k) {
          const auto [begin, end] = ranges[k];
          EXPECT_TRUE(is_boundary(text, begin) && is_boundary(text, end));
          EXPECT_LE(begin, 700 * k);
          EXPECT_GT(begin + 4, 700 * k);
          EXPECT_TRUE(text::is_valid_utf8(std::string_view(text).substr(begin, end - begin)));
          if (k > 0) {
            EXPECT_LE(begin, ranges[k - 1].second);
          }
        }
      }
    }
  }
}

TEST(MemoryScore, OrderSignAndLengths) {
  const std::vector<float> q = {-0.0f, 1.0f};
  const float zeros[] = {0.0f, -0.0f};
  const float score = score_vector(q, zeros, 2);
  EXPECT_EQ(score, 0.0f);
  EXPECT_TRUE(std::signbit(score));  // -0.0 + (-0.0) + (-0.0)
  const float longer[] = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(score_vector(q, longer, 3), 0.0f);
  EXPECT_FALSE(std::signbit(score_vector(q, longer, 3)));
  EXPECT_EQ(score_vector({}, longer, 0), 0.0f);
}

TEST(MemoryEmbedding, LocalVectorOfAbc) {
  const std::vector<float> v = local_embedding("abc");
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(v[0], 0.09216588f);
  EXPECT_EQ(v[1], -0.011816137f);
  EXPECT_EQ(v[2], -0.16621368f);
  EXPECT_EQ(v[3], 0.100043304f);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(v[i], v[i + 32]);
}

}  // namespace
}  // namespace tovik::memory
