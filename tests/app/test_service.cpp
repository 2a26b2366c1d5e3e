// The service threads' resource waits, with the firmware booted inside a
// child of the test program so the test can hold heap or stream slots.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "helper_process.h"
#include "platform/host/options.h"
#include "platform/host/port_kernel.h"
#include "torva/port.h"
#include "torva/port_extensions.h"

namespace {

// Boots the whole firmware on `entry` in a child; the parent is the client.
class BootedFirmware : public ::testing::Test {
 protected:
  void TearDown() override { unlink(nvram_.c_str()); }
  void Boot(ThreadEntry entry) {
    torva_ = std::make_unique<TorvaProcess>([this, entry] {
      host::Options& options = host::CurrentOptions();
      options.http_port = static_cast<std::uint16_t>(http_port_);
      options.discovery_port = static_cast<std::uint16_t>(std::stoi(FreeUdpPort()));
      options.nvram = nvram_.c_str();
      if (SysHeapInit(options.heap) != 0 || SysNvMemOpen(nvram_.c_str()) != 0) return 3;
      host::Boot(entry, nullptr);
    });
    ASSERT_TRUE(torva_->WaitConsole("ready\n")) << torva_->console() << torva_->errors();
  }
  std::string nvram_ = TempPath("torva-inproc");
  int http_port_ = FreeTcpPort();
  std::unique_ptr<TorvaProcess> torva_;
};

constexpr char kGet[] = "GET / HTTP/1.0\r\n\r\n";

// Holds nearly all of the heap for three seconds once start-up is done.
void HoldHeap(void*) {
  SysSleep(500);
  static void* held[512];
  int count = 0;
  while (count < 512 && SysHeapAvailable() > 2048) {
    const unsigned long spare = SysHeapAvailable() - 2048;
    held[count] = SysHeapAlloc(spare > 4096 ? 4096 : 32);
    if (held[count] == nullptr) break;
    ++count;
  }
  printf("test: heap held\n");
  SysSleep(3000);
  printf("test: heap released\n");
  while (count > 0) SysHeapFree(held[--count]);
  SysThreadSetPriority(kEndThreadPriority);
}

void MainHoldingHeap(void*) {
  SysThreadCreate("hold", HoldHeap, nullptr, 1024);
  app::main();
}

using LowMemoryTest = BootedFirmware;

TEST_F(LowMemoryTest, RequestWaitsUntilHeapIsBack) {
  Boot(MainHoldingHeap);
  ASSERT_TRUE(torva_->WaitConsole("test: heap held\n")) << torva_->console();
  const std::string reply = Exchange(http_port_, kGet);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
  ASSERT_TRUE(torva_->WaitConsole("Disconnected\n")) << torva_->console();

  const std::string& console = torva_->console();
  std::smatch connected;
  ASSERT_TRUE(std::regex_search(console, connected,
                                std::regex("\\[1\\] Connected, ([0-9]+) bytes free\n\r")))
      << console;
  EXPECT_LT(std::stoul(connected[1].str()), 4096u) << "the line shows the low figure";
  // Logged about once a second, all before the heap came back.
  const std::string waiting = console.substr(0, console.find("test: heap released"));
  EXPECT_GE(CountOf(waiting, "[1] Low mem\n\r"), 2) << console;
  EXPECT_EQ(CountOf(console, "Low mem"), CountOf(waiting, "Low mem")) << console;
}

// Takes every stream slot before start-up and never gives them back.
void MainWithoutStreamSlots(void*) {
  for (int i = 0; i < kStreamSlots; ++i) _fdopen(SysTcpCreateSocket(), "r+b");
  app::main();
}

using StreamSlotTest = BootedFirmware;

TEST_F(StreamSlotTest, NoFreeSlotClosesWithoutResponse) {
  Boot(MainWithoutStreamSlots);
  EXPECT_EQ(Exchange(http_port_, kGet), "");
  ASSERT_TRUE(torva_->WaitConsole("Disconnected\n")) << torva_->console();
  EXPECT_TRUE(
      std::regex_search(torva_->console(), std::regex("\\[1\\] Connected, [0-9]+ bytes free\n\r"
                                                      "\\[1\\] Creating stream device failed\n\r"
                                                      "\\[1\\] Disconnected\n\r")))
      << torva_->console();
}

}  // namespace
