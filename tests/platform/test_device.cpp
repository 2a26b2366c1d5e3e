// The device registry and the file calls that route through it, against a
// recording fake device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "torva/device.h"

namespace {

// What the fake device saw last, and what it answers.
struct Calls {
  std::string open_name;
  // A std::string cannot hold null, so this flag keeps "no name given" apart from an empty name.
  bool open_name_null = false;
  int open_mode = -1;
  int open_access = -1;
  DeviceRecord* open_device = nullptr;
  FileRecord* file = nullptr;
  const void* buffer = nullptr;
  int size = -1;
  int ioctl_code = 0;
  SeekRequest seek{};
  // The value is copied during the call because seek.position points to storage of the caller that
  // may be gone once _seek returns.
  std::int32_t seek_position = 0;
  // Shared answer of read, write, close, size and ioctl; a test sets it just before the call it is
  // meant for.
  int result = 0;
  int init_calls = 0;
  int init_result = 0;
};
Calls calls;
// Every open answers with this one record, so tests can compare handles with its address.
FileRecord fake_file{};

FileRecord* FakeOpen(DeviceRecord* device, const char* name, int mode, int access) {
  calls.open_device = device;
  calls.open_name_null = name == nullptr;
  calls.open_name = name != nullptr ? name : "";
  calls.open_mode = mode;
  calls.open_access = access;
  // Later file calls find their device through this field; without it they would fail as they do
  // for a file with no device.
  fake_file.device = device;
  return &fake_file;
}
int FakeRead(FileRecord* file, void* buffer, int size) {
  calls.file = file;
  calls.buffer = buffer;
  calls.size = size;
  return calls.result;
}
int FakeWrite(FileRecord* file, const void* buffer, int size) {
  calls.file = file;
  calls.buffer = buffer;
  calls.size = size;
  return calls.result;
}
int FakeClose(FileRecord* file) {
  calls.file = file;
  return calls.result;
}
long FakeSize(FileRecord* file) {
  calls.file = file;
  return calls.result;
}
int FakeIoctl(DeviceRecord*, int code, void* argument) {
  calls.ioctl_code = code;
  // Only a seek has its argument read as a SeekRequest. Other codes may carry a pointer to
  // anything, such as the plain int sent with 0x77.
  if (code == kIoctlSeek) {
    calls.seek = *static_cast<SeekRequest*>(argument);
    calls.seek_position = *calls.seek.position;
  }
  return calls.result;
}
int FakeInit(DeviceRecord*) {
  ++calls.init_calls;
  return calls.init_result;
}

// The zeroed record ends a short name, while a name of kDeviceNameMax characters gets no
// terminator. init stays null unless a test sets it. The registry links the record itself, so the
// caller must keep it alive while it is listed.
DeviceRecord MakeDevice(const char* name) {
  DeviceRecord device{};
  std::memcpy(device.name, name, std::min(std::strlen(name), kDeviceNameMax));
  device.ioctl = FakeIoctl;
  device.read = FakeRead;
  device.write = FakeWrite;
  device.open = FakeOpen;
  device.close = FakeClose;
  device.size = FakeSize;
  return device;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysDeviceList = nullptr;
    calls = Calls{};
    fake_file = FileRecord{};
  }
  // The list still points to records that were locals of the finished test body, so it is emptied
  // before anything can walk it.
  void TearDown() override { sysDeviceList = nullptr; }
};

TEST_F(DeviceTest, RegistryPutsNewestFirstAndRefusesDuplicateNames) {
  DeviceRecord a = MakeDevice("UROM");
  DeviceRecord b = MakeDevice("uart0");
  DeviceRecord again = MakeDevice("UROM");
  EXPECT_EQ(SysRegisterDevice(&a, 0, 0), 0);
  EXPECT_EQ(SysRegisterDevice(&b, 0, 0), 0);
  // A different record with the same name: the name decides, not the address.
  EXPECT_EQ(SysRegisterDevice(&again, 0, 0), -1);
  EXPECT_EQ(SysRegisterDevice(nullptr, 0, 0), -1);
  // The newest record is the head, and the two refused calls left the links alone.
  EXPECT_EQ(sysDeviceList, &b);
  EXPECT_EQ(b.next, &a);
  EXPECT_EQ(a.next, nullptr);

  EXPECT_EQ(SysDeviceLookup("UROM"), &a);
  EXPECT_EQ(SysDeviceLookup("uart0"), &b);
  // A match needs the whole name in the same case; prefixes and longer names miss.
  for (const char* miss : {"urom", "URO", "UROM0", "", "uart"}) {
    EXPECT_EQ(SysDeviceLookup(miss), nullptr) << miss;
  }
  EXPECT_EQ(SysDeviceLookup(nullptr), nullptr);
}

