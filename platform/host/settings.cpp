// Product settings without a built-in value: the protected directory's
// credentials and the discovery sender mask. The credentials come from the
// installation (a file or the environment) and are never printed.
#include "torva/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_io.h"

namespace {

constexpr std::size_t kCredentialsMax = 255;

char credentials[kCredentialsMax + 1];
bool have_credentials = false;
bool said_none = false;

// The first line of `text` without its line end; -1 when it is too long or
// holds no ':' (a user name and a password are both expected).
int TakeCredentials(const char* text, std::size_t length) {
  std::size_t line = 0;
  while (line < length && text[line] != '\n' && text[line] != '\r') ++line;
  if (line > kCredentialsMax || std::memchr(text, ':', line) == nullptr) return -1;
  std::memcpy(credentials, text, line);
  credentials[line] = '\0';
  have_credentials = true;
  return 0;
}

int ReadCredentialsFile(const char* path, std::FILE* errors) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    std::fprintf(errors, "torva: option '--credentials-file': cannot read '%s': %s\n", path,
                 std::strerror(errno));
    return -1;
  }
  char text[kCredentialsMax + 2];
  const std::size_t length = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  const int result = TakeCredentials(text, length);
  explicit_bzero(text, sizeof text);
  if (result != 0) {
    std::fprintf(errors,
                 "torva: option '--credentials-file': '%s' must hold one line user:password "
                 "(at most %zu characters)\n",
                 path, kCredentialsMax);
  }
  return result;
}

}  // namespace

namespace host {

int LoadSettings(const Options& options, std::FILE* errors) {
  SetDirectoryCredentials(nullptr);
  if (options.credentials_file != nullptr) {
    if (ReadCredentialsFile(options.credentials_file, errors) != 0) return -1;
  } else if (const char* text = std::getenv("TORVA_CREDENTIALS"); text != nullptr) {
    if (TakeCredentials(text, std::strlen(text)) != 0) {
      std::fprintf(errors,
                   "torva: TORVA_CREDENTIALS must be of the form user:password (at most %zu "
                   "characters)\n",
                   kCredentialsMax);
      return -1;
    }
  }
  return 0;
}

void SetDirectoryCredentials(const char* text) {
  explicit_bzero(credentials, sizeof credentials);
  have_credentials = false;
  said_none = false;
  if (text != nullptr) TakeCredentials(text, std::strlen(text));
}

}  // namespace host

const char* SysSettingDirectoryCredentials() {
  if (have_credentials) return credentials;
  if (!said_none) {
    said_none = true;
    std::fputs(
        "torva: no directory credentials (TORVA_CREDENTIALS or --credentials-file): the "
        "protected directory admits nobody\n",
        stderr);
  }
  return nullptr;
}

std::uint32_t SysSettingDiscoveryMask() { return host::CurrentOptions().discovery_mask; }
