// The content table generator's input: its name check and its table writer,
// run in-process on fuzzed file names and contents (the generator's own
// source is compiled in, with its entry point renamed).
//
// Input: files, each a name length byte, the name, a 16-bit content length
// and the content. Every accepted name must come back unchanged from the
// server's path normaliser when requested percent-encoded, must not be a
// CGI path, and the written table must give back every accepted name and
// its bytes exactly.
#define main romgen_main
#include "tools/romgen/romgen.cpp"
#undef main

#include <cstdint>
#include <cstdlib>
#include <map>

#include "fuzz/fuzz_support.h"
#include "http/dencode.h"

namespace {

// The request path a client would send for `name`: every byte encoded.
std::string EncodedPath(std::string_view name) {
  std::string path = "/";
  for (unsigned char c : name) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", c);
    path += escape;
  }
  return path;
}

void CheckReachable(std::string_view name) {
  std::string path = EncodedPath(name);
  const char* decoded = SysDecodePath(path.data());
  fuzz::Check(decoded != nullptr && std::string_view(decoded) == name,
              "an accepted name is changed by the path normaliser");
  fuzz::Check(!EndsWith(name, ".cgi"), "an accepted name is a CGI path");
}

// Reads a C++ string literal body as the compiler does: octal escapes of up
// to three digits, the other simple escapes.
std::string Unliteral(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    int value = 0, digits = 0;
    while (digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
      value = value * 8 + (text[++i] - '0');
      ++digits;
    }
    fuzz::Check(digits > 0, "an escape other than octal in a name literal");
    out += static_cast<char>(value);
  }
  return out;
}

// Parses the written table back: entry number -> (name, bytes, size).
struct Parsed {
  std::string name;
  std::string bytes;
  unsigned long size = 0;
};

std::map<std::size_t, Parsed> ParseTable(const std::string& source) {
  std::map<std::size_t, Parsed> entries;
  std::size_t at = 0;
  while ((at = source.find("\nconst char file", at)) != std::string::npos) {
    at += 16;
    const std::size_t number = std::strtoul(source.c_str() + at, nullptr, 10);
    const std::size_t open = source.find("[] = \"", at);
    fuzz::Check(open != std::string::npos, "name literal");
    const std::size_t close = source.find("\";\n", open + 6);
    fuzz::Check(close != std::string::npos, "name literal end");
    const std::string_view literal(source.data() + open + 6, close - open - 6);
    fuzz::Check(literal.find('"') == std::string_view::npos, "a bare quote in a name literal");
    fuzz::Check(literal.find('?') == std::string_view::npos, "a bare '?' in a name literal");
    entries[number].name = Unliteral(literal);
    at = close;
  }
  at = 0;
  while ((at = source.find("\nconst unsigned char file", at)) != std::string::npos) {
    at += 25;
    const std::size_t number = std::strtoul(source.c_str() + at, nullptr, 10);
    const std::size_t open = source.find("= {", at) + 3;
    const std::size_t close = source.find("};", open);
    std::string bytes;
    for (std::size_t hex = source.find("0x", open); hex < close; hex = source.find("0x", hex + 2))
      bytes += static_cast<char>(std::strtoul(source.c_str() + hex, nullptr, 16));
    entries[number].bytes = bytes;
    at = close;
  }
  at = 0;
  while ((at = source.find("\nconst RomEntry file", at)) != std::string::npos) {
    at += 20;
    const std::size_t number = std::strtoul(source.c_str() + at, nullptr, 10);
    const std::size_t name = source.find("name, ", at);
    entries[number].size = std::strtoul(source.c_str() + name + 6, nullptr, 10);
    at = name;
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::vector<ContentFile> files;
  std::map<std::string, std::string> accepted;
  while (input.left() > 0 && files.size() < 16) {
    const std::string name(input.Take(input.Byte()));
    const std::string_view bytes = input.Take(input.U16() % 2048);
    if (NameProblem(name) != nullptr) continue;
    CheckReachable(name);
    if (!accepted.emplace(name, bytes).second) continue;  // a folder has each name once
    files.push_back({name, {}, {bytes.begin(), bytes.end()}});
  }
  std::sort(files.begin(), files.end(),
            [](const ContentFile& a, const ContentFile& b) { return a.name < b.name; });

  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  fuzz::Check(out != nullptr, "open_memstream");
  WriteTable(out, files);
  std::fclose(out);
  const std::string source(text, length);
  std::free(text);

  const std::map<std::size_t, Parsed> entries = ParseTable(source);
  fuzz::Check(entries.size() == files.size(), "entry count");
  std::size_t number = 0;
  for (const auto& [name, bytes] : accepted) {  // byte order of the names
    const auto found = entries.find(++number);
    fuzz::Check(found != entries.end(), "an entry is missing");
    fuzz::Check(found->second.name == name, "an entry's name differs from the file's");
    fuzz::Check(found->second.size == bytes.size(), "an entry's size differs from the file's");
    fuzz::Check(found->second.bytes == bytes, "an entry's bytes differ from the file's");
  }
  const std::string head =
      files.empty() ? "nullptr;" : "&file" + std::to_string(files.size()) + "entry;";
  fuzz::Check(source.find("romEntryList = " + head) != std::string::npos, "list head");
  return 0;
}