TEST_F(DeviceTest, RegistrationKeepsOwnBaseAndIrqUnlessGivenAndRunsInit) {
  DeviceRecord kept = MakeDevice("eth0");
  kept.base = 0x4000;
  kept.irq = 7;
  // Zero for base and irq means "keep what the record has", so 0x4000 and 7 stay.
  ASSERT_EQ(SysRegisterDevice(&kept, 0, 0), 0);
  EXPECT_EQ(kept.base, 0x4000u);
  EXPECT_EQ(kept.irq, 7);

  DeviceRecord replaced = MakeDevice("eth1");
  replaced.base = 0x4000;
  replaced.irq = 7;
  replaced.init = FakeInit;
  ASSERT_EQ(SysRegisterDevice(&replaced, 0x8000, 9), 0);
  EXPECT_EQ(replaced.base, 0x8000u);
  EXPECT_EQ(replaced.irq, 9);
  EXPECT_EQ(calls.init_calls, 1);

  DeviceRecord failing = MakeDevice("eth2");
  failing.init = FakeInit;
  // Any result but 0 from init is meant to fail the registration; here 5 becomes -1 and the record
  // is not listed, leaving the previous head in place.
  calls.init_result = 5;
  EXPECT_EQ(SysRegisterDevice(&failing, 0, 0), -1);
  EXPECT_EQ(SysDeviceLookup("eth2"), nullptr);
  EXPECT_EQ(sysDeviceList, &replaced);
}

TEST_F(DeviceTest, OpenSplitsThePathAtTheFirstColon) {
  DeviceRecord dev = MakeDevice("UROM");
  ASSERT_EQ(SysRegisterDevice(&dev, 0, 0), 0);

  EXPECT_EQ(_open("UROM:dir/a:b.html", kOpenMode), &fake_file);
  EXPECT_EQ(calls.open_device, &dev);
  EXPECT_EQ(calls.open_name, "dir/a:b.html");
  EXPECT_FALSE(calls.open_name_null);
  EXPECT_EQ(calls.open_mode, kOpenMode);
  // _open was called without an access argument, and the device sees 0.
  EXPECT_EQ(calls.open_access, 0);

  // A colon with nothing after it gives an empty name, while a path without a colon gives a null
  // one.
  EXPECT_EQ(_open("UROM:", 3), &fake_file);
  EXPECT_EQ(calls.open_name, "");
  EXPECT_FALSE(calls.open_name_null);
  EXPECT_EQ(calls.open_mode, 3);

  EXPECT_EQ(_open("UROM", kOpenMode), &fake_file);
  EXPECT_TRUE(calls.open_name_null);
}

TEST_F(DeviceTest, OpenOfAnUnknownDeviceFailsWithErrno2) {
  DeviceRecord dev = MakeDevice("UROM");
  ASSERT_EQ(SysRegisterDevice(&dev, 0, 0), 0);
  // Wrong case, no device name, no colon, an empty path and a name one character too long.
  for (const char* path : {"urom:index.html", ":index.html", "index.html", "", "UROMX:a"}) {
    // Cleared for each path, so a value left by the one before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(_open(path, kOpenMode), kInvalidFile) << path;
    EXPECT_EQ(errno, 2) << path;
  }
  EXPECT_EQ(calls.open_device, nullptr);
}

TEST_F(DeviceTest, OpenTakesAtMostEightCharactersOfTheDeviceName) {
  DeviceRecord dev = MakeDevice("ABCDEFGH");
  ASSERT_EQ(SysRegisterDevice(&dev, 0, 0), 0);
  // The ten characters before the colon are cut to "ABCDEFGH", which matches. The file name still
  // starts after the colon, not after the eighth character.
  EXPECT_EQ(_open("ABCDEFGHIJ:x", kOpenMode), &fake_file);
  EXPECT_EQ(calls.open_name, "x");
}

