// The application: start-up, the connection service threads and the wheel
// command handler.
#include "app/wheel.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fs/uromfs.h"
#include "http/asp.h"
#include "http/auth.h"
#include "http/cgi.h"
#include "http/files.h"
#include "http/ssi.h"
#include "net/discover.h"
#include "torva/port.h"

namespace {

// Start-up settings.
constexpr const char kConsoleDevice[] = "uart0";
constexpr std::uint32_t kConsoleBitRate = 115200;
constexpr std::uint32_t kConsoleSettleMs = 200;
constexpr const char kInterface[] = "eth0";
constexpr std::uint32_t kDhcpWaitMs = 60000;
// Seven bytes, the seventh 0; the first six are the address.
constexpr std::uint8_t kFallbackMac[7] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35, 0x00};
constexpr const char kFallbackAddress[] = "192.168.192.35";
constexpr const char kFallbackMask[] = "255.255.255.0";
constexpr const char kFallbackGateway[] = "192.168.192.1";
constexpr std::uint16_t kDiscoveryPort = 0;   // the responder's default port
constexpr std::uint32_t kDiscoveryFlags = 1;  // announce at start
constexpr const char kProtectedDirectory[] = "cgi-bin";
constexpr const char kServiceThreadName[] = "httpd0";
constexpr int kServiceThreadCount = 4;
constexpr std::size_t kServiceStackSize = 1024;
constexpr std::uint32_t kParkMs = 60000;

// Service thread settings.
constexpr std::uint16_t kServicePort = 80;
constexpr unsigned long kHeapThreshold = 4096;
constexpr std::uint32_t kLowMemoryWaitMs = 1000;
constexpr std::uint32_t kSocketRetryMs = 5000;

struct CgiRegistration {
  const char* name;
  CgiHandler handler;
};
constexpr CgiRegistration kCgis[] = {
    {"wheel.cgi", WheelCgi},      {"threads.cgi", ShowThreads}, {"timers.cgi", ShowTimers},
    {"sockets.cgi", ShowSockets}, {"form.cgi", ShowForm},
};

// Registered for the protected directory when no credentials were configured:
// longer than any Authorization line the request reader takes in (its line
// buffer holds 256 bytes), so no client can present it and nobody is admitted.
// The registration keeps a copy, so the text is made in a heap block for the
// moment rather than kept in flash.
constexpr std::size_t kNobodyLength = 256;

void RegisterNobody() {
  const HeapBlock text(kNobodyLength + 1);
  if (!text) return;
  char* const t = text.get();
  std::memset(t, '-', kNobodyLength);
  t[0] = ':';
  t[kNobodyLength] = '\0';
  SysRegisterAuth(kProtectedDirectory, t);
}

void OpenConsole() {
  SysRegisterDevice(&devDebug0, 0, 0);
  _freopen(kConsoleDevice, "w", stdout);
  std::uint32_t rate = kConsoleBitRate;
  _ioctl(_fileno(stdout), kIoctlBitRate, &rate);
  SysSleep(kConsoleSettleMs);
}

// No stored configuration: DHCP with the built-in MAC, else the fixed
// fallback address.
void InitialBoot() {
  std::uint8_t mac[sizeof kFallbackMac];
  std::memcpy(mac, kFallbackMac, sizeof mac);
  printf("initial boot...");
  if (SysDhcpIfConfig(kInterface, mac, kDhcpWaitMs) == 0) return;

  const std::uint32_t address = SysInetAddr(kFallbackAddress);
  const std::uint32_t mask = SysInetAddr(kFallbackMask);
  const std::uint32_t gateway = SysInetAddr(kFallbackGateway);
  printf("No DHCP...");
  if (SysNetIfConfig(kInterface, mac, address, mask) != 0) {
    puts("failed");
    return;
  }
  if (gateway != 0) {
    printf("hard coded gate...");
    SysIpRouteAdd(0, 0, gateway, &devEth0);
  }
  puts("OK");
}

void BringUpNetwork() {
  printf("Configure %s...", kInterface);
  if (SysNetLoadConfig(kInterface) == 0) {
    puts(SysDhcpIfConfig(kInterface, nullptr, kDhcpWaitMs) != 0 ? "failed" : "OK");
  } else {
    InitialBoot();
  }
  printf("%s ready\n", SysInetNtoa(ConfigAddress(confnet.ip_address)));
}

void RegisterPages() {
  SysRegisterDevice(&devUrom, 0, 0);
  for (const CgiRegistration& cgi : kCgis) SysRegisterCgi(cgi.name, cgi.handler);
  const char* credentials = SysSettingDirectoryCredentials();
  if (credentials != nullptr)
    SysRegisterAuth(kProtectedDirectory, credentials);
  else
    RegisterNobody();
  SysRegisterSsi();
  SysRegisterAsp();
  SysRegisterAspCallback(ASPCallback);
}

void StartServiceThreads() {
  for (std::uintptr_t number = 1; number <= kServiceThreadCount; ++number)
    SysThreadCreate(kServiceThreadName, Service, reinterpret_cast<void*>(number),
                    kServiceStackSize);
}

// The command words and their console and page texts, in comparison order.
struct WheelCommand {
  const char* word;
  const char* accepted;
};
constexpr WheelCommand kWheelCommands[] = {
    {"state", "OK: state=%s\n"}, {"ball", "OK: ball=%s\n"}, {"sys", "OK: sys=%s\n"},
    {"play", "OK: play=%s\n"},   {"loop", "OK: loop=%s\n"},
};
constexpr const char kWheelRejected[] = "ERROR: %s=%s\n";

