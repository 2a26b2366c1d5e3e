/*
 * Computes a keyed 64-bit hash and builds sequence numbers and an entropy pool on it. SipHash24
 * runs the message through State as little-endian words; InitialSequence adds a clock to the low
 * half of the result. Pool hashes twice wherever it needs 16 bytes, under differing label bytes.
 * Nothing here locks, so calls on one pool must not overlap a Mix.
 */
#include "isn.h"

#include <cstring>

namespace isn {
namespace {

// `bits` must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t Rotate(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

std::uint64_t Little64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }

  void Absorb(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

void PutLittle64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint64_t SipHash24(const Key& key, const void* data, std::size_t length) {
  const std::uint64_t k0 = Little64(key.bytes), k1 = Little64(key.bytes + 8);
  State s{k0 ^ 0x736f6d6570736575u, k1 ^ 0x646f72616e646f6du, k0 ^ 0x6c7967656e657261u,
          k1 ^ 0x7465646279746573u};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = length;
  for (; left >= 8; left -= 8, p += 8) s.Absorb(Little64(p));
  // The closing word holds the 0 to 7 leftover bytes below the length's low byte, so they cannot
  // collide. For a 12-byte message, one word is absorbed above, four bytes remain and the top byte
  // is 12.
  std::uint64_t last = static_cast<std::uint64_t>(length & 0xFF) << 56;
  for (std::size_t i = 0; i < left; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  s.Absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint32_t InitialSequence(const Key& key, std::uint32_t local_address, std::uint16_t local_port,
                              std::uint32_t remote_address, std::uint16_t remote_port,
                              std::uint64_t micros) {
  std::uint8_t connection[12];
  std::memcpy(connection, &local_address, 4);
  std::memcpy(connection + 4, &local_port, 2);
  std::memcpy(connection + 6, &remote_address, 4);
  std::memcpy(connection + 10, &remote_port, 2);
  const auto hash = static_cast<std::uint32_t>(SipHash24(key, connection, sizeof connection));
  // The sum wraps modulo 2^32, as sequence numbers do; the clock's part comes round after about
  // 4.8 hours.
  return hash + static_cast<std::uint32_t>(micros >> 2);
}

void Pool::Mix(const void* data, std::size_t length) {
  if (length > kLongestSample) length = kLongestSample;
  std::uint8_t sample[kLongestSample + 1];
  std::memcpy(sample + 1, data, length);
  sample[0] = 0;
  // Both halves are hashed under the old state, so it is overwritten only once both are ready.
  const std::uint64_t low = SipHash24(state_, sample, length + 1);
  sample[0] = 1;
  const std::uint64_t high = SipHash24(state_, sample, length + 1);
  PutLittle64(state_.bytes, low);
  PutLittle64(state_.bytes + 8, high);
}

Key Pool::Derive(std::uint8_t domain) const {
  // First byte 2: never a message of Mix's (0 or 1).
  std::uint8_t label[3] = {2, domain, 0};
  Key key;
  PutLittle64(key.bytes, SipHash24(state_, label, sizeof label));
  label[2] = 1;
  PutLittle64(key.bytes + 8, SipHash24(state_, label, sizeof label));
  return key;
}

}  // namespace isn
