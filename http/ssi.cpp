// Server-side includes: include directives replaced while the page is sent.
#include "http/ssi.h"

int SysRegisterSsi() { return SysSetMimeHandler(".shtml", SysHttpProcessSHTML); }
void SysHttpProcessSHTML(FILE*, FileRecord*, long, const char*, HttpRequest*) {}
void SysSsiProcessVirtual(FILE*, char*, const char*, HttpRequest*) {}
void SysSsiSkipWhitespace(const char* buffer, std::uint16_t& position, std::uint16_t end) {
  while (position < end && (buffer[position] == '\r' || buffer[position] == '\n' ||
                            buffer[position] == '\t' || buffer[position] == ' '))
    ++position;
}
