// Program entry of the Windows executable.
#include <windows.h>
#include <delayimp.h>
#include <ole2.h>
#include <cstring>
#include <string>
#include "Platform/Platform.h"
#include "Units/Shell/MainWnd.h"

namespace {
// The launcher runs elevated from the game's folder, which other users may
// be able to write to; Windows looks for a library there before the system
// folder unless told otherwise. The system libraries it needs beyond the
// KnownDLLs (which always come from the system folder) are delay-loaded, and
// each one is taken from the system folder only, here.
HMODULE LoadSystemLibrary(const char* name) {
  std::wstring wide(name, name + strlen(name));
  // The system searches its folder alone, for the library and everything
  // that pulls in (Windows 8, and 7 or Vista with KB2533623).
  if (HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  // Without that update: the full path, and the library's own folder first
  // for what it pulls in.
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(folder, n) + L"\\" + wide;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Asked by the delay-load helper before it loads a library itself; what it
// returns is used. A library missing from the system folder fails the way the
// helper fails, rather than letting it search other folders.
FARPROC WINAPI BeforeDelayLoad(unsigned note, PDelayLoadInfo info) {
  if (note != dliNotePreLoadLibrary) return nullptr;
  if (HMODULE module = LoadSystemLibrary(info->szDll)) return reinterpret_cast<FARPROC>(module);
  info->dwLastError = GetLastError();
  const ULONG_PTR arguments[] = {reinterpret_cast<ULONG_PTR>(info)};
  RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, arguments);
  return nullptr;
}

// Every library loaded later by name (by COM, by the browser control, by
// what those pull in) comes from the system folder alone, neither the exe's
// folder nor the current one; without KB2533623 the current one at least
// is left out.
void LoadLibrariesFromSystemFolderOnly() {
  // Named at run time: Windows 7 and Vista have it only with KB2533623,
  // and an import would keep the launcher from starting without it.
  using SetDefaultDirectories = BOOL(WINAPI*)(DWORD);
  const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  if (found) reinterpret_cast<SetDefaultDirectories>(reinterpret_cast<void (*)()>(found))(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}
}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = BeforeDelayLoad;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  LoadLibrariesFromSystemFolderOnly();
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
