// The file step of the request dispatcher and the content type table.
#include <cstring>

#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/strings.h"

MimeEntry mimeTypes[kMimeTypeCount] = {
    {".txt", "text/plain", nullptr},
    {".html", "text/html", nullptr},
    {".shtml", "text/html", nullptr},
    {".asp", "text/html", nullptr},
    {".htm", "text/html", nullptr},
    {".gif", "image/gif", nullptr},
    {".jpg", "image/jpeg", nullptr},
    {".png", "image/png", nullptr},
    {".pdf", "application/pdf", nullptr},
    {".js", "application/x-javascript", nullptr},
    {".css", "text/css", nullptr},
    {".xml", "text/xml", nullptr},
};

int SysSetMimeHandler(const char*, MimeHandler) { return 1; }
MimeHandler SysGetMimeHandler(const char*) { return nullptr; }
const char* SysGetMimeType(const char*) { return mimeTypes[0].type; }
void HttpServeFile(FILE* stream, HttpRequest* req) { SysHttpSendError(stream, req, 404); }
