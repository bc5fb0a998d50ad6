/*
 * Writes a desktop shortcut to the launcher, but only under a name that stays inside the desktop
 * folder.
 */
#include "Units/Shell/Misc.h"
#include "Platform/Platform.h"

bool IsPlainFileName(const UnicodeString& name) {
  // A name of "." or ".." would point at the desktop itself or its parent.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 32 || UnicodeString(u"\\/:*?\"<>|").find(c) != UnicodeString::npos) return false;
  return true;
}

void CreateDesktopIcon(const UnicodeString& target, const UnicodeString& name, const UnicodeString& workingDir,
                       const UnicodeString& description) {
  if (name.empty() || !IsPlainFileName(name)) return;
  const UnicodeString desktop = Platform::DesktopFolder();
  if (desktop.empty()) return;
  const UnicodeString linkPath = desktop + u"\\" + name + u".lnk";
  // Only the IconFailed result throws; every other result, failed or not, returns quietly.
  if (Platform::WriteShellLink(linkPath, target, workingDir, description) == Platform::LinkResult::IconFailed)
    throw Exception(u"Assertion failure (Units\\Misc, line 34)");
}
