// The UROM device over the built-in table, and the built-in content itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/uromfs.h"
#include "support/built_in.h"
#include "support/heap_guard.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

// The table's entries live in the global namespace, so these declarations must stay outside the
// unnamed one below. extern is needed because a const object would otherwise be local to this
// file.
extern const RomEntry file1entry;
extern const RomEntry file2entry;
extern const RomEntry file3entry;

namespace {

// 142 bytes without the terminating zero. The CR LF pairs are part of the content, so an edit to
// any line shifts the sizes and positions used in the tests below.
constexpr char kIndexHtml[] =
    "<html>\r\n<head>\r\n</head>\r\n<body>\r\n\r\n"
    "<img src=\"enlogo.gif\"><img src=\"entail.gif\"><p>\r\n\r\n"
    "<h1>TORVA Web Interface 0.0.1</h1>\r\n\r\n</body>\r\n</html>\r\n";

// Opens files on the UROM device under the heap checks of HeapTest, so a record or cursor left
// unreleased by a test counts as a leak.
class UromTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // The registration outlives a single test, and a second one is refused with -1, so the device
    // is registered only when the lookup does not find it.
    if (SysDeviceLookup("UROM") == nullptr) {
      ASSERT_EQ(SysRegisterDevice(&devUrom, 0, 0), 0);
    }
  }

  // Opens through the platform, as every caller in the firmware does.
  FileRecord* Open(const char* name, int mode = kOpenMode) {
    // The text before the ':' selects the device and the rest is the file name. The temporary
    // string lives until _open returns, which is long enough for its c_str().
    return _open((std::string("UROM:") + name).c_str(), mode);
  }

  // Valid only for a file that was opened on UROM, whose control field points at a RomCursor;
  // kInvalidFile must not be passed.
  static std::int32_t PositionOf(FileRecord* file) {
    return static_cast<RomCursor*>(file->control)->position;
  }
};

TEST_F(UromTest, DeviceRecordIsTheFileSystemsOwn) {
  EXPECT_STREQ(devUrom.name, "UROM");
  EXPECT_EQ(devUrom.type, 1);
  EXPECT_EQ(devUrom.init, nullptr);
  EXPECT_EQ(devUrom.open, UromOpen);
  EXPECT_EQ(devUrom.read, UromRead);
  EXPECT_EQ(devUrom.write, UromWrite);
  EXPECT_EQ(devUrom.close, UromClose);
  EXPECT_EQ(devUrom.size, UromSize);
  EXPECT_EQ(devUrom.ioctl, UromIOCtl);
  // Relies on SetUp having registered the device already.
  EXPECT_EQ(SysRegisterDevice(&devUrom, 0, 0), -1) << "already registered";
}

TEST_F(UromTest, OpenFillsTheRecordsAndReadsTheWholeFile) {
  FileRecord* file = Open("index.html");
  ASSERT_NE(file, kInvalidFile);
  EXPECT_EQ(file->next, nullptr);
  EXPECT_EQ(file->device, &devUrom);
  auto* cursor = static_cast<RomCursor*>(file->control);
  ASSERT_NE(cursor, nullptr);
  EXPECT_STREQ(cursor->entry->name, "index.html");
  EXPECT_EQ(cursor->position, 0);
  EXPECT_EQ(_filelength(file), 142);

  char buffer[512];
  std::memset(buffer, '#', sizeof buffer);
  // Taken after the open, so the file record and the cursor are already counted and any difference
  // would come from the read.
  const std::size_t in_use = SysHeapInUse();
  ASSERT_EQ(_read(file, buffer, 512), 142);
  EXPECT_EQ(SysHeapInUse(), in_use) << "reads copy straight from the table";
  EXPECT_EQ(std::string(buffer, 142), kIndexHtml);
  EXPECT_EQ(buffer[142], '#') << "nothing written past the file";
  // At the end of the file a read returns 0, not an error, and so does a read of zero bytes.
  EXPECT_EQ(_read(file, buffer, 512), 0);
  EXPECT_EQ(_read(file, buffer, 0), 0);
  EXPECT_EQ(_filelength(file), 142) << "the size does not depend on the position";
  EXPECT_EQ(_close(file), 0);
}

