// The file device "MEM" for tests and fuzz targets: "MEM:name" opens a file
// whose bytes the caller supplies. Its open-file records come from the
// platform heap, so a file left open shows up in a heap leak check. It needs
// nothing but the platform, so the fuzz targets can use it without GoogleTest.
#pragma once

#include <string>
#include <vector>

namespace memdevice {

inline constexpr char kPrefix[] = "MEM:";

struct File {
  std::string bytes;
  // What _filelength reports; -2 means bytes.size(). A negative value other
  // than -2 stands for a device that cannot tell the length; a value beyond
  // bytes.size() for a file that ends early.
  long reported_length = -2;
};

// Registers the device on first use, removes every file and lifts the open
// limit. With `keep_records` the device notes every open's name and every
// read's size (a fuzz target, which runs for millions of inputs, says no).
// False when the device cannot be registered.
bool Reset(bool keep_records = true);
void Add(const std::string& name, std::string bytes, long reported_length = -2);
int OpenFiles();
// From now on only `count` more opens succeed (negative: no limit).
void LimitOpens(long count);

// Names passed to the device's open, in order.
const std::vector<std::string>& OpenedNames();
// Sizes asked for by every read, in order.
const std::vector<int>& ReadRequests();

}  // namespace memdevice
