// The hosted program's checks of the HTTP server through curl (Basic auth
// with --credentials-file, HTTP/1.1 and HEAD clients, silent and dribbling
// clients cut at the request deadline), run against the board.
#include "board_process.h"

#define TorvaProcess BoardProcess
#define HttpServerTest BoardHttpServerTest
#include "../app/e2e_http.cpp"
