// The board's memset, strchr and strcasecmp (platform/board/string.cpp),
// built for the host under other names, against the host's C library: every
// alignment, the short lengths and a long one, the byte looked for or the
// end at each position.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#define memset board_memset
#define strchr board_strchr
#define strcasecmp board_strcasecmp
#include "platform/board/string.cpp"
#undef memset
#undef strchr
#undef strcasecmp

namespace {

constexpr std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100};

TEST(BoardString, MemsetFillsExactlyItsBytes) {
  for (const int value : {0, 0x5a, 0xff, -1, 0x1a5}) {
    for (std::size_t align = 0; align < 4; ++align) {
      for (const std::size_t n : kLengths) {
        alignas(4) unsigned char buffer[128];
        std::memset(buffer, 0x33, sizeof buffer);
        unsigned char* const to = buffer + 4 + align;
        EXPECT_EQ(board_memset(to, value, n), to);
        for (std::size_t i = 0; i < sizeof buffer; ++i) {
          const bool inside = buffer + i >= to && buffer + i < to + n;
          ASSERT_EQ(buffer[i], inside ? static_cast<unsigned char>(value) : 0x33)
              << "value " << value << " align " << align << " length " << n << " at " << i;
        }
      }
    }
  }
}

TEST(BoardString, StrchrFindsTheFirstOrTheEnd) {
  for (std::size_t align = 0; align < 4; ++align) {
    for (const std::size_t n : kLengths) {
      alignas(4) char buffer[128] = {};
      char* const text = buffer + align;
      for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
      // Each position, the byte wanted there (its first occurrence), a high
      // byte and the end.
      for (std::size_t at = 0; at <= n; ++at) {
        const char saved = text[at];
        if (at < n) text[at] = static_cast<char>(0xe9);
        for (const int wanted : {0xe9, -23, 0x100 + 'z', 0, int{'a'}, int{'b'}, int{'@'}}) {
          ASSERT_EQ(board_strchr(text, wanted), std::strchr(text, wanted))
              << "align " << align << " length " << n << " at " << at << " wanted " << wanted;
        }
        text[at] = saved;
      }
    }
  }
}

TEST(BoardString, StrcasecmpFoldsOnlyAsciiLetters) {
  const struct {
    const char* left;
    const char* right;
  } pairs[] = {
      {"", ""},
      {"a", ""},
      {"", "a"},
      {"Host", "hOST"},
      {"Content-Length", "content-length"},
      {"abc", "abd"},
      {"abd", "ABC"},
      {"@", "`"},
      {"[", "{"},
      {"Z", "z"},
      {"A", "a"},
      {"\xc9", "\xe9"},
      {"\xe9", "e"},
      {"ab", "abc"},
      {"abc", "AB"},
      {"\x7f", "\x80"},
      {"a\0b", "A\0c"},
  };
  for (const auto& pair : pairs) {
    EXPECT_EQ(board_strcasecmp(pair.left, pair.right), strcasecmp(pair.left, pair.right))
        << '"' << pair.left << "\" \"" << pair.right << '"';
  }
  // Equal but for case, then a difference, at each position and alignment.
  for (std::size_t align = 0; align < 4; ++align) {
    for (const std::size_t n : kLengths) {
      alignas(4) char left[128] = {};
      alignas(4) char right[128] = {};
      for (std::size_t i = 0; i < n; ++i) {
        left[align + i] = static_cast<char>('a' + i % 26);
        right[i] = static_cast<char>('A' + i % 26);
      }
      EXPECT_EQ(board_strcasecmp(left + align, right), 0) << n;
      for (std::size_t at = 0; at < n; ++at) {
        const char saved = right[at];
        right[at] = '~';
        EXPECT_EQ(board_strcasecmp(left + align, right), strcasecmp(left + align, right));
        right[at] = saved;
      }
    }
  }
}

}  // namespace
