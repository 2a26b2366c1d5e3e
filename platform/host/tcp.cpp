// TCP sockets (being written).
#include "torva/tcp.h"

TcpSocketRecord* tcpSocketList = nullptr;

FileRecord* SysTcpCreateSocket() { return nullptr; }
int SysTcpAccept(FileRecord*, std::uint16_t) { return -1; }
int SysTcpCloseSocket(FileRecord*) { return -1; }
