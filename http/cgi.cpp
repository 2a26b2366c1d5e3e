/*
 * Maps request paths to compiled-in functions and runs the match, answering 501, 404 or 500 itself
 * when the method, the lookup or the function fails.
 */
#include "http/cgi.h"

#include "torva/heap.h"
#include "torva/strings.h"

CgiEntry* cgiFunctionList = nullptr;

int SysRegisterCgi(const char* name, CgiHandler handler) {
  auto* entry = static_cast<CgiEntry*>(SysHeapAlloc(sizeof(CgiEntry)));
  if (entry == nullptr) return -1;
  *entry = CgiEntry{cgiFunctionList, name, handler};
  cgiFunctionList = entry;
  return 0;
}

namespace {

// Case is ignored, and the newest registration of a name hides older ones. The name pointer is
// kept, so its text must outlive the entry.
const CgiEntry* FindCgi(const char* path) {
  for (const CgiEntry* entry = cgiFunctionList; entry != nullptr; entry = entry->next) {
    if (strcasecmp(entry->name, path) == 0) return entry;
  }
  return nullptr;
}

}  // namespace

void SysCgiProcessRequest(FILE* stream, HttpRequest* req) {
  if (req->method != kMethodGet && req->method != kMethodPost) {
    SysHttpSendError(stream, req, 501);
    return;
  }
  const CgiEntry* entry = req->url != nullptr ? FindCgi(req->url) : nullptr;
  if (entry == nullptr) {
    SysHttpSendError(stream, req, 404);
    return;
  }
  // The error page follows whatever the function already wrote.
  if (entry->handler(stream, req) != 0) SysHttpSendError(stream, req, 500);
}
