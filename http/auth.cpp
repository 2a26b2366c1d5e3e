#include "http/auth.h"

#include <cstring>

#include "http/dencode.h"
#include "torva/heap.h"

AuthEntry* authList = nullptr;

namespace {

constexpr char kBasicScheme[] = "Basic ";
constexpr std::size_t kBasicSchemeLength = sizeof kBasicScheme - 1;

// A heap copy of `text`, or null when the heap has no room.
char* CopyText(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(SysHeapAlloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

bool Matches(const char* wanted, const char* actual) {
  return wanted == nullptr || std::strcmp(wanted, actual) == 0;
}

// Cuts the path at its last '/' while it lives, so that the text before it
// reads as the directory; puts the '/' back when it goes.
class DirectoryOfPath {
 public:
  explicit DirectoryOfPath(char* path)
      : path_(path), slash_(path != nullptr ? std::strrchr(path, '/') : nullptr) {
    if (slash_ != nullptr) *slash_ = '\0';
  }
  ~DirectoryOfPath() {
    if (slash_ != nullptr) *slash_ = '/';
  }
  DirectoryOfPath(const DirectoryOfPath&) = delete;
  DirectoryOfPath& operator=(const DirectoryOfPath&) = delete;

  // "." for a name at the top level.
  const char* name() const { return slash_ != nullptr ? path_ : "."; }

 private:
  char* path_;
  char* slash_;
};

}  // namespace

int SysRegisterAuth(const char* directory, const char* credentials) {
  auto* entry = static_cast<AuthEntry*>(SysHeapAlloc(sizeof(AuthEntry)));
  if (entry == nullptr) return -1;
  entry->next = authList;
  entry->directory = CopyText(directory);
  if (entry->directory == nullptr) {
    SysHeapFree(entry);
    return -1;
  }
  entry->credentials = CopyText(credentials);
  if (entry->credentials == nullptr) {
    SysHeapFree(entry->directory);
    SysHeapFree(entry);
    return -1;
  }
  authList = entry;
  return 0;
}

void SysClearAuth() {
  while (authList != nullptr) {
    AuthEntry* entry = authList;
    authList = entry->next;
    SysHeapFree(entry->directory);
    SysHeapFree(entry->credentials);
    SysHeapFree(entry);
  }
}

AuthEntry* SysHttpAuthLookup(const char* directory, const char* credentials) {
  for (AuthEntry* entry = authList; entry != nullptr; entry = entry->next) {
    if (Matches(directory, entry->directory) && Matches(credentials, entry->credentials)) {
      return entry;
    }
  }
  return nullptr;
}

int SysHttpAuthValidate(HttpRequest* req) {
  const DirectoryOfPath directory(req->url);
  if (SysHttpAuthLookup(directory.name(), nullptr) == nullptr) return 0;
  if (req->auth == nullptr) return -1;
  if (std::strncmp(req->auth, kBasicScheme, kBasicSchemeLength) != 0) return -1;
  const char* credentials = SysDecodeBase64(req->auth + kBasicSchemeLength);
  return SysHttpAuthLookup(directory.name(), credentials) != nullptr ? 0 : -1;
}
