/*
 * Builds expected answers from the source tree's files, read afresh on each call.
 */
#include "built_in.h"

#include <fstream>
#include <iterator>

std::string BuiltInFile(const std::string& name) {
  std::ifstream in(std::string(TORVA_SOURCE_DIR) + "/content/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string BuiltInAnswer(const BuiltInEntry& entry) {
  const std::string body = BuiltInFile(entry.file);
  // The length is counted from the bytes read, so a missing file gives 0 and an empty body.
  return "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: " + std::string(entry.type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Entry 0 must stay the one for "/".
std::string StartPageAnswer() { return BuiltInAnswer(kBuiltInFiles[0]); }
