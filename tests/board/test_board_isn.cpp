// The board's initial sequence numbers on the host: SipHash-2-4 against the
// reference vectors, the numbers of RFC 6528 (clock plus keyed hash) and the
// entropy pool their key comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/isn.h"

namespace {

isn::Key CountingKey() {
  isn::Key key;
  for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::int64_t Distance(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// The authors' vectors: key 00 01 .. 0f, message 00 01 .. (n-1).
TEST(BoardIsn, SipHashGivesTheReferenceVectors) {
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31u}, {1, 0x74f839c593dc67fdu}, {2, 0x0d6c8009d9a94f5au},
      {3, 0x85676696d7fb7e2du}, {8, 0x93f5f5799a932462u}, {15, 0xa129ca6149be45e5u},
  };
  std::uint8_t message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases)
    EXPECT_EQ(isn::SipHash24(CountingKey(), message, c.length), c.hash) << c.length << " bytes";
}

constexpr std::uint32_t kBoard = 0x6400000Au;  // 10.0.0.100 as on the wire
constexpr std::uint32_t kClient = 0x0100000Au;
constexpr std::uint16_t kHttp = 0x5000;  // 80

TEST(BoardIsn, TheClockAdvancesOneConnectionsNumberEveryFourMicroseconds) {
  const isn::Key key = CountingKey();
  const std::uint32_t first = isn::InitialSequence(key, kBoard, kHttp, kClient, 0x3930, 1000000);
  EXPECT_EQ(isn::InitialSequence(key, kBoard, kHttp, kClient, 0x3930, 1004000), first + 1000);
  EXPECT_EQ(isn::InitialSequence(key, kBoard, kHttp, kClient, 0x3930, 1000003), first);
}

// A client's consecutive ports, a few milliseconds apart: far from each
// other (lwIP's own numbers were 2 or 4 apart), and every field counts.
TEST(BoardIsn, ConnectionsNumbersAreUnrelated) {
  const isn::Key key = CountingKey();
  std::vector<std::uint32_t> numbers;
  for (std::uint16_t port = 40000; port < 40016; ++port) {
    const auto wire_port = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    numbers.push_back(
        isn::InitialSequence(key, kBoard, kHttp, kClient, wire_port, 5000000u + port * 3000u));
  }
  for (std::size_t i = 1; i < numbers.size(); ++i)
    EXPECT_GT(std::abs(Distance(numbers[i], numbers[i - 1])), 1 << 16) << i;

  const std::uint64_t now = 7000000;
  const std::uint32_t base = isn::InitialSequence(key, kBoard, kHttp, kClient, 0x3930, now);
  const std::uint32_t changed[] = {
      isn::InitialSequence(key, kBoard + 1, kHttp, kClient, 0x3930, now),
      isn::InitialSequence(key, kBoard, kHttp + 1, kClient, 0x3930, now),
      isn::InitialSequence(key, kBoard, kHttp, kClient + 1, 0x3930, now),
      isn::InitialSequence(key, kBoard, kHttp, kClient, 0x3931, now),
      // The same connection under another key (another boot).
      isn::InitialSequence(isn::Key{{1}}, kBoard, kHttp, kClient, 0x3930, now),
  };
  for (std::uint32_t other : changed) EXPECT_GT(std::abs(Distance(other, base)), 1 << 16);
}

TEST(BoardIsn, PoolKeysDependOnEverySampleAndItsOrder) {
  const auto derive = [](const std::vector<std::uint32_t>& samples, std::uint8_t domain) {
    isn::Pool pool;
    for (std::uint32_t s : samples) pool.Mix(&s, sizeof s);
    const isn::Key key = pool.Derive(domain);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(key.bytes, key.bytes + 16, bytes.begin());
    return bytes;
  };
  const auto key = derive({1, 2, 3}, 1);
  EXPECT_EQ(derive({1, 2, 3}, 1), key) << "the same samples give the same key";
  const std::array<std::uint8_t, 16> keys[] = {key,
                                               derive({1, 2, 3}, 2),
                                               derive({1, 2, 4}, 1),
                                               derive({2, 1, 3}, 1),
                                               derive({1, 2}, 1),
                                               derive({}, 1)};
  // A label, a sample, their order and their number all count.
  for (std::size_t i = 0; i < std::size(keys); ++i)
    for (std::size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << j;
}

}  // namespace
