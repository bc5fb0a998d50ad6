// files.xml as the server sends it, through LoadManifest: text decoding by
// byte-order mark, the line-wise conversion to UTF-8, the XML parser, the
// entries and the path checks. Beyond "no crash": a refused document has
// shown exactly one box, and an accepted one holds only paths that stay
// inside the client folder however Windows reads them.
#include <string>
#include "FuzzSupport.h"
#include "Units/Engine/Manifest.h"

namespace {
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// How Windows resolves one name of a path: trailing spaces and dots go, and
// a reserved device name, with or without an extension, names a device.
bool NamesAFileInside(UnicodeString name) {
  while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) name.pop_back();
  if (name.empty() || name.find(u':') != UnicodeString::npos) return false;
  UnicodeString base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (auto& c : base) c = Upper(c);
  static const UnicodeString devices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (const auto& d : devices)
    if (base == d) return false;
  if (base.size() == 4 && (base.rfind(u"COM", 0) == 0 || base.rfind(u"LPT", 0) == 0)) {
    const char16_t n = base[3];
    if ((n >= u'0' && n <= u'9') || n == u'\u00B9' || n == u'\u00B2' || n == u'\u00B3') return false;
  }
  return true;
}

bool StaysInside(const UnicodeString& path) {
  if (path.empty() || path[0] == u'\\' || path[0] == u'/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of(u"\\/", start);
    if (!NamesAFileInside(path.substr(start, end == UnicodeString::npos ? end : end - start))) return false;
    if (end == UnicodeString::npos) return true;
    start = end + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  TMemoryStream body;
  body.Write(data, static_cast<int64_t>(size));
  body.SetPosition(0);
  FileSet files = MakeFileSet();
  File self;
  bool accepted = false;
  try {
    accepted = LoadManifest(body, files, self);
  } catch (const Exception&) {
    // A bad hash or timestamp: the run reports it and stops.
    return 0;
  }
  size_t refusals = 0;
  for (const fuzz::Box& box : fuzz::Boxes()) {
    if (box.caption == u"Error in XML file!") {
      ++refusals;
      FUZZ_CHECK(box.flags == (Platform::mbOK | Platform::mbIconError));
    } else {
      // The only other box is the warning about a text that was cut.
      FUZZ_CHECK(box.caption == u"Warning" && box.text.rfind(u"Too long: ", 0) == 0);
    }
  }
  if (!accepted) {
    FUZZ_CHECK(refusals == 1);
    return 0;
  }
  FUZZ_CHECK(refusals == 0);
  // At most one warning: many cut lines are one refusal.
  FUZZ_CHECK(fuzz::Boxes().size() <= 1);
  for (const File& f : files) {
    FUZZ_CHECK(StaysInside(f.path));
    FUZZ_CHECK(f.path.size() <= 8191);
    // Every date is a date, every listed length a length.
    FUZZ_CHECK(IsPlausibleTimestamp(f.timestamp));
    FUZZ_CHECK(f.length >= -1);
  }
  if (!self.path.empty()) {
    FUZZ_CHECK(StaysInside(self.path));
    FUZZ_CHECK(self.path.find_first_of(u"\\/%!^&\"") == UnicodeString::npos);
  }
  return 0;
}