TEST_F(UromTest, ReadsCopyAtMostWhatWasAsked) {
  FileRecord* file = Open("entail.gif");
  ASSERT_NE(file, kInvalidFile);
  const std::string expected = BuiltInFile("entail.gif");
  std::string got;
  char buffer[512];
  // 512 + 512 + 466 make up the 1490 bytes of the file; the fourth read finds the end and returns
  // 0.
  for (int piece : {512, 512, 466, 0}) {
    ASSERT_EQ(_read(file, buffer, 512), piece);
    got.append(buffer, static_cast<std::size_t>(piece));
  }
  EXPECT_EQ(got, expected);
  _close(file);
}

TEST_F(UromTest, ANegativeReadSizeCopiesNothing) {
  FileRecord* file = Open("index.html");
  char buffer[4] = {'#', '#', '#', '#'};
  // A negative size is an error, unlike a size of 0. Neither the buffer nor the position may
  // change, or the next read would start at the wrong byte.
  EXPECT_EQ(_read(file, buffer, -1), -1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(PositionOf(file), 0);
  _close(file);
}

// The file step sends a built-in file from the table itself.
TEST_F(UromTest, ReadInPlaceLeavesTheBytesInTheTableAndMovesOn) {
  FileRecord* file = Open("entail.gif");
  ASSERT_NE(file, kInvalidFile);
  const std::string expected = BuiltInFile("entail.gif");
  // In-place reads hand out a pointer into the table, so heap use must be the same after all of
  // them.
  const std::size_t in_use = SysHeapInUse();
  const unsigned char* bytes = nullptr;
  ASSERT_EQ(UromReadInPlace(file, &bytes, 1000), 1000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 1000), expected.substr(0, 1000));
  EXPECT_EQ(PositionOf(file), 1000);
  // 1490 - 1000 leaves 490 bytes, so the larger request is cut to that and the position ends at
  // 1490.
  ASSERT_EQ(UromReadInPlace(file, &bytes, 5000), 490) << "at most the rest";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 490), expected.substr(1000));
  EXPECT_EQ(UromReadInPlace(file, &bytes, 5000), 0);
  // Refused even at the end of the file, where a positive size gives 0; the position stays at
  // 1490.
  EXPECT_EQ(UromReadInPlace(file, &bytes, -1), -1);
  EXPECT_EQ(PositionOf(file), 1490);
  EXPECT_EQ(SysHeapInUse(), in_use);
  _close(file);

  // A file of another device has to be read.
  DeviceRecord other = devUrom;
  // The copy differs from devUrom in its address and its read function, while the cursor below is
  // a valid one. The -1 therefore has to come from telling the devices apart, not from unusable
  // data.
  other.read = [](FileRecord*, void*, int) { return 0; };
  RomCursor cursor{&file1entry, 0};
  FileRecord foreign{nullptr, &other, &cursor};
  EXPECT_EQ(UromReadInPlace(&foreign, &bytes, 10), -1);
  EXPECT_EQ(cursor.position, 0);
  // Neither value is a record that can be looked into, so both must be refused before any field is
  // read.
  for (FileRecord* none : {static_cast<FileRecord*>(nullptr), kInvalidFile})
    EXPECT_EQ(UromReadInPlace(none, &bytes, 10), -1);
}

TEST_F(UromTest, NamesMatchOnlyExactly) {
  // Differences in case, a leading slash, a missing or extra character and a doubled device prefix
  // all count as other names. Open adds its own "UROM:", so the prefixed entry asks for a file
  // called "UROM:index.html".
  for (const char* name : {"Index.html", "INDEX.HTML", "/index.html", "", "index.htm",
                           "index.html ", "UROM:index.html", "enlogo.GIF"}) {
    // Cleared in each round so that a 2 (ENOENT) left by the previous name cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(Open(name), kInvalidFile) << name;
    EXPECT_EQ(errno, 2) << name;
  }
  errno = 0;
  EXPECT_EQ(_open("UROM", kOpenMode), kInvalidFile) << "no ':' means no name";
  EXPECT_EQ(errno, 2);
  // Called directly, without the platform's name parsing, to show that a null name is refused too.
  EXPECT_EQ(UromOpen(&devUrom, nullptr, 0, 0), kInvalidFile);
}

