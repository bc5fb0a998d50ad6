// Reading files.xml: the self entry and the ordered set of client files.
#pragma once
#include "Units/Engine/ClientPath.h"
#include "Units/Engine/ListTrust.h"
#include "Units/Engine/file_utils.h"
#include "Vcl/Classes.h"

// A list above this is refused before it is read: nothing bounds what a
// parser builds from it otherwise (about 200 bytes an entry: 300,000
// entries fit).
constexpr int64_t kMaxManifestBytes = int64_t{64} << 20;

struct ManifestOptions {
  std::string address;         // where the list came from, named in refusals
  bool requireSha256 = false;  // a signed list: every entry carries its SHA-256
  ManifestOptions() = default;
  ManifestOptions(std::string address_) : address(std::move(address_)) {}  // NOLINT
};

// Reads the manifest from the stream's position. False when the document
// was refused (the user has seen why, in one box however many entries are
// wrong); a bad hash or a timestamp that is no number throws. header, when
// given, gets what the root element says of the list.
bool LoadManifest(TMemoryStream& manifestBody, FileSet& files, File& self, const ManifestOptions& options = {},
                  ListHeader* header = nullptr);

// Lines that did not fit the engine's 4095 bytes: how many, and the first.
struct LongLines {
  size_t count = 0;
  UnicodeString first;
};
// The manifest's bytes as the XML parser gets them: decoded by their
// byte-order mark (else the ANSI code page), split into lines, each line
// converted to UTF-8 (cut where it is too long) and ended with LF.
std::string ManifestText(TMemoryStream& manifestBody, LongLines& longLines);
// A timestamp attribute: hexadecimal digits whose 64 bits are a double.
double ParseTimestamp(const std::string& text);
// A day count between 1899-12-30 and the end of the year 9999: anything
// else (not finite, negative, later) is no date.
bool IsPlausibleTimestamp(double stamp);
