// The active-page processor over a page on the memory device.
//
// Input: a control byte (see fuzz_support.h), a byte choosing what the
// device reports as the length (0 the size, 1 more than it holds, 2 half,
// 3 unknown), then the page. With memory to spare the body must equal what
// the marker rules give for the bytes the length covers, whatever the read
// boundaries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/form.h"
#include "fuzz/fuzz_support.h"
#include "http/asp.h"
#include "http/httpd.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/port_extensions.h"

namespace {

void SetRecords() {
  confnet = NetConfigRecord{};
  std::strcpy(confnet.interface_name, "eth0");
  const std::uint8_t mac[6] = {0x02, 0x00, 0xAB, 0x30, 0x00, 0x35};
  std::memcpy(confnet.mac_address, mac, sizeof mac);
  const std::uint8_t ip[4] = {192, 168, 1, 20}, mask[4] = {255, 255, 255, 0},
                     gate[4] = {192, 168, 1, 1};
  std::memcpy(confnet.ip_address, ip, 4);
  std::memcpy(confnet.netmask, mask, 4);
  std::memcpy(confnet.gateway, gate, 4);
}

// The value a marker name gives, as the page variables table says.
std::string Value(const char* name) {
  if (std::strstr(name, "sys_version")) return "4.2.1";
  if (std::strstr(name, "sys_mac_addr")) return "02:00:AB:30:00:35";
  if (std::strstr(name, "sys_ip_addr")) return "192.168.1.20";
  if (std::strstr(name, "sys_ip_mask")) return "255.255.255.0";
  if (std::strstr(name, "sys_gateway")) return "192.168.1.1";
  if (std::strcmp(name, "usr_date") == 0) return "Dummy example: 01.01.2005";
  if (std::strcmp(name, "usr_time") == 0) return "Dummy example: 12:15:02";
  return "";
}

// The marker rules over the whole text at once: read boundaries must not
// change the result.
std::string Expected(std::string_view page) {
  enum { kText, kAfterLess, kMarker } state = kText;
  std::string out;
  char marker[64] = {};
  int at = 0;
  for (char c : page) {
    switch (state) {
      case kText:
        out += c;
        if (c == '<') state = kAfterLess;
        break;
      case kAfterLess:
        if (c == '%') {
          out.pop_back();
          state = kMarker;
        } else {
          out += c;
          state = kText;
        }
        break;
      case kMarker:
        if (c == '>') {
          marker[at] = '\0';
          out += Value(marker);
          at = 0;
          state = kText;
        } else {
          marker[at] = c == '%' ? '\0' : c;
          at = (at + 1) % 64;
        }
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitHeap();
  fuzz::memdev::Register();
  asp_callback = ASPCallback;
  SetRecords();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const fuzz::Control control = fuzz::ReadControl(input);
  const fuzz::memdev::Page page = fuzz::memdev::AddPage(input, "page.asp");

  std::string output;
  {
    const fuzz::HeapCheck heap;
    FileRecord* file = _open("MEM:page.asp", kOpenMode);
    fuzz::Check(file != kInvalidFile, "open");
    fuzz::MemoryStream stream({});
    fuzz::ApplyFaults(control);
    SysHttpProcessAsp(stream.file(), file, page.reported, nullptr, nullptr);
    SysHeapFailAfter(-1);
    _close(file);
    output = stream.output();
  }
  if (control.fail_after < 0) {
    fuzz::Check(output == Expected(page.Covered()),
                "the page differs from what its markers give");
  }
  return 0;
}
