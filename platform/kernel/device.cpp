// The device registry and the file calls that route through it.
//
// A path "DEV:name" names a registered device and a file on it; the device
// allocates the FileRecord in its open, and every later call on the file goes
// to the operations of the record's `device`.
#include "torva/device.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

DeviceRecord* sysDeviceList = nullptr;

namespace {

// A device name is at most kDeviceNameMax characters; the record's field
// always has room for the NUL, but a record filled by hand might lack it.
bool NameEquals(const DeviceRecord& device, const char* name, std::size_t length) {
  if (length > kDeviceNameMax) return false;
  return std::strncmp(device.name, name, length) == 0 && device.name[length] == '\0';
}

DeviceRecord* Lookup(const char* name, std::size_t length) {
  for (DeviceRecord* device = sysDeviceList; device != nullptr; device = device->next) {
    if (NameEquals(*device, name, length)) return device;
  }
  return nullptr;
}

// The device a handle routes to, or null (errno EBADF) for none, the invalid
// handle, or a record without a device.
DeviceRecord* RouteOf(FileRecord* file) {
  if (file == nullptr || file == kInvalidFile || file->device == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  return file->device;
}

}  // namespace

int SysRegisterDevice(DeviceRecord* device, std::uintptr_t base, std::uint8_t irq) {
  if (device == nullptr) return -1;
  const void* end = std::memchr(device->name, '\0', sizeof device->name);
  if (end == nullptr) return -1;
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - device->name);
  if (Lookup(device->name, length) != nullptr) return -1;
  if (base != 0) device->base = base;
  if (irq != 0) device->irq = irq;
  if (device->init != nullptr && device->init(device) != 0) return -1;
  device->next = sysDeviceList;
  sysDeviceList = device;
  return 0;
}

DeviceRecord* SysDeviceLookup(const char* name) {
  if (name == nullptr) return nullptr;
  return Lookup(name, std::strlen(name));
}

FileRecord* _open(const char* path, int mode) {
  if (path == nullptr) {
    errno = ENOENT;
    return kInvalidFile;
  }
  const char* colon = std::strchr(path, ':');
  const std::size_t name_length =
      colon != nullptr ? static_cast<std::size_t>(colon - path) : std::strlen(path);
  // Only the first kDeviceNameMax characters of the device part count.
  char device_name[kDeviceNameMax + 1] = {};
  const std::size_t taken = name_length < kDeviceNameMax ? name_length : kDeviceNameMax;
  std::memcpy(device_name, path, taken);

  DeviceRecord* device = SysDeviceLookup(device_name);
  if (device == nullptr || device->open == nullptr) {
    errno = ENOENT;
    return kInvalidFile;
  }
  return device->open(device, colon != nullptr ? colon + 1 : nullptr, mode, 0);
}

int _read(FileRecord* file, void* buffer, int size) {
  DeviceRecord* device = RouteOf(file);
  if (device == nullptr) return -1;
  if (device->read == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return device->read(file, buffer, size);
}

int _write(FileRecord* file, const void* buffer, int size) {
  DeviceRecord* device = RouteOf(file);
  if (device == nullptr) return -1;
  if (device->write == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return device->write(file, buffer, size);
}

int _close(FileRecord* file) {
  // Closing "no file" is a no-op, as it is for the devices themselves.
  if (file == nullptr || file == kInvalidFile) return 0;
  DeviceRecord* device = RouteOf(file);
  if (device == nullptr) return -1;
  if (device->close == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return device->close(file);
}

long _filelength(FileRecord* file) {
  DeviceRecord* device = RouteOf(file);
  if (device == nullptr) return -1;
  if (device->size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return device->size(file);
}

int _ioctl(FileRecord* file, int code, void* argument) {
  DeviceRecord* device = RouteOf(file);
  if (device == nullptr) return -1;
  if (device->ioctl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return device->ioctl(device, code, argument);
}

int _seek(FileRecord* file, long position, int origin) {
  DeviceRecord* device = RouteOf(file);
  if (device == nullptr) return -1;
  // The device reads a 32-bit position; a wider value would wrap into some
  // unrelated offset, so it is refused here.
  if (position < std::numeric_limits<std::int32_t>::min() ||
      position > std::numeric_limits<std::int32_t>::max()) {
    errno = EINVAL;
    return -1;
  }
  std::int32_t requested = static_cast<std::int32_t>(position);
  SeekRequest request{file, &requested, origin};
  // Devices report a seek they carried out with a non-zero result.
  if (device->ioctl != nullptr && device->ioctl(device, kIoctlSeek, &request) != 0) return 0;
  errno = EINVAL;
  return -1;
}
