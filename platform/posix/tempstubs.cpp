#include "posix/winserial.h"
extern "C" BOOL WaitCommEvent(HANDLE, LPDWORD m, LPOVERLAPPED) { if (m) *m = 0; SetLastError(1); return FALSE; }
extern "C" BOOL SetCommBreak(HANDLE) { SetLastError(1); return FALSE; }
extern "C" BOOL ClearCommBreak(HANDLE) { return TRUE; }
