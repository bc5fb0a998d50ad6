// What each operating system supplies behind the facade.
#pragma once
#include "Platform/Platform.h"

namespace Platform::Impl {
// Called by the facade only when no test override answered; each overload mirrors its public
// counterpart, and SystemExit must not return, as ExitProcess relies on.
UnicodeString ModulePath();
std::optional<Bytes> ModuleRcData(int id);
std::optional<Bytes> ModuleRcData(const UnicodeString& name);
UnicodeString ModuleString(int id);
int SystemMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags);
[[noreturn]] void SystemExit(int code);
void StartProgram(const UnicodeString& commandLine, bool hidden);
void ShellOpen(const UnicodeString& address, void* ownerWindow);
UnicodeString DesktopFolder();
}  // namespace Platform::Impl
