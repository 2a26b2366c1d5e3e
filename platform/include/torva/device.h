// Device registry and the file calls routed through it.
//
// A path names a device and a file: "UROM:index.html" opens "index.html" on
// the device "UROM". Every open file is a FileRecord that the device
// allocates; the platform routes later calls through its `device`.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceRecord;

struct FileRecord {
  FileRecord* next;      // the platform may link it; devices set null
  DeviceRecord* device;  // the device that opened it
  void* control;         // the device's per-file state
};

// The platform's value for "no file": all bits set, not null.
inline FileRecord* const kInvalidFile = reinterpret_cast<FileRecord*>(~std::uintptr_t{0});

using DeviceInit = int (*)(DeviceRecord* device);
using DeviceIoctl = int (*)(DeviceRecord* device, int code, void* argument);
using DeviceRead = int (*)(FileRecord* file, void* buffer, int size);
using DeviceWrite = int (*)(FileRecord* file, const void* buffer, int size);
using DeviceOpen = FileRecord* (*)(DeviceRecord* device, const char* name, int mode, int access);
using DeviceClose = int (*)(FileRecord* file);
using DeviceSize = long (*)(FileRecord* file);

inline constexpr std::size_t kDeviceNameMax = 8;

struct DeviceRecord {
  DeviceRecord* next;              // registry list, set by registration
  char name[kDeviceNameMax + 1];   // exact name, e.g. "UROM"
  std::uint8_t type;               // kind code: 0 serial, 1 file system, 3 Ethernet
  std::uintptr_t base;             // hardware base address
  std::uint8_t irq;                // interrupt number
  void* interface_block;
  void* driver_block;
  DeviceInit init;                 // optional, run at registration
  DeviceIoctl ioctl;
  DeviceRead read;
  DeviceWrite write;
  DeviceOpen open;
  DeviceClose close;
  DeviceSize size;
};

extern DeviceRecord* sysDeviceList;

// Seek request of `ioctl`: the argument points to a SeekRequest.
inline constexpr int kIoctlSeek = 0x1123;
struct SeekRequest {
  FileRecord* file;
  std::int32_t* position;  // requested offset in, new position out
  std::intptr_t origin;    // 0 start, 1 current, 2 end; others count as 0
};
inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

// Mode every opener in the firmware passes to _open.
inline constexpr int kOpenMode = 0x8000;

// 0 on success; -1 for a null device, a name already registered, or a
// failing `init`. A non-zero base or irq replaces the record's own value.
int SysRegisterDevice(DeviceRecord* device, std::uintptr_t base, std::uint8_t irq);
// Exact, case-sensitive lookup by name; null when not registered.
DeviceRecord* SysDeviceLookup(const char* name);

// Opens "DEVICE:name". kInvalidFile and errno 2 when the device is unknown;
// otherwise the device's open result.
FileRecord* _open(const char* path, int mode);
int _read(FileRecord* file, void* buffer, int size);
int _write(FileRecord* file, const void* buffer, int size);
int _close(FileRecord* file);
long _filelength(FileRecord* file);
// 0 when the device carried the seek out (its ioctl returned non-zero), -1
// with errno 22 otherwise.
int _seek(FileRecord* file, long position, int origin);
// Calls the file's device ioctl with `code` and `argument`.
int _ioctl(FileRecord* file, int code, void* argument);
