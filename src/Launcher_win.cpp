// Program entry of the Windows executable.
#include <windows.h>
#include <ole2.h>
#include "Units/Shell/MainWnd.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  // The shell link, the taskbar list and the browser control are COM
  // objects used on this thread.
  OleInitialize(nullptr);
  const int result = RunLauncher();
  OleUninitialize();
  return result;
}
