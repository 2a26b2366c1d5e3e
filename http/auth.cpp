/*
 * Keeps a heap list of directory and credentials pairs and decides from it whether a request may
 * go on. A check first asks whether the directory has an entry at all; without one the request
 * passes, otherwise the decoded header must equal the credentials of an entry for that same
 * directory. Several entries for one directory therefore act as alternatives.
 */
#include "http/auth.h"

#include <cstring>

#include "http/dencode.h"
#include "http/httpd_internal.h"
#include "torva/heap.h"

AuthEntry* authList = nullptr;

namespace {

constexpr char kBasicScheme[] = "Basic ";
constexpr std::size_t kBasicSchemeLength = sizeof kBasicScheme - 1;

bool Matches(const char* wanted, const char* actual) {
  return wanted == nullptr || std::strcmp(wanted, actual) == 0;
}

}  // namespace

int SysRegisterAuth(const char* directory, const char* credentials) {
  auto* entry = static_cast<AuthEntry*>(SysHeapAlloc(sizeof(AuthEntry)));
  if (entry == nullptr) return -1;
  entry->next = authList;
  entry->directory = CopyToHeap(directory);
  if (entry->directory == nullptr) {
    SysHeapFree(entry);
    return -1;
  }
  entry->credentials = CopyToHeap(credentials);
  if (entry->credentials == nullptr) {
    SysHeapFree(entry->directory);
    SysHeapFree(entry);
    return -1;
  }
  // Linked in last, so a failed copy leaves the list as it was.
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

int HttpAuthValidateDirectory(HttpRequest* req, const char* directory) {
  if (SysHttpAuthLookup(directory, nullptr) == nullptr) return 0;
  if (req->auth == nullptr) return -1;
  if (std::strncmp(req->auth, kBasicScheme, kBasicSchemeLength) != 0) return -1;
  // Decoding writes over req->auth itself: "Basic YTpi" becomes "Basic a:b", and the encoded text
  // is gone afterwards.
  const char* credentials = SysDecodeBase64(req->auth + kBasicSchemeLength);
  return SysHttpAuthLookup(directory, credentials) != nullptr ? 0 : -1;
}

int SysHttpAuthValidate(HttpRequest* req) {
  const DirectoryOfPath directory(req->url);
  return HttpAuthValidateDirectory(req, directory.name());
}

int HttpAuthCheck(FILE* stream, HttpRequest* req, bool path_names_directory) {
  const DirectoryOfPath parent(path_names_directory ? nullptr : req->url);
  // With the flag set, as for "docs" answered by its index file, the whole path is the directory.
  const char* directory = path_names_directory ? req->url : parent.name();
  if (HttpAuthValidateDirectory(req, directory) == 0) return 0;
  // The refusal is written here, so a caller that gets -1 must send nothing more.
  HttpSendUnauthorized(stream, req, directory);
  return -1;
}
