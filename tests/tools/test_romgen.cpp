// The table generator, run as the build runs it, on small folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The generator sits in the build tree beside the firmware program.
fs::path Romgen() {
  // A ROMGEN environment variable replaces the path compiled in as TORVA_ROMGEN, so the same tests
  // can run another generator binary.
  if (const char* override_path = std::getenv("ROMGEN")) return override_path;
  return TORVA_ROMGEN;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the folders in between, which ofstream would not do. The temporary stream is closed at
// the end of its statement, so the file is complete before the generator runs.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
  int status;
  std::string errors;
};

// One table entry as the generated source describes it.
struct Entry {
  std::string name;
  unsigned long size = 0;
  std::string data;
  std::string next;  // "nullptr" or "&fileNentry"
};

// Undoes the generator's string escapes (octal, as it writes them).
std::string Unescape(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\') {
      out += static_cast<char>(std::stoi(literal.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += literal[i];
    }
  }
  return out;
}

// Gives each test its own temporary folder. The table and the error text lie beside the site
// folder, not in it, so the generator does not take them for content. Generate runs the program
// and Parse then reads what it wrote.
class RomgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Romgen())) << Romgen() << " is not built";
    // mkdtemp overwrites the six X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/romgen-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    content_ = root_ / "site";
    fs::create_directories(content_);
    output_ = root_ / "urom.cpp";
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome Generate() {
    const fs::path errors = root_ / "errors.txt";
    const std::string command = Romgen().string() + " '" + content_.string() + "' '" +
                                output_.string() + "' 2>'" + errors.string() + "'";
    // system returns a wait status, from which WEXITSTATUS takes the exit code. The shell
    // truncates errors.txt on each run, so the text belongs to this run alone.
    const int status = std::system(command.c_str());
    return {WEXITSTATUS(status), ReadFile(errors)};
  }

  // Numbered entries of the generated table, and its head.
  std::map<int, Entry> Parse(std::string& head) {
    const std::string source = ReadFile(output_);
    std::map<int, Entry> entries;
    const std::regex data(R"(const unsigned char file(\d+)data\[\d+\] = \{([^}]*)\};)");
    for (std::sregex_iterator it(source.begin(), source.end(), data), end; it != end; ++it) {
      std::string bytes;
      const std::string list = (*it)[2];
      const std::regex byte(R"(0x([0-9a-f]{2}))");
      // A default-made iterator marks the end for every sequence, so the outer end serves here
      // too.
      for (std::sregex_iterator b(list.begin(), list.end(), byte); b != end; ++b) {
        bytes += static_cast<char>(std::stoi((*b)[1], nullptr, 16));
      }
      entries[std::stoi((*it)[1])].data = bytes;
    }
    // The pattern contains )" itself, which would end a plain raw string, hence the re delimiter.
    // Escaped pairs are matched as units, so an escaped quote does not end the name.
    const std::regex name(R"re(const char file(\d+)name\[\] = "((?:[^"\\]|\\.)*)";)re");
    for (std::sregex_iterator it(source.begin(), source.end(), name), end; it != end; ++it) {
      entries[std::stoi((*it)[1])].name = Unescape((*it)[2]);
    }
    const std::regex entry(
        R"(const RomEntry file(\d+)entry = \{(nullptr|&file\d+entry), file(\d+)name, (\d+)u, file(\d+)data\};)");
    for (std::sregex_iterator it(source.begin(), source.end(), entry), end; it != end; ++it) {
      const int number = std::stoi((*it)[1]);
      EXPECT_EQ(std::stoi((*it)[3]), number);
      EXPECT_EQ(std::stoi((*it)[5]), number);
      entries[number].next = (*it)[2];
      entries[number].size = std::stoul((*it)[4]);
    }
    std::smatch match;
    const std::regex list(R"(const RomEntry\* const romEntryList = ([^;]*);)");
    if (std::regex_search(source, match, list)) head = match[1];
    return entries;
  }

  fs::path root_, content_, output_;
};

TEST_F(RomgenTest, NumbersFilesByByteOrderOfTheirRelativeNames) {
  // The length is given because the first byte is a NUL, which would end a C string at once.
  const std::string binary("\0\x01\xff\"\\x", 6);
  WriteFile(content_ / "index.html", "<p>top</p>");
  WriteFile(content_ / "dir" / "index.html", "<p>dir</p>");
  WriteFile(content_ / "dir.txt", "dot sorts before slash");
  WriteFile(content_ / "Zebra.gif", binary);
  WriteFile(content_ / "a b?\"q\".txt", "");
  WriteFile(content_ / "dir" / "sub" / "deep.html", "deep");

  const Outcome run = Generate();
  ASSERT_EQ(run.status, 0) << run.errors;
  std::string head;
  const std::map<int, Entry> entries = Parse(head);

  struct Expected {
    const char* name;
    std::string bytes;
  };
  // In byte order 'Z' (0x5A) comes before 'a' (0x61), and '.' (0x2E) before '/' (0x2F), so dir.txt
  // precedes dir/index.html.
  const std::vector<Expected> expected = {
      {"Zebra.gif", binary},
      {"a b?\"q\".txt", ""},
      {"dir.txt", "dot sorts before slash"},
      {"dir/index.html", "<p>dir</p>"},
      {"dir/sub/deep.html", "deep"},
      {"index.html", "<p>top</p>"},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    SCOPED_TRACE(expected[i].name);
    ASSERT_EQ(entries.count(number), 1u);
    const Entry& e = entries.at(number);
    EXPECT_EQ(e.name, expected[i].name);
    EXPECT_EQ(e.size, expected[i].bytes.size());
    // An empty file may come without an array that Parse can match, so its size alone is checked.
    if (e.size > 0) {
      EXPECT_EQ(e.data, expected[i].bytes);
    }
    // Entries link backwards: file 1 ends the chain, file 6 points to file 5, and the list head is
    // the last file.
    EXPECT_EQ(e.next, number == 1 ? "nullptr" : "&file" + std::to_string(number - 1) + "entry");
  }
  EXPECT_EQ(head, "&file6entry");
}

TEST_F(RomgenTest, AnEmptyFolderGivesAnEmptyList) {
  const Outcome run = Generate();
  ASSERT_EQ(run.status, 0) << run.errors;
  std::string head;
  EXPECT_TRUE(Parse(head).empty());
  EXPECT_EQ(head, "nullptr");
}

TEST_F(RomgenTest, RefusesNamesNoRequestCanReach) {
  const char* refused[] = {
      "back\\slash.html", ".hidden", "dir/.htaccess", "a..b.html",
      "dir./x.html",      "run.cgi", "dir/tools.cgi",
  };
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    // Starts over for each name, so that an earlier refused file cannot cause this failure. The
    // valid index.html shows that one bad name stops the whole table.
    fs::remove_all(content_);
    WriteFile(content_ / "index.html", "ok");
    WriteFile(content_ / name, "x");
    const Outcome run = Generate();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(std::string("refusing \"") + name), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(output_)) << "no table for a refused folder";
  }
}

TEST_F(RomgenTest, RefusesNamesLongerThanARequestLineHolds) {
  WriteFile(content_ / std::string(240, 'a'), "fits");
  ASSERT_EQ(Generate().status, 0);
  fs::remove(output_);
  // The 240-byte name stays in place, so the name one byte longer is what causes the failure.
  WriteFile(content_ / std::string(241, 'b'), "too long");
  const Outcome run = Generate();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("longer than 240"), std::string::npos) << run.errors;
}

TEST_F(RomgenTest, ReportsAMissingFolderAndBadUsage) {
  content_ = root_ / "nowhere";
  const Outcome run = Generate();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("not a folder"), std::string::npos) << run.errors;
  // Run without arguments, which is a usage error with its own status 2, apart from 1 for unusable
  // content.
  EXPECT_EQ(WEXITSTATUS(std::system((Romgen().string() + " 2>/dev/null").c_str())), 2);
}

}  // namespace
