// What a client path may be: the launcher refuses a file list that names
// anything else, and the publisher refuses to publish it. One set of rules
// for both, so that an operator never publishes what players refuse.
#pragma once
#include "Platform/SysUtils.h"

// The temporaries of downloads are named after their target with this
// appended; a file list may not name such a file.
constexpr const char16_t* kPartSuffix = u".~part";

// Why a path may not name a client file (relative, inside the client folder,
// one plain name per part, no device, no stream, not a temporary's name);
// empty when it may. Separators: backslash or slash.
UnicodeString ClientPathProblem(const UnicodeString& path);
// The same for the launcher's own entry, which must moreover be a plain name
// that update.bat can carry safely.
UnicodeString SelfNameProblem(const UnicodeString& path);

inline bool IsSafeClientPath(const UnicodeString& path) { return ClientPathProblem(path).empty(); }
inline bool IsSafeSelfName(const UnicodeString& path) { return SelfNameProblem(path).empty(); }
