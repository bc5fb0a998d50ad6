// The portable half of the platform facade: the test overrides that both
// implementations consult first.
#include "Platform/Platform.h"
#include <map>
#include <mutex>
#include "Platform/PlatformImpl.h"

namespace Platform {
namespace {
// One process-wide table of test overrides, all guarded by lock; each accessor copies what it
// needs under the lock and releases it before calling into Impl or a hook.
struct TestTables {
  std::mutex lock;
  std::map<int, Bytes> byId;
  std::map<UnicodeString, Bytes> byName;  // keys upper-cased
  std::map<int, UnicodeString> strings;
  MessageBoxHook boxHook;
  std::function<void(int)> exitHook;
  ActionHook actionHook;
  UnicodeString exePath, desktop;
};
// A function-local static, so it is built on first use and any setter or lookup may run before the
// others.
TestTables& Tables() {
  static TestTables t;
  return t;
}
// Only ASCII a to z are raised, so named resources match "links" and "LINKS" alike, but non-ASCII
// letters differing in case stay distinct keys.
UnicodeString UpperAscii(UnicodeString s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}
}  // namespace

// Cuts after the last backslash, slash or colon, keeping it: "C:\Game\launcher.exe" gives
// "C:\Game\", "C:x.exe" gives "C:", "launcher.exe" gives empty.
UnicodeString FolderPart(const UnicodeString& path) {
  auto pos = path.find_last_of(u"\\/:");
  return pos == UnicodeString::npos ? UnicodeString() : path.substr(0, pos + 1);
}

// An empty test path means none was set, so the module's own path is used.
UnicodeString ExePath() {
  {
    std::lock_guard g(Tables().lock);
    if (!Tables().exePath.empty()) return Tables().exePath;
  }
  return Impl::ModulePath();
}

UnicodeString ExeFolder() { return FolderPart(ExePath()); }

void SetTestExePath(const UnicodeString& path) {
  std::lock_guard g(Tables().lock);
  Tables().exePath = path;
}

// An entry found here is returned even if its bytes are empty; only a missing id reaches the
// module's resources.
std::optional<Bytes> LoadRcData(int id) {
  {
    std::lock_guard g(Tables().lock);
    auto it = Tables().byId.find(id);
    if (it != Tables().byId.end()) return it->second;
  }
  return Impl::ModuleRcData(id);
}

std::optional<Bytes> LoadRcData(const UnicodeString& name) {
  {
    std::lock_guard g(Tables().lock);
    auto it = Tables().byName.find(UpperAscii(name));
    if (it != Tables().byName.end()) return it->second;
  }
  return Impl::ModuleRcData(name);
}

UnicodeString LoadStr(int id) {
  {
    std::lock_guard g(Tables().lock);
    auto it = Tables().strings.find(id);
    if (it != Tables().strings.end()) return it->second;
  }
  return Impl::ModuleString(id);
}

void SetTestRcData(int id, Bytes data) {
  std::lock_guard g(Tables().lock);
  Tables().byId[id] = std::move(data);
}
void SetTestRcData(const UnicodeString& name, Bytes data) {
  std::lock_guard g(Tables().lock);
  Tables().byName[UpperAscii(name)] = std::move(data);
}
void SetTestString(int id, const UnicodeString& text) {
  std::lock_guard g(Tables().lock);
  Tables().strings[id] = text;
}
// Hooks, the exe path and the desktop folder are left as they are.
void ClearTestResources() {
  std::lock_guard g(Tables().lock);
  Tables().byId.clear();
  Tables().byName.clear();
  Tables().strings.clear();
}

// The hook is called outside the lock, so it may itself show a box or replace the hook without
// deadlocking the mutex.
int ShowMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
  MessageBoxHook hook;
  {
    std::lock_guard g(Tables().lock);
    hook = Tables().boxHook;
  }
  if (hook) return hook(text, caption, flags);
  return Impl::SystemMessageBox(text, caption, flags);
}

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard g(Tables().lock);
  Tables().boxHook = std::move(hook);
}

// If the hook returns instead of throwing, the system exit still runs.
void ExitProcess(int code) {
  std::function<void(int)> hook;
  {
    std::lock_guard g(Tables().lock);
    hook = Tables().exitHook;
  }
  if (hook) hook(code);
  Impl::SystemExit(code);
}

void SetExitHook(std::function<void(int)> hook) {
  std::lock_guard g(Tables().lock);
  Tables().exitHook = std::move(hook);
}

void SetActionHook(ActionHook hook) {
  std::lock_guard g(Tables().lock);
  Tables().actionHook = std::move(hook);
}

namespace {
// True when a hook took the action, telling the caller to skip the system's.
bool Hooked(const char* action, const UnicodeString& argument) {
  ActionHook hook;
  {
    std::lock_guard g(Tables().lock);
    hook = Tables().actionHook;
  }
  if (!hook) return false;
  hook(action, argument);
  return true;
}
}  // namespace

void StartProgram(const UnicodeString& commandLine, bool hidden) {
  if (!Hooked(hidden ? "start-hidden" : "start", commandLine)) Impl::StartProgram(commandLine, hidden);
}

void ShellOpen(const UnicodeString& address, void* ownerWindow) {
  if (!Hooked("open", address)) Impl::ShellOpen(address, ownerWindow);
}

// Same rule as ExePath: an empty test folder falls through to the system.
UnicodeString DesktopFolder() {
  {
    std::lock_guard g(Tables().lock);
    if (!Tables().desktop.empty()) return Tables().desktop;
  }
  return Impl::DesktopFolder();
}

void SetTestDesktopFolder(const UnicodeString& path) {
  std::lock_guard g(Tables().lock);
  Tables().desktop = path;
}

}  // namespace Platform
