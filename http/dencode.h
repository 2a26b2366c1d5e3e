// Decoders working in place; none allocates.
#pragma once

char* SysDecodeBase64(char* text);
int SysDecodeHex(int character);  // 0..15, or -1
char* SysDecodePath(char* path);  // null when the path does not begin with '/'
