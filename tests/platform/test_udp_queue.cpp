// The UDP receive queue's drop rule (platform/services/udp_queue.h) as every
// port runs it: the byte limit, the datagram count, no memory, the order,
// and the receive buffer option's check.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/services/udp_queue.h"
#include "support/heap_guard.h"
#include "torva/port_extensions.h"
#include "torva/udp.h"

namespace {

class UdpQueue : public HeapTest {
 protected:
  void TearDown() override {
    SysHeapFailAfter(-1);
    services::UdpQueueClear(q_);
    HeapTest::TearDown();
  }
  // What a port does with an arrival; false when the rule dropped it.
  bool Arrive(const std::string& data, std::uint16_t port = 1) {
    const int length = static_cast<int>(data.size());
    services::UdpDatagram* d = services::UdpQueueReserve(q_, length);
    if (d == nullptr) return false;
    data.copy(reinterpret_cast<char*>(d->data()), data.size());
    services::UdpQueueAppend(q_, d, 0x0100007f, port, length);
    return true;
  }
  std::string Take(int size = 512) {
    std::string buffer(static_cast<std::size_t>(size), '\0');
    std::uint16_t port = 0;
    const int n = services::UdpQueueTake(q_, nullptr, &port, buffer.data(), size);
    buffer.resize(static_cast<std::size_t>(n));
    return std::to_string(port) + ":" + buffer;
  }
  services::UdpQueue q_;
};

TEST_F(UdpQueue, BytesOverTheSizeAreDroppedAndTakingMakesRoom) {
  q_.limit = 384;
  EXPECT_TRUE(Arrive(std::string(200, 'a'), 1));
  EXPECT_TRUE(Arrive(std::string(184, 'b'), 2));  // exactly full
  EXPECT_FALSE(Arrive("c"));
  EXPECT_TRUE(Arrive(""));  // an empty one takes no bytes
  EXPECT_EQ(Take(), "1:" + std::string(200, 'a'));
  EXPECT_TRUE(Arrive(std::string(200, 'd'), 4));
  EXPECT_FALSE(Arrive("e"));
  EXPECT_EQ(Take(100), "2:" + std::string(100, 'b'));  // cut to the buffer, the rest lost
  EXPECT_EQ(Take(), "1:");
  EXPECT_EQ(Take(), "4:" + std::string(200, 'd'));
  EXPECT_EQ(q_.first, nullptr);
  EXPECT_EQ(q_.bytes, 0);
}

TEST_F(UdpQueue, AtMostSixtyFourDatagramsEvenEmptyOnes) {
  q_.limit = 0xFFFF;
  for (int i = 0; i < services::kUdpMaxQueued; ++i) ASSERT_TRUE(Arrive(""));
  EXPECT_FALSE(Arrive(""));
  Take();
  EXPECT_TRUE(Arrive(""));
}

TEST_F(UdpQueue, NoMemoryDropsLikeAFullQueue) {
  q_.limit = 384;
  SysHeapFailAfter(0);
  EXPECT_FALSE(Arrive("a"));
  SysHeapFailAfter(-1);
  EXPECT_TRUE(Arrive("b"));
  EXPECT_EQ(Take(), "1:b");
}

TEST_F(UdpQueue, NoQueueSizeDropsEverything) {
  EXPECT_FALSE(Arrive("a"));  // limit 0: the port reads its transport instead
}

TEST(UdpReceiveBufferOption, SizesAndRefusals) {
  const std::uint16_t s384 = 384, s0 = 0;
  const std::uint32_t l384 = 384, l65535 = 0xFFFF, l65536 = 0x10000;
  struct Case {
    int option;
    const void* value;
    int length;
    int expected;
  } cases[] = {
      {kUdpOptReceiveBuffer, &s384, 2, 384},     {kUdpOptReceiveBuffer, &l384, 4, 384},
      {kUdpOptReceiveBuffer, &l65535, 4, 65535}, {kUdpOptReceiveBuffer, &l65536, 4, -1},
      {kUdpOptReceiveBuffer, &s0, 2, -1},        {kUdpOptReceiveBuffer, &s384, 3, -1},
      {kUdpOptReceiveBuffer, nullptr, 2, -1},    {0x1001, &s384, 2, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(services::UdpReceiveBufferOption(c.option, c.value, c.length), c.expected)
        << "option " << c.option << " length " << c.length;
}

}  // namespace
