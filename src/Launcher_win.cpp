// Program entry of the Windows executable.
#include <windows.h>
#include "Units/MainWnd.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return RunLauncher(); }
