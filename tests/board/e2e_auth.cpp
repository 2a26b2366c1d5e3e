// The hosted program's checks of the protected directory, with credentials
// from TORVA_CREDENTIALS and without any, run against the board.
#include "board_process.h"

#define TorvaProcess BoardProcess
#define AuthTest BoardAuthTest
#include "../app/e2e_auth.cpp"
