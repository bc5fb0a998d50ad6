// The desktop shortcut to the launcher.
#pragma once
#include "Platform/SysUtils.h"

// Writes (or rewrites) "<desktop>\<name>.lnk". An empty name writes
// nothing; so does a name that is not a plain file name, since it would place
// the link outside the desktop folder. A failed save goes unnoticed.
void CreateDesktopIcon(const UnicodeString& target, const UnicodeString& name, const UnicodeString& workingDir,
                       const UnicodeString& description);

// True for a name that can stand alone as a file name in a folder.
bool IsPlainFileName(const UnicodeString& name);
