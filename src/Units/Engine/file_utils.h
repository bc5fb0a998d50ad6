// The record of one client file, the update engine's text conversions and
// the local state file data.dat.
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "Units/Engine/Codecs.h"
#include "Platform/SysUtils.h"

struct File {
  bool critical = false;
  bool once = false;
  UnicodeString path;  // relative, parts separated by backslashes
  std::array<uint8_t, 16> hash{};  // MD5 of the plain content
  int64_t size = 0;  // bytes of the .bz2 form; 0 marks "nothing to fetch"
  double timestamp = 0.0;
  // What lists of newer publishers add: the decoded length (-1 where the
  // list gives none) and the SHA-256 of the plain content.
  int64_t length = -1;
  bool hasSha256 = false;
  Sha256Digest sha256{};
  // Where a static host keeps its stream, relative to the base address
  // (empty: the path with ".bz2").
  std::string src;
  // Where in src its stream begins when src is a bundle of many small
  // entries' streams back to back (-1: src is its stream alone).
  int64_t offset = -1;

  File() = default;
  // The hash text's first 32 characters are read; anything after them is
  // ignored. Throws "Invalid hash: " + text.
  File(bool critical, bool once, const UnicodeString& path, const std::string& hashText, int64_t size,
       double timestamp);
  // Exactly 32 hexadecimal digits, either case; throws "Invalid hash: " + text.
  void SetHash(const std::string& text);
  // The digest the content must have when checked by that kind.
  ContentDigest Wanted(DigestKind kind) const;
};

// Path order without regard to letter case (the file set's order).
bool ComparePaths(const File& a, const File& b);
// a is older than b (false when either timestamp is not a number).
bool NewerTimestamp(const File& a, const File& b);

using FileSet = std::set<File, bool (*)(const File&, const File&)>;
inline FileSet MakeFileSet() { return FileSet(ComparePaths); }

// UTF-8 to UTF-16 and back, with the capacities of the engine's buffers
// (8192 UTF-16 units, 4096 bytes, each with its terminating zero). A text
// that does not fit is cut at a character boundary after a "Too long: "
// warning.
UnicodeString FromUtf8(const std::string& bytes);
std::string ToUtf8(const UnicodeString& text);
// ToUtf8 without the warning: cut says whether it had to cut.
std::string ToUtf8Cut(const UnicodeString& text, bool& cut);
// Whether UTF-8 bytes come out of Utf8ToUnicode and ToUtf8Cut as they went in,
// uncut: ASCII that fits the buffer (the common case, which then needs no
// round trip through UTF-16).
bool PassesUnchanged(std::string_view bytes);
void WarnTooLong(const UnicodeString& text);

// data.dat lies in the game program's folder: the launcher's folder, then
// the folder part of the start path (up to its last backslash or colon).
UnicodeString StateFilePath(const UnicodeString& startPath);
// The first 8 bytes as a little-endian double; missing bytes count as zero.
// Throws the platform's file-open error when the file cannot be opened.
double ReadStateFile(const UnicodeString& path);
// Writes lastUpdate, keeping the list version recorded after it.
void WriteStateFile(const UnicodeString& path, double lastUpdate);

// A launcher that checks signed lists records, after those 8 bytes, the
// highest list version it accepted (launchers before it read only the 8).
// Damaged when bytes follow the 8 that are not a whole, intact record: such
// a file must not count as "never accepted a list", which would let an old
// list in again.
struct StateRecord {
  double lastUpdate = 0.0;
  bool hasVersion = false;
  uint64_t listVersion = 0;
  bool damaged = false;
};
// A missing file is an empty record; one that cannot be read throws.
StateRecord ReadStateRecord(const UnicodeString& path);
// Written whole under a temporary name and renamed: a crash leaves the old
// record or the new one.
void WriteStateRecord(const UnicodeString& path, const StateRecord& record);
