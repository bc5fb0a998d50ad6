/*
 * Locates, reads and writes data.dat, which holds one raw 8-byte double.
 */
#include "Units/file_utils.h"
#include <cstring>
#include "Platform/Platform.h"

UnicodeString StateFilePath(const UnicodeString& startPath) {
  const auto cut = startPath.find_last_of(u"\\:");
  // Example: the start path "bin\game.exe" gives the launcher folder plus "bin\data.dat"; a path
  // with no backslash or colon gives the launcher folder plus "data.dat".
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
