/*
 * Parses and holds a client file's hexadecimal hash, orders files by path, converts text between
 * UTF-8 and UTF-16 within fixed buffer capacities, and reads and writes the state file. The state
 * file has two forms: the 8-byte double alone, or a 24-byte record that adds a version mark, a
 * little-endian list version and a CRC-32 of the first 20 bytes. WriteStateFile reads the existing
 * record first, so a recorded list version survives a change of lastUpdate. WriteStateRecord
 * writes the long form through a temporary file that is committed over the target.
 */
#include "Units/Engine/file_utils.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <zlib.h>
#include "Platform/Platform.h"
#include "Units/Engine/ClientPath.h"

namespace {
// One less than each capacity is usable, because the last unit or byte holds the terminating zero;
// texts that reach that length take the cutting path.
constexpr size_t kUtf16Capacity = 8192;
constexpr size_t kUtf8Capacity = 4096;

// Letters are folded to lower case by adding 32, so 'C' and 'c' both give 12; anything outside 0-9
// and a-f gives -1, which ParseHash treats as an error.
int HexValue(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void InvalidHash(const std::string& text) {
  throw Exception(u"Invalid hash: " + Platform::AnsiToUnicode(text));
}

// Reads 16 bytes from 32 digits, high digit first: "0aff..." gives 0x0a and then 0xff. Positions
// past the end of digits read as -1, so fewer than 32 digits throw with the whole text.
void ParseHash(const std::string& digits, const std::string& whole, std::array<uint8_t, 16>& out) {
  for (size_t k = 0; k < 16; ++k) {
    const int hi = 2 * k < digits.size() ? HexValue(digits[2 * k]) : -1;
    if (hi < 0) InvalidHash(whole);
    const int lo = 2 * k + 1 < digits.size() ? HexValue(digits[2 * k + 1]) : -1;
    if (lo < 0) InvalidHash(whole);
    out[k] = static_cast<uint8_t>(16 * hi + lo);
  }
}

}  // namespace

void WarnTooLong(const UnicodeString& text) {
  Platform::ShowMessageBox(u"Too long: \"" + text + u"\"", u"Warning", Platform::mbOK | Platform::mbIconWarning);
}

File::File(bool critical_, bool once_, const UnicodeString& path_, const std::string& hashText, int64_t size_,
           double timestamp_)
    : critical(critical_), once(once_), path(path_), size(size_), timestamp(timestamp_) {
  ParseHash(hashText.substr(0, 32), hashText, hash);
}

void File::SetHash(const std::string& text) {
  if (text.size() != 32) InvalidHash(text);
  ParseHash(text, text, hash);
}

ContentDigest File::Wanted(DigestKind kind) const {
  ContentDigest d;
  d.kind = kind;
  if (kind == DigestKind::Sha256) d.bytes = sha256;
  else std::copy(hash.begin(), hash.end(), d.bytes.begin());
  return d;
}

bool ComparePaths(const File& a, const File& b) {
  // An empty path sorts before every non-empty one, and two empty paths are equal, so a FileSet
  // keeps at most one entry without a path.
  if (a.path.empty() || b.path.empty()) return a.path.empty() && !b.path.empty();
  // Because case is ignored, "Data\A.txt" and "data\a.txt" are one key, and a std::set does not
  // insert the second.
  return Platform::CompareTextIgnoreCase(a.path, b.path) < 0;
}

bool NewerTimestamp(const File& a, const File& b) { return a.timestamp < b.timestamp; }

UnicodeString FromUtf8(const std::string& bytes) {
  UnicodeString text = Utf8ToUnicode(bytes);
  if (text.size() < kUtf16Capacity - 1) return text;
  // With its terminating zero it fills the buffer or does not fit: cut to
  // the longest prefix that keeps surrogate pairs whole.
  WarnTooLong(text);
  size_t keep = std::min(text.size(), kUtf16Capacity - 1);
  // A low surrogate at the cut means its high surrogate is the last kept unit, so that unit is
  // dropped too. For example, 9000 units with a low surrogate at index 8191 keep 8190.
  if (keep < text.size() && text[keep] >= 0xDC00 && text[keep] < 0xE000) --keep;
  text.resize(keep);
  return text;
}

std::string ToUtf8(const UnicodeString& text) {
  bool cut = false;
  std::string bytes = ToUtf8Cut(text, cut);
  if (cut) WarnTooLong(text);
  return bytes;
}

bool PassesUnchanged(std::string_view bytes) {
  if (bytes.size() >= kUtf8Capacity - 1) return false;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ToUtf8Cut(const UnicodeString& text, bool& cut) {
  std::string bytes = UnicodeToUtf8(text);
  cut = bytes.size() >= kUtf8Capacity - 1;
  if (!cut) return bytes;
  size_t keep = std::min(bytes.size(), kUtf8Capacity - 1);
  // Step back over continuation bytes so that no character is split.
  if (keep < bytes.size())
    while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80) --keep;
  bytes.resize(keep);
  return bytes;
}

UnicodeString StateFilePath(const UnicodeString& startPath) {
  const auto cut = startPath.find_last_of(u"\\:");
  // The folder keeps its separator: "bin\game.exe" gives ExeFolder + "bin\data.dat", and a start
  // path with no backslash or colon gives ExeFolder + "data.dat".
  const UnicodeString folder = cut == UnicodeString::npos ? UnicodeString() : startPath.substr(0, cut + 1);
  return Platform::ExeFolder() + folder + u"data.dat";
}

double ReadStateFile(const UnicodeString& path) {
  uint8_t buffer[8] = {};
  const auto bytes = Platform::ReadFileHead(path, sizeof buffer);
  std::memcpy(buffer, bytes.data(), bytes.size());
  double value;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

namespace {
constexpr char kVersionMark[4] = {'L', 'V', 'S', '1'};
// 24 bytes: the double at offset 0, the mark at 8, the list version at 12, and the CRC-32 of bytes
// 0-19 at 20.
constexpr size_t kRecordSize = 8 + 4 + 8 + 4;

void PutLittle(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Crc32(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))); }
uint64_t GetLittle(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Walks from the highest byte down, so p[0] ends up as the lowest byte: the bytes 01 02 give
  // 0x0201.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

void WriteStateFile(const UnicodeString& path, double lastUpdate) {
  StateRecord record = Platform::FileExists(path) ? ReadStateRecord(path) : StateRecord();
  if (record.damaged) record.hasVersion = false;  // nothing of it can be kept
  record.lastUpdate = lastUpdate;
  if (!record.hasVersion) {
    // The 8 bytes alone, as always.
    Platform::WriteWholeFile(path, &lastUpdate, sizeof lastUpdate);
    return;
  }
  WriteStateRecord(path, record);
}

StateRecord ReadStateRecord(const UnicodeString& path) {
  StateRecord record;
  if (!Platform::FileExists(path)) return record;
  // One byte more than a record is asked for, so that a longer file is seen as not a whole record.
  const auto bytes = Platform::ReadFileHead(path, kRecordSize + 1);
  uint8_t head[8] = {};
  std::memcpy(head, bytes.data(), std::min<size_t>(bytes.size(), 8));
  std::memcpy(&record.lastUpdate, head, 8);
  // Eight bytes or fewer is the old short form: lastUpdate only, with no version and not damaged.
  if (bytes.size() <= 8) return record;
  if (bytes.size() != kRecordSize || std::memcmp(bytes.data() + 8, kVersionMark, 4) != 0 ||
      GetLittle(bytes.data() + 20, 4) != Crc32(bytes.data(), 20)) {
    record.damaged = true;
    return record;
  }
  record.hasVersion = true;
  record.listVersion = GetLittle(bytes.data() + 12, 8);
  return record;
}

void WriteStateRecord(const UnicodeString& path, const StateRecord& record) {
  uint8_t bytes[kRecordSize] = {};
  std::memcpy(bytes, &record.lastUpdate, 8);
  std::memcpy(bytes + 8, kVersionMark, 4);
  PutLittle(bytes + 12, record.listVersion, 8);
  PutLittle(bytes + 20, Crc32(bytes, 20), 4);
  // The temporary file takes the target name plus kPartSuffix, and Commit puts it in the target's
  // place. Any failed step throws with the last system error number.
  Platform::TempFile temp(path + kPartSuffix);
  if (!temp.IsOpen() || temp.Write(bytes, sizeof bytes) != static_cast<long long>(sizeof bytes) || !temp.Commit(path))
    throw EFCreateError(u"Cannot create file \"" + path + u"\". " + IntToStr(static_cast<long long>(Platform::LastErrorNumber())));
}
