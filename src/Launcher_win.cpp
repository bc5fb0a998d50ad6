// Program entry of the Windows executable.
#include <windows.h>
#include <ole2.h>
#include "Platform/Platform.h"
#include "Units/Shell/MainWnd.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  // Client paths are relative: whoever started us (a shortcut without a
  // working folder, a game portal, a command line), they must land beside
  // the launcher, where its state file says they are.
  Platform::SetCurrentFolder(Platform::ExeFolder());
  // The shell link, the taskbar list and the browser control are COM
  // objects used on this thread.
  OleInitialize(nullptr);
  const int result = RunLauncher();
  OleUninitialize();
  return result;
}
