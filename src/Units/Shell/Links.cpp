/*
 * Reads and writes the embedded link settings as key=value lines. Both directions map each known
 * key to a LinkSettings member through one shared table.
 */
#include "Units/Shell/Links.h"
#include <string>
#include "Platform/Platform.h"

namespace {
struct Field {
  const char* key;
  UnicodeString LinkSettings::*member;
};
const Field kFields[] = {{"website", &LinkSettings::website}, {"account", &LinkSettings::account},
                         {"forum", &LinkSettings::forum},     {"fb", &LinkSettings::fb},
                         {"discord", &LinkSettings::discord}, {"page", &LinkSettings::page}};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

LinkSettings ParseLinks(const std::vector<uint8_t>& text) {
  LinkSettings links;
  std::string all(text.begin(), text.end());
  // A leading UTF-8 byte order mark is dropped so that the first key still compares equal.
  if (all.rfind("\xEF\xBB\xBF", 0) == 0) all.erase(0, 3);
  size_t pos = 0;
  // Using <= lets a last line without a newline be read; after a trailing newline, one empty line
  // is seen and skipped.
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    const std::string line = Trim(all.substr(pos, end - pos));
    pos = end + 1;
    // Only the first '=' splits the line, so a value may contain '='. Unknown keys are ignored,
    // and a later line for the same key wins.
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    for (const Field& f : kFields)
      if (key == f.key) links.*f.member = Utf8ToUnicode(Trim(line.substr(eq + 1)));
  }
  return links;
}

std::vector<uint8_t> EncodeLinks(const LinkSettings& links) {
  std::string out;
  // All six keys are written in table order, each on its own line, even when the value is empty.
  for (const Field& f : kFields) out += std::string(f.key) + "=" + UnicodeToUtf8(links.*f.member) + "\n";
  return std::vector<uint8_t>(out.begin(), out.end());
}

LinkSettings LoadLinks() {
  auto bytes = Platform::LoadRcData(UnicodeString(LinksResourceName));
  return bytes ? ParseLinks(*bytes) : LinkSettings{};
}
