// TCP initial sequence numbers as RFC 6528 makes them: a clock of 4 µs
// ticks plus a keyed hash (SipHash-2-4) of the connection's addresses and
// ports, so that one connection's number tells nothing of another's. The
// key comes from an entropy pool (isn_hook.cpp says what goes in).
// Independent of lwIP and the board: the host's tests build it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isn {

struct Key {
  std::uint8_t bytes[16];
};

// SipHash-2-4 of `length` bytes under `key` (Aumasson and Bernstein).
std::uint64_t SipHash24(const Key& key, const void* data, std::size_t length);

// The number for a connection; addresses and ports as they are on the wire
// (network order), `micros` a clock in microseconds.
std::uint32_t InitialSequence(const Key& key, std::uint32_t local_address, std::uint16_t local_port,
                              std::uint32_t remote_address, std::uint16_t remote_port,
                              std::uint64_t micros);

// A hash chain over what is mixed in: its state is a key, and each sample
// replaces it with two hashes of the sample under the state. Derive gives
// keys that tell nothing of the state nor of each other (one per domain).
class Pool {
 public:
  // Samples of at most kLongestSample bytes; longer ones are cut.
  static constexpr std::size_t kLongestSample = 30;
  void Mix(const void* data, std::size_t length);
  Key Derive(std::uint8_t domain) const;

 private:
  Key state_{};
};

}  // namespace isn
