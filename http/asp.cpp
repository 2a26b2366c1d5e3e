// Active pages: markers replaced by values while the page is sent.
#include "http/asp.h"

AspCallbackFunc asp_callback = nullptr;

int SysRegisterAsp() { return SysSetMimeHandler(".asp", SysHttpProcessAsp); }
int SysRegisterAspCallback(AspCallbackFunc callback) {
  if (asp_callback != nullptr) return -1;
  asp_callback = callback;
  return 0;
}
void SysHttpProcessAsp(FILE*, FileRecord*, long, const char*, HttpRequest*) {}