TEST_F(UromTest, WritesAlwaysFailAndLeaveErrnoAlone) {
  // Asking for write access does not make the open fail; only the writes themselves do, even one
  // of zero bytes.
  FileRecord* file = Open("index.html", 0x0002 /* asks for writing */);
  ASSERT_NE(file, kInvalidFile);
  // An arbitrary marker value: if it is still there afterwards, the failing writes did not set
  // errno.
  errno = 1234;
  EXPECT_EQ(_write(file, "x", 1), -1);
  EXPECT_EQ(_write(file, "", 0), -1);
  EXPECT_EQ(errno, 1234);
  char buffer[8];
  // The file stays usable and the position is still 0, so the read begins with the first tag.
  EXPECT_EQ(_read(file, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "<html>");
  _close(file);
}

TEST_F(UromTest, SeekMovesWithinTheFileOnly) {
  struct Case {
    std::int32_t offset;
    int origin;
    std::int32_t expected;  // position afterwards; the start is 10
  };
  // The file has 142 bytes, and the end itself is a valid target: 0 from the end gives 142, while
  // 1 from the end would be 143 and is refused. The unknown origin 7 counts from the start, as 20
  // ends at 20 and not at 30. The INT32_MAX and INT32_MIN cases must be refused without a wrapped
  // sum landing inside the file.
  const Case cases[] = {
      {0, kSeekEnd, 142},  {-1, kSeekEnd, 141}, {1, kSeekEnd, 10},         {142, kSeekSet, 142},
      {143, kSeekSet, 10}, {-1, kSeekSet, 10},  {5, kSeekCur, 15},         {-10, kSeekCur, 0},
      {-11, kSeekCur, 10}, {20, 7, 20},         {INT32_MAX, kSeekCur, 10},
      {INT32_MIN, kSeekEnd, 10}, {INT32_MAX, kSeekEnd, 10}, {-142, kSeekEnd, 0},
  };
  for (const Case& c : cases) {
    FileRecord* file = Open("index.html");
    char buffer[10];
    ASSERT_EQ(_read(file, buffer, 10), 10);
    // Works in both directions: it holds the offset on the way in and, when the seek is carried
    // out, the resulting position on the way out.
    std::int32_t position = c.offset;
    SeekRequest request{file, &position, c.origin};
    // A position other than 10 shows that the seek happened. A case that stays at 10 counts as
    // refused unless its offset is 10, so a valid seek such as 0 from kSeekCur does not fit this
    // table.
    const bool moved = c.expected != 10 || c.offset == 10;
    EXPECT_EQ(UromIOCtl(&devUrom, kIoctlSeek, &request), moved ? -1 : 0)
        << "non-zero tells the platform the seek was carried out";
    EXPECT_EQ(PositionOf(file), c.expected) << c.offset << " from " << c.origin;
    EXPECT_EQ(position, moved ? c.expected : c.offset) << "written back only when carried out";
    // Puts the cursor back to the start position of 10. _seek then reports the usual way round, 0
    // for done and -1 for refused, with errno 22 (EINVAL) on refusal.
    static_cast<RomCursor*>(file->control)->position = 10;  // the same request through _seek
    errno = 0;
    EXPECT_EQ(_seek(file, c.offset, c.origin), moved ? 0 : -1) << "a refused seek is no success";
    EXPECT_EQ(PositionOf(file), c.expected);
    EXPECT_EQ(errno, moved ? 0 : 22);
    _close(file);
  }
}

TEST_F(UromTest, ReadGoesOnFromTheSoughtPosition) {
  FileRecord* file = Open("index.html");
  char buffer[16];
  EXPECT_EQ(_seek(file, 0, kSeekEnd), 0);
  EXPECT_EQ(_read(file, buffer, 16), 0);
  // 142 - 9 = 133, where the closing tag's seven characters and the CR LF begin. The read asks for
  // 16 bytes and gets those 9.
  EXPECT_EQ(_seek(file, -9, kSeekEnd), 0);
  ASSERT_EQ(_read(file, buffer, 16), 9);
  EXPECT_EQ(std::string(buffer, 9), "</html>\r\n");
  _close(file);
}

TEST_F(UromTest, OtherControlRequestsChangeNothing) {
  FileRecord* file = Open("index.html");
  std::int32_t position = 50;
  SeekRequest request{file, &position, kSeekSet};
  // The request would be a valid seek to 50, so only the unknown code keeps it from moving the
  // file. The answer is -1, the same value that means "carried out" for kIoctlSeek, so the result
  // has to be read together with the code.
  EXPECT_EQ(UromIOCtl(&devUrom, 0x1124, &request), -1);
  EXPECT_EQ(UromIOCtl(&devUrom, kIoctlSeek, nullptr), 0) << "a seek without a request is refused";
  EXPECT_EQ(PositionOf(file), 0);
  _close(file);
}

// Both values a caller may hold instead of an open file can be passed to close, and neither is
// looked into.
TEST_F(UromTest, ClosingNoFileDoesNothing) {
  EXPECT_EQ(UromClose(nullptr), 0);
  EXPECT_EQ(UromClose(kInvalidFile), 0);
}

TEST_F(UromTest, TwoOpensReadIndependently) {
  FileRecord* a = Open("index.html");
  FileRecord* b = Open("index.html");
  ASSERT_NE(a, kInvalidFile);
  ASSERT_NE(b, kInvalidFile);
  // Each open needs a cursor of its own, because the position is kept there and not in the shared
  // table entry.
  ASSERT_NE(a->control, b->control);
  char first[8], second[8];
  ASSERT_EQ(_read(a, first, 8), 8);
  // The first two lines are 8 bytes each, CR LF included, so the second read of a starts at
  // "<head>" while b still starts at "<html>".
  ASSERT_EQ(_read(a, first, 8), 8);
  ASSERT_EQ(_read(b, second, 8), 8);
  EXPECT_EQ(std::string(second, 6), "<html>");
  EXPECT_EQ(std::string(first, 6), "<head>");
  // Closing one file must not release anything the other uses: b goes on to its second line
  // afterwards.
  EXPECT_EQ(_close(a), 0);
  ASSERT_EQ(_read(b, second, 8), 8);
  EXPECT_EQ(std::string(second, 6), "<head>");
  EXPECT_EQ(_close(b), 0);
}

TEST_F(UromTest, OutOfMemoryLeavesNothingAllocated) {
  struct Case {
    long successes;
    const char* name;
    int error;
  };
  // An open allocates the file record first and the cursor second. With one success and an unknown
  // name the error is 2 (ENOENT) and not 12 (ENOMEM), so the name is looked up before the cursor
  // is allocated.
  const Case cases[] = {
      {0, "index.html", 12},  // no room for the file record
      {1, "index.html", 12},  // no room for the cursor
      {0, "missing", 12},     // the record comes first
      {1, "missing", 2},
  };
  for (const Case& c : cases) {
    SysHeapFailAfter(c.successes);
    errno = 0;
    EXPECT_EQ(Open(c.name), kInvalidFile) << c.successes << " " << c.name;
    EXPECT_EQ(errno, c.error) << c.successes << " " << c.name;
    // Lifts the limit before the next round and before the fixture's own checks.
    SysHeapFailAfter(-1);
  }
  // The fixture checks that every block came back.
}

TEST_F(UromTest, TableWalksTheNamesInDescendingByteOrder) {
  EXPECT_EQ(romEntryList, &file3entry);
  EXPECT_EQ(file3entry.next, &file2entry);
  EXPECT_EQ(file2entry.next, &file1entry);
  EXPECT_EQ(file1entry.next, nullptr);
  struct Expected {
    const char* name;
    std::uint32_t size;
  };
  const Expected expected[] = {{"index.html", 142}, {"entail.gif", 1490}, {"enlogo.gif", 2818}};
  const RomEntry* entry = romEntryList;
  for (const Expected& e : expected) {
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, e.name);
    EXPECT_EQ(entry->size, e.size);
    // Compared by explicit length, since the images hold zero bytes that would end a plain C
    // string comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->data), entry->size),
              BuiltInFile(e.name))
        << e.name << " is held byte for byte";
    entry = entry->next;
  }
}

