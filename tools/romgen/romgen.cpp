// romgen: turns a content folder into the firmware's built-in file table.
//
//   romgen CONTENT_DIR OUTPUT.cpp
//
// Every regular file below CONTENT_DIR becomes one table entry named by its
// path relative to the folder, with '/' between folder names
// ("dir/index.html"). Files are numbered from 1 in byte order of their names;
// file N gives the objects fileNdata (its bytes, copied whole), fileNname and
// fileNentry, whose `next` is entry N-1. `romEntryList` points at the
// highest-numbered entry, so a lookup meets the names in descending order.
//
// A name must be one a request can reach, i.e. survive "UROM:" + name and the
// server's path normaliser unchanged. So a name is refused when it
//   - is empty or longer than kMaxNameLength bytes (a request line holds 255),
//   - contains a backslash (requests turn it into '/'),
//   - starts with '.' or '/', or has '.' or '/' right after a '.' or '/'
//     (the normaliser drops those: no "//", no "." or ".." segments, no
//     dot-files, no "a..b"),
//   - ends in ".cgi" (such requests go to the CGI registry, never to a file).
// Refusals are listed on standard error and the program exits with 1 without
// writing the output. Nothing else about a file is looked at.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 240;

struct ContentFile {
  std::string name;  // relative, '/'-separated
  fs::path path;
  std::vector<unsigned char> bytes;
};

bool IsDotOrSlash(char c) { return c == '.' || c == '/'; }

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Why the device cannot serve `name`, or null when it can.
const char* NameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameLength) return "the name is longer than 240 bytes";
  if (name.find('\0') != std::string_view::npos) return "the name contains a NUL byte";
  if (name.find('\\') != std::string_view::npos) return "the name contains a backslash";
  if (IsDotOrSlash(name.front())) return "the name starts with '.' or '/'";
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (IsDotOrSlash(name[i]) && IsDotOrSlash(name[i - 1])) {
      return "the name has '.' or '/' right after '.' or '/' (an empty, \".\" or \"..\" "
             "segment, a hidden file, or a doubled dot)";
    }
  }
  if (EndsWith(name, ".cgi")) return "the name ends in \".cgi\", which requests reach as a CGI";
  return nullptr;
}

// Writes control and non-ASCII bytes of `text` as octal escapes, and in a
// C++ string literal also '"', '\\' and '?' (no trigraph can form).
std::string Escape(std::string_view text, bool for_literal) {
  std::string out;
  for (unsigned char c : text) {
    const bool special = for_literal && (c == '"' || c == '\\' || c == '?');
    if (c >= 0x20 && c < 0x7f && !special) {
      out += static_cast<char>(c);
    } else {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out;
}

std::string Literal(std::string_view text) { return Escape(text, true); }
std::string Shown(std::string_view text) { return Escape(text, false); }

bool ReadWhole(const fs::path& path, std::vector<unsigned char>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char chunk[8192];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Collects the folder's files, or lists what is wrong and returns false.
bool Collect(const fs::path& root, std::vector<ContentFile>& files) {
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    std::fprintf(stderr, "romgen: %s is not a folder\n", root.c_str());
    return false;
  }
  bool ok = true;
  fs::recursive_directory_iterator walk(root, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& item = *walk;
    const std::string name = item.path().lexically_relative(root).generic_string();
    if (item.is_symlink(error) && item.is_directory(error)) {
      std::fprintf(stderr, "romgen: refusing \"%s\": links to folders are not followed\n",
                   Shown(name).c_str());
      ok = false;
      continue;
    }
    if (item.is_directory(error)) continue;
    if (!item.is_regular_file(error)) {
      std::fprintf(stderr, "romgen: refusing \"%s\": not a regular file\n", Shown(name).c_str());
      ok = false;
      continue;
    }
    if (const char* problem = NameProblem(name)) {
      std::fprintf(stderr, "romgen: refusing \"%s\": %s\n", Shown(name).c_str(), problem);
      ok = false;
      continue;
    }
    files.push_back({name, item.path(), {}});
  }
  if (error) {
    std::fprintf(stderr, "romgen: cannot read %s: %s\n", root.c_str(), error.message().c_str());
    return false;
  }
  return ok;
}

bool Load(std::vector<ContentFile>& files) {
  for (ContentFile& file : files) {
    if (!ReadWhole(file.path, file.bytes)) {
      std::fprintf(stderr, "romgen: cannot read %s: %s\n", file.path.c_str(), std::strerror(errno));
      return false;
    }
    if (file.bytes.size() > UINT32_MAX) {
      std::fprintf(stderr, "romgen: refusing \"%s\": larger than 4 GiB\n",
                   Shown(file.name).c_str());
      return false;
    }
  }
  return true;
}

void WriteData(std::FILE* out, std::size_t number, const std::vector<unsigned char>& bytes) {
  // A file of length 0 still gets an object (C++ has no empty arrays); its
  // entry's size says 0.
  const std::size_t length = bytes.empty() ? 1 : bytes.size();
  std::fprintf(out, "extern const unsigned char file%zudata[%zu];\n", number, length);
  std::fprintf(out, "const unsigned char file%zudata[%zu] = {", number, length);
  if (bytes.empty()) std::fputs("0", out);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::fputs(i % 16 == 0 ? "\n    " : " ", out);
    std::fprintf(out, "0x%02x,", bytes[i]);
  }
  std::fputs("\n};\n", out);
}

void WriteTable(std::FILE* out, const std::vector<ContentFile>& files) {
  std::fputs(
      "// The built-in file table, written by romgen from the content folder.\n"
      "// Do not edit: the build writes it again whenever a content file changes.\n"
      "#include \"fs/uromfs.h\"\n",
      out);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t number = i + 1;
    const ContentFile& file = files[i];
    std::fputs("\n", out);
    WriteData(out, number, file.bytes);
    std::fprintf(out, "extern const char file%zuname[];\n", number);
    std::fprintf(out, "const char file%zuname[] = \"%s\";\n", number, Literal(file.name).c_str());
    std::fprintf(out, "extern const RomEntry file%zuentry;\n", number);
    std::fprintf(out, "const RomEntry file%zuentry = {", number);
    if (number == 1) {
      std::fputs("nullptr", out);
    } else {
      std::fprintf(out, "&file%zuentry", number - 1);
    }
    std::fprintf(out, ", file%zuname, %zuu, file%zudata};\n", number, file.bytes.size(), number);
  }
  std::fputs("\nconst RomEntry* const romEntryList = ", out);
  if (files.empty()) {
    std::fputs("nullptr;\n", out);
  } else {
    std::fprintf(out, "&file%zuentry;\n", files.size());
  }
}

// Writes beside the output and renames, so a failed run never leaves a
// half-written table for the next build to compile.
bool Emit(const fs::path& output, const std::vector<ContentFile>& files) {
  const fs::path temporary = output.string() + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "romgen: cannot write %s: %s\n", temporary.c_str(), std::strerror(errno));
    return false;
  }
  WriteTable(out, files);
  const bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "romgen: cannot write %s\n", temporary.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  std::error_code error;
  fs::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "romgen: cannot write %s: %s\n", output.c_str(), error.message().c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: romgen CONTENT_DIR OUTPUT.cpp\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<ContentFile> files;
  if (!Collect(root, files)) {
    std::fprintf(stderr, "romgen: no table written for %s\n", root.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(),
            [](const ContentFile& a, const ContentFile& b) { return a.name < b.name; });
  if (!Load(files) || !Emit(argv[2], files)) return 1;
  return 0;
}
