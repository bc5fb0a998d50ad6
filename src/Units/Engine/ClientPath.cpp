#include "Units/Engine/ClientPath.h"
#include <string_view>

namespace {
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Windows opens a device, not a file, for these names, with any extension
// and with spaces before it ("NUL .txt", "CON "); the trailing spaces and
// dots of a name are dropped before it looks. COM and LPT take the digits
// 0-9 and the superscripts one to three.
bool IsDeviceName(UnicodeString part) {
  const auto dot = part.find(u'.');
  if (dot != UnicodeString::npos) part.resize(dot);
  while (!part.empty() && part.back() == u' ') part.pop_back();
  for (auto& c : part) c = Upper(c);
  for (const char16_t* name : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (part == name) return true;
  if (part.size() != 4 || (part.compare(0, 3, u"COM") != 0 && part.compare(0, 3, u"LPT") != 0)) return false;
  const char16_t digit = part[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

// Dots and spaces only: ".", "..", and names that Windows shortens to one
// of them or to nothing by dropping trailing spaces and dots (".. ", " ").
bool IsDotName(const UnicodeString& part) { return part.find_first_not_of(u". ") == UnicodeString::npos; }

bool EndsWithPartSuffix(const UnicodeString& path) {
  const std::u16string_view suffix = kPartSuffix;
  if (path.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (Upper(path[path.size() - suffix.size() + i]) != Upper(suffix[i])) return false;
  return true;
}
}  // namespace

UnicodeString ClientPathProblem(const UnicodeString& path) {
  if (path.empty()) return u"an empty path";
  // One pass over the path: the next separator is looked for from where the
  // last part ended, so a path of many parts costs no more than its length.
  static const std::u16string_view kForbidden = u":*?\"<>|";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of(u"\\/", start);
    const UnicodeString part = path.substr(start, end == UnicodeString::npos ? UnicodeString::npos : end - start);
    if (part.empty())
      return start == 0 ? u"a path from the root of a drive or a server" : u"an empty folder name";
    if (IsDotName(part)) return u"a part \"" + part + u"\" that leaves its folder or names none";
    if (IsDeviceName(part)) return u"the device name \"" + part + u"\"";
    for (char16_t c : part) {
      if (c < 32) return u"a control character";
      if (kForbidden.find(c) != std::u16string_view::npos)
        return UnicodeString(u"the character \"") + c + u"\", which Windows does not allow in a name";
    }
    if (end == UnicodeString::npos) break;
    start = end + 1;
  }
  // Downloads write such names while they run.
  if (EndsWithPartSuffix(path)) return UnicodeString(u"the suffix \"") + kPartSuffix + u"\" of a download in progress";
  return UnicodeString();
}

UnicodeString SelfNameProblem(const UnicodeString& path) {
  UnicodeString problem = ClientPathProblem(path);
  if (!problem.empty()) return problem;
  if (path.find_first_of(u"\\/") != UnicodeString::npos) return u"a folder part (the launcher lies in the client folder)";
  // update.bat quotes the name; these would still change what its lines do.
  const auto at = path.find_first_of(u"%!^&");
  if (at != UnicodeString::npos)
    return UnicodeString(u"the character \"") + path[at] + u"\", which update.bat cannot carry";
  return UnicodeString();
}