TEST(BuiltInContent, StartPageIsExactly142Bytes) {
  EXPECT_EQ(BuiltInFile("index.html"), std::string(kIndexHtml));
  // One less than the array, whose last byte is the terminating zero and not part of the page.
  EXPECT_EQ(sizeof kIndexHtml - 1, 142u);
}

// Both banner images share one layout; only the sizes differ.
TEST(BuiltInContent, BannerImagesHaveTheFixedGifLayout) {
  struct Image {
    const char* name;
    unsigned width;
    std::size_t trailer_at;
    std::size_t size;
  };
  // The trailer's place follows from the length of the image data and is checked against a walk
  // through the sub-blocks below.
  for (const Image& image :
       {Image{"enlogo.gif", 168, 2067, 2818}, Image{"entail.gif", 71, 1256, 1490}}) {
    SCOPED_TRACE(image.name);
    // Must stay alive for the whole round, as gif points into it.
    const std::string text = BuiltInFile(image.name);
    const auto* gif = reinterpret_cast<const unsigned char*>(text.data());
    ASSERT_EQ(text.size(), image.size);
    EXPECT_EQ(text.substr(0, 6), "GIF89a");
    // Sizes are stored low byte first: a width of 168 is A8 00. The shift binds tighter than the
    // |, so no brackets are needed.
    EXPECT_EQ(gif[6] | gif[7] << 8, static_cast<int>(image.width));
    EXPECT_EQ(gif[8] | gif[9] << 8, 57);
    EXPECT_EQ(gif[10], 0xF7) << "global table, 8-bit resolution, unsorted, 256 entries";
    EXPECT_EQ(gif[11], 255) << "background index";
    EXPECT_EQ(gif[12], 0) << "aspect";
    const unsigned char colours01[] = {0, 0, 0, 192, 192, 192};
    EXPECT_EQ(std::memcmp(gif + 13, colours01, 6), 0);

    // The colour table starts after the 13 header bytes and takes 256 * 3 = 768, so the control
    // block begins at 781, the image descriptor at 789 and the code size byte at 799.
    std::size_t at = 13 + 256 * 3;
    const unsigned char control[] = {0x21, 0xF9, 4, 0x01, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(gif + at, control, sizeof control), 0) << "transparent colour 1";
    at += sizeof control;
    // The image starts at 0,0 and covers the full width and height of 57; the last 0 means no
    // colour table of its own and no interlacing.
    const unsigned char descriptor[] = {0x2C, 0,  0, 0, 0, static_cast<unsigned char>(image.width),
                                        0,    57, 0, 0};
    EXPECT_EQ(std::memcmp(gif + at, descriptor, sizeof descriptor), 0);
    at += sizeof descriptor;
    EXPECT_EQ(gif[at++], 8) << "LZW minimum code size";
    while (at < text.size() && gif[at] != 0) at += 1u + gif[at];  // data sub-blocks
    // Each sub-block is a length byte and that many data bytes, so the walk steps by length + 1
    // until a length of 0. Running off the end would make the reads below invalid, hence the
    // assertion.
    ASSERT_LT(at, text.size());
    // The zero length byte is at this position and the trailer follows it directly. It is not the
    // last byte of the file: entail.gif has 1490 - 1257 = 233 more bytes after it.
    EXPECT_EQ(at + 1, image.trailer_at);
    EXPECT_EQ(gif[image.trailer_at], 0x3B);
  }
}

}  // namespace
