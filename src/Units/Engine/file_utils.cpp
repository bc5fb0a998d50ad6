#include "Units/Engine/file_utils.h"
#include <cmath>
#include <cstring>
#include "Platform/Platform.h"

namespace {
constexpr size_t kUtf16Capacity = 8192;
constexpr size_t kUtf8Capacity = 4096;

int HexValue(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void InvalidHash(const std::string& text) {
  throw Exception(u"Invalid hash: " + Platform::AnsiToUnicode(text));
}

void ParseHash(const std::string& digits, const std::string& whole, std::array<uint8_t, 16>& out) {
  for (size_t k = 0; k < 16; ++k) {
    const int hi = 2 * k < digits.size() ? HexValue(digits[2 * k]) : -1;
    if (hi < 0) InvalidHash(whole);
    const int lo = 2 * k + 1 < digits.size() ? HexValue(digits[2 * k + 1]) : -1;
    if (lo < 0) InvalidHash(whole);
    out[k] = static_cast<uint8_t>(16 * hi + lo);
  }
}

void WarnTooLong(const UnicodeString& text) {
  Platform::ShowMessageBox(u"Too long: \"" + text + u"\"", u"Warning", Platform::mbOK | Platform::mbIconWarning);
}
}  // namespace

File::File(bool critical_, bool once_, const UnicodeString& path_, const std::string& hashText, int64_t size_,
           double timestamp_)
    : critical(critical_), once(once_), path(path_), size(size_), timestamp(timestamp_) {
  ParseHash(hashText.substr(0, 32), hashText, hash);
}

void File::SetHash(const std::string& text) {
  if (text.size() != 32) InvalidHash(text);
  ParseHash(text, text, hash);
}

bool ComparePaths(const File& a, const File& b) {
  if (a.path.empty() || b.path.empty()) return a.path.empty() && !b.path.empty();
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
  if (keep < text.size() && text[keep] >= 0xDC00 && text[keep] < 0xE000) --keep;
  text.resize(keep);
  return text;
}

std::string ToUtf8(const UnicodeString& text) {
  std::string bytes = UnicodeToUtf8(text);
  if (bytes.size() < kUtf8Capacity - 1) return bytes;
  WarnTooLong(text);
  size_t keep = std::min(bytes.size(), kUtf8Capacity - 1);
  // Step back over continuation bytes so that no character is split.
  if (keep < bytes.size())
    while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80) --keep;
  bytes.resize(keep);
  return bytes;
}

UnicodeString StateFilePath(const UnicodeString& startPath) {
  const auto cut = startPath.find_last_of(u"\\:");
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

void WriteStateFile(const UnicodeString& path, double lastUpdate) {
  Platform::WriteWholeFile(path, &lastUpdate, sizeof lastUpdate);
}