const WheelCommand* FindWheelCommand(const char* name) {
  if (name == nullptr) return nullptr;
  for (const WheelCommand& command : kWheelCommands)
    if (std::strcmp(name, command.word) == 0) return &command;
  return nullptr;
}

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Request text on the console: a control byte (below 0x20, and 0x7F) is
// written as \xNN with upper-case hex digits and a backslash as \\, so a
// client can neither start a line of its own nor send terminal escapes. Every
// other byte, 0x80 and above included, stays as it is.
bool KeptAsIs(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte != 0x7F && c != '\\';
}

// The console form of a byte that is not kept as it is, in `out` (4 bytes at
// most); returns its length.
std::size_t EscapedForm(char c, char* out) {
  out[0] = '\\';
  if (c == '\\') {
    out[1] = '\\';
    return 2;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out[1] = 'x';
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0x0F];
  return 4;
}

void PutConsole(const char* data, std::size_t n) {
  if (n > 0) fwrite(data, 1, n, stdout);
}

// Prints one console line, `format` with its %s conversions replaced by the
// arguments in their console form (a null or missing one as "(null)"). The
// pieces go to the console's transmit buffer, and no other line can come
// between them, as a console write never hands the processor over.
void ConsolePrint(const char* format, std::initializer_list<const char*> args) {
  const char* const* arg = args.begin();
  const char* run = format;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] != '%' || p[1] != 's') continue;
    PutConsole(run, static_cast<std::size_t>(p - run));
    const char* text = arg != args.end() ? OrNull(*arg++) : OrNull(nullptr);
    const char* plain = text;
    for (const char* t = text; *t != '\0'; ++t) {
      if (KeptAsIs(*t)) continue;
      PutConsole(plain, static_cast<std::size_t>(t - plain));
      char escaped[4];
      PutConsole(escaped, EscapedForm(*t, escaped));
      plain = t + 1;
    }
    PutConsole(plain, std::strlen(plain));
    run = p + 2;
    ++p;
  }
  PutConsole(run, std::strlen(run));
}

// One line for each parameter, on the page or on the console: a command
// word's text with the value, else the rejection with name and value. The
// console also rejects a command without a value; the page lists it as a
// command. Returns 0 when at least one command was accepted, else -1.
int PrintWheelEntries(FILE* page, const HttpRequest* req) {
  int accepted = -1;
  const int count = SysHttpGetParameterCount(req);
  for (int i = 0; i < count; ++i) {
    const char* name = SysHttpGetParameterName(req, i);
    const char* value = SysHttpGetParameterValue(req, i);
    const WheelCommand* command = FindWheelCommand(name);
    const bool known = command != nullptr && (value != nullptr || page != nullptr);
    if (known) accepted = 0;
    // A command's text takes the first argument alone.
    const char* format = known ? command->accepted : kWheelRejected;
    const char* first = known ? value : name;
    if (page != nullptr)
      HtmlPrintEscaped(page, format, {first, value});
    else
      ConsolePrint(format, {first, value});
  }
  return accepted;
}

// A service thread's console line: its number in brackets, then `text`,
// which starts with a blank.
void ServiceLine(unsigned number, const char* text) {
  fputs("[", stdout);
  WriteDecimal(stdout, number, ']');
  fputs(text, stdout);
}

}  // namespace

namespace app {

void main() {
  OpenConsole();
  printf("\n\nTorvaOS %s HTTP Daemon...", SysVersionString());
  if (SysRegisterDevice(&devEth0, 0, 0) != 0) puts("Registering device failed");
  BringUpNetwork();
  SysRegisterDiscovery(SysSettingDiscoveryMask(), kDiscoveryPort, kDiscoveryFlags);
  RegisterPages();
  StartServiceThreads();
  SysThreadSetPriority(kLowestLivePriority);
  for (;;) SysSleep(kParkMs);
}

}  // namespace app

void Service(void* argument) {
  const unsigned number = static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(argument));
  for (;;) {
    FileRecord* socket = SysTcpCreateSocket();
    if (socket == nullptr) {
      ServiceLine(number, " Creating socket failed\n");
      SysSleep(kSocketRetryMs);
      continue;
    }
    // A fresh socket is closed, so the accept cannot be refused.
    SysTcpAccept(socket, kServicePort);
    ServiceLine(number, " Connected, ");
    WriteDecimal(stdout, SysHeapAvailable(), ' ');
    fputs("bytes free\n", stdout);
    while (SysHeapAvailable() < kHeapThreshold) {
      ServiceLine(number, " Low mem\n");
      SysSleep(kLowMemoryWaitMs);
    }
    FILE* stream = _fdopen(socket, "r+b");
    if (stream == nullptr) {
      ServiceLine(number, " Creating stream device failed\n");
    } else {
      SysHttpProcessRequest(stream);
      fclose(stream);
    }
    SysTcpCloseSocket(socket);
    ServiceLine(number, " Disconnected\n");
  }
}

int WheelCgi(FILE* stream, HttpRequest* req) {
  if (PrintWheelEntries(nullptr, req) != 0) return -1;
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, html_mt, -1);
  fputs("<HTML><HEAD><TITLE>TORVA OK</TITLE></HEAD><BODY>", stream);
  PrintWheelEntries(stream, req);
  fputs("<BR></BODY></HTML>\r\n", stream);
  fflush(stream);
  return 0;
}