TEST_F(DeviceTest, FileCallsReachTheFilesDeviceWithTheSameArguments) {
  DeviceRecord dev = MakeDevice("UROM");
  ASSERT_EQ(SysRegisterDevice(&dev, 0, 0), 0);
  FileRecord* file = _open("UROM:f", kOpenMode);
  char buffer[4];

  // 3 of the 4 bytes asked for: a short count must come back unadjusted.
  calls.result = 3;
  EXPECT_EQ(_read(file, buffer, 4), 3);
  EXPECT_EQ(calls.file, file);
  EXPECT_EQ(calls.buffer, buffer);
  EXPECT_EQ(calls.size, 4);

  calls.result = -1;
  EXPECT_EQ(_write(file, "ab", 2), -1);
  EXPECT_EQ(calls.size, 2);

  calls.result = 1490;
  EXPECT_EQ(_filelength(file), 1490);

  calls.result = 0;
  // The calls above left this same pointer here, so without the reset the check would pass even if
  // the close never arrived.
  calls.file = nullptr;
  EXPECT_EQ(_close(file), 0);
  EXPECT_EQ(calls.file, file);
}

TEST_F(DeviceTest, SeekPassesACopyOfThePositionAndReportsByTheDevicesResult) {
  DeviceRecord dev = MakeDevice("UROM");
  ASSERT_EQ(SysRegisterDevice(&dev, 0, 0), 0);
  FileRecord* file = _open("UROM:f", kOpenMode);

  calls.result = -1;  // a device that carried the seek out
  EXPECT_EQ(_seek(file, 100, kSeekEnd), 0);
  // Pins the number itself, which the fake's own comparison with kIoctlSeek would not do.
  EXPECT_EQ(calls.ioctl_code, 0x1123);
  // The ioctl call receives the device but no file, so the file has to travel inside the request.
  EXPECT_EQ(calls.seek.file, file);
  EXPECT_EQ(calls.seek_position, 100);
  EXPECT_EQ(calls.seek.origin, kSeekEnd);

  // The device's answer reads the other way round from _seek's: -1 above became 0, and 0 here
  // becomes -1 with errno 22.
  calls.result = 0;
  errno = 0;
  EXPECT_EQ(_seek(file, -5, kSeekCur), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(calls.seek_position, -5);

  // _ioctl hands code and argument through unchanged.
  calls.result = 42;
  int argument = 0;
  EXPECT_EQ(_ioctl(file, 0x77, &argument), 42);
  EXPECT_EQ(calls.ioctl_code, 0x77);
}

TEST_F(DeviceTest, SeekBeyondA32BitPositionIsRefused) {
  if (sizeof(long) <= sizeof(std::int32_t)) GTEST_SKIP() << "long is 32 bits here";
  DeviceRecord dev = MakeDevice("UROM");
  ASSERT_EQ(SysRegisterDevice(&dev, 0, 0), 0);
  FileRecord* file = _open("UROM:f", kOpenMode);
  // Had the seek reached the device, this answer would turn into success.
  calls.result = -1;
  errno = 0;
  // Cut to 32 bits this position would be 5, which looks valid, so the range must be checked
  // before the value is narrowed.
  EXPECT_EQ(_seek(file, (1L << 32) + 5, kSeekSet), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(calls.ioctl_code, 0) << "a wrapped position must not reach the device";
}

TEST_F(DeviceTest, CallsOnNoFileFailWithoutReachingADevice) {
  char buffer[4];
  // kInvalidFile is what a failed _open returns, so a caller that goes on with it gets errors just
  // as with null.
  for (FileRecord* file : {static_cast<FileRecord*>(nullptr), kInvalidFile}) {
    errno = 0;
    EXPECT_EQ(_read(file, buffer, 4), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(_write(file, buffer, 4), -1);
    EXPECT_EQ(_filelength(file), -1);
    EXPECT_EQ(_seek(file, 0, kSeekSet), -1);
    EXPECT_EQ(_ioctl(file, kIoctlSeek, nullptr), -1);
    // Closing no file counts as success, unlike the other calls.
    EXPECT_EQ(_close(file), 0);
  }
  // A record that exists but has no device is refused too.
  FileRecord orphan{};
  EXPECT_EQ(_read(&orphan, buffer, 4), -1);
}

}  // namespace
