// Every block of the platform heap with its size and the code that took it.
//
// The benchmark is linked with the heap calls wrapped (ld --wrap), so each
// allocation and release made outside the heap itself passes through here.
// A measurement remembers the blocks that were live when the heap's use was
// highest, so a peak can be taken apart block by block.
#pragma once

#include <cstddef>
#include <string>

namespace trace {

inline constexpr int kStackDepth = 16;

struct Block {
  const void* address;
  std::size_t asked;     // bytes the caller asked for
  std::size_t charged;   // what the heap counts for it, header and rounding included
  const void* caller;    // the call into the heap
  unsigned long serial;  // allocation number, increasing
  int depth;             // frames in `stack`, 0 while stacks are off
  const void* stack[kStackDepth];  // the calls that led here, innermost first
};

// Stacks cost a walk per allocation: on for the single measurements, off for
// the long run.
void KeepStacks(bool on);

// Starts a measurement: blocks taken from now on are its own, and the peak
// is the heap's present use.
void Begin();
// The measurement's blocks that were live at its peak, in allocation order.
// Returns how many there were (at most `capacity` are stored).
std::size_t PeakBlocks(Block* out, std::size_t capacity);
// The measurement's blocks that are still live.
std::size_t LiveBlocks(Block* out, std::size_t capacity);
// True when the live table overflowed at some point (figures still hold;
// only the attribution is incomplete).
bool Overflowed();

// Where an allocation was made, from the binary's debug information: the
// chain of functions the call sits in, inlined ones included, outermost
// first ("SendFileBody>HeapBlock"), and the source line of the call in the
// innermost one that is not a header's helper.
struct Site {
  std::string functions;
  std::string location;  // e.g. "http/files.cpp:107"
};
Site Describe(const void* caller);
// True when `function` (a name as Site shows it) was on the block's stack.
bool CalledFrom(const Block& block, const std::string& function);

}  // namespace trace
