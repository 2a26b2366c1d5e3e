// torva-discover against a firmware in host mode on this machine: the
// device's broadcasts stay on 127.255.255.255, so the tool talks there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helper_firmware.h"
#include "helper_process.h"
#include "support/command.h"

namespace {

std::string RunTool(const std::string& arguments, int* status) {
  const CommandResult run = RunCommand(std::string(TORVA_DISCOVER_BINARY) + " " + arguments);
  *status = run.status;
  return run.output;
}

// build/torva on a discovery port of its own.
class HostDevice {
 public:
  explicit HostDevice(std::string port, std::vector<std::string> more = {})
      : port_(std::move(port)), more_(std::move(more)) {
    Start();
  }
  ~HostDevice() {
    torva_.reset();
    unlink(image_.c_str());
  }
  // A new start on the same EEPROM image.
  void Restart() {
    torva_.reset();
    Start();
  }
  std::string Image() const {
    std::ifstream in(image_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  [[nodiscard]] bool WaitReady() {
    return torva_->WaitConsole(" ready", 1, std::chrono::seconds(5));
  }

 private:
  void Start() {
    std::vector<std::string> args = {"--nvram",          image_, "--http-port", "0",
                                     "--discovery-port", port_};
    args.insert(args.end(), more_.begin(), more_.end());
    torva_ = std::make_unique<TorvaProcess>(args);
  }
  std::string port_;
  std::vector<std::string> more_;
  std::string image_ = TempPath("torva-discover-host");
  std::unique_ptr<TorvaProcess> torva_;
};

TEST(DiscoverHostMode, ScanAndSet) {
  const std::string port = FreeUdpPort();
  HostDevice device(port);
  ASSERT_TRUE(device.WaitReady());
  const std::string common = " --host --port " + port;
  int status = 0;
  // Fewer than asked for: the one found is listed, the shortfall said.
  std::string out = RunTool("scan --count 2 --timeout 1" + common, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("02:00:00:30:00:35"), std::string::npos) << out;
  EXPECT_NE(out.find("torva-discover: 1 of 2 devices answered within 1 s\n"), std::string::npos)
      << out;

  out = RunTool("scan --count 1" + common, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("02:00:00:30:00:35  192.168.192.35   255.255.255.0    0.0.0.0          "
                     "DHCP             torva"),
            std::string::npos)
      << out;

  out = RunTool(
      "set 02:00:00:30:00:35 --static 192.168.192.60 --gateway 192.168.192.1 --name lab" + common,
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("192.168.192.35   255.255.255.0    192.168.192.1    192.168.192.60   lab"),
            std::string::npos)
      << "only the given fields changed\n"
      << out;

  out = RunTool("scan --json --count 1" + common, &status);
  EXPECT_NE(out.find("\"fixed_address\": \"192.168.192.60\""), std::string::npos) << out;

  // What the tool reported as stored is the device's after a restart.
  device.Restart();
  ASSERT_TRUE(device.WaitReady());
  out = RunTool("scan --count 1" + common, &status);
  EXPECT_NE(out.find("192.168.192.60   lab"), std::string::npos) << out;

  // Announcements carry 8 bytes of the name; the device keeps all 13.
  out = RunTool("set 02:00:00:30:00:35 --name laboratory-12" + common, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("scans will show \"laborato\""), std::string::npos) << out;
  EXPECT_NE(out.find("192.168.192.60   laborato\n"), std::string::npos) << out;
  EXPECT_NE(device.Image().find("laboratory-12"), std::string::npos) << "stored whole";
}

// --discovery-mask admits a sender with no address bit outside the mask
// (the options' documented examples); the tool sends from 127.0.0.1.
TEST(DiscoverHostMode, TheMaskAdmitsSendersWithNoBitOutsideIt) {
  const struct {
    const char* mask;
    bool admitted;
  } cases[] = {{"127.0.0.255", true}, {"255.255.255.255", true}, {"127.0.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    Announcements announcements(Port::kHosted);
    const std::string port = announcements.NewPort();
    HostDevice device(port, {"--discovery-mask", c.mask});
    // Sent to all whatever the mask: past before the tool listens.
    ASSERT_NE(announcements.NameFrom(port, std::chrono::seconds(15)), "(none)");
    int status = 0;
    const std::string out = RunTool(std::string("scan --count 1 --host --timeout ") +
                                        (c.admitted ? "10" : "1") + " --port " + port,
                                    &status);
    EXPECT_EQ(status, c.admitted ? 0 : 1) << out;
  }
}

}  // namespace
