#include "Units/Engine/Manifest.h"
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include "Platform/Platform.h"
#include "Units/Engine/ClientPath.h"

namespace {
UnicodeString DecodeText(const uint8_t* p, size_t n) {
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
    return Utf8ToUnicode(std::string_view(reinterpret_cast<const char*>(p + 3), n - 3));
  if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    const bool little = p[0] == 0xFF;
    UnicodeString text;
    for (size_t i = 2; i + 1 < n; i += 2)
      text.push_back(static_cast<char16_t>(little ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1]));
    return text;
  }
  return Platform::AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(p), n));
}

void Refuse(const UnicodeString& text) {
  Platform::ShowMessageBox(text, u"Error in XML file!", Platform::mbOK | Platform::mbIconError);
}
}  // namespace

namespace {
// One line of the text as the engine's UTF-8 buffer takes it, counted when
// it had to be cut.
void AppendLine(std::string& out, const UnicodeString& line, LongLines& longLines) {
  bool cut = false;
  out += ToUtf8Cut(line, cut);
  out += '\n';
  if (cut && longLines.count++ == 0) longLines.first = line;
}
}  // namespace

std::string ManifestText(TMemoryStream& body, LongLines& longLines) {
  longLines = LongLines();
  const int64_t pos = std::clamp<int64_t>(body.Position(), 0, body.Size());
  const uint8_t* p = body.Memory() + pos;
  const size_t n = static_cast<size_t>(body.Size() - pos);
  body.SetPosition(body.Size());
  std::string out;
  // Lines end at CR, LF or CR LF; a last line without an end still counts.
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    // UTF-8, the form publishers write: line by line, so that the whole
    // text is never held in UTF-16 as well (CR and LF never occur inside a
    // character's bytes).
    const std::string_view text(reinterpret_cast<const char*>(p + 3), n - 3);
    out.reserve(text.size() + text.size() / 32);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      if (PassesUnchanged(line)) out.append(line).push_back('\n');
      else AppendLine(out, Utf8ToUnicode(line), longLines);
      if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
      start = end + 1;
    }
    return out;
  }
  const UnicodeString text = DecodeText(p, n);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == UnicodeString::npos) end = text.size();
    AppendLine(out, text.substr(start, end - start), longLines);
    if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
    start = end + 1;
  }
  return out;
}

double ParseTimestamp(const std::string& text) {
  // Read as the platform reads "0x" + text into a signed 64-bit integer.
  uint64_t value = 0;
  bool ok = !text.empty() && text.size() <= 16;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) ok = false;
    value = value * 16 + static_cast<uint64_t>(v < 0 ? 0 : v);
  }
  if (!ok) throw Exception(u"'0x" + Platform::AnsiToUnicode(text) + u"' is not a valid integer value");
  double d;
  std::memcpy(&d, &value, sizeof d);
  return d;
}

namespace {
bool IsEntryName(const char* name) {
  return std::strcmp(name, "self") == 0 || std::strcmp(name, "critical") == 0 || std::strcmp(name, "normal") == 0;
}

// An error page (a proxy's or a web server's XHTML) can be well-formed XML:
// it is no file list when its root is html or nothing below the root looks
// like an entry. An empty root is an empty list.
bool IsFileList(const pugi::xml_node root) {
  UnicodeString name = U(root.name());
  for (auto& c : name)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  if (name == u"html") return false;
  bool anyElement = false;
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (IsEntryName(n.name())) return true;
    anyElement = true;
  }
  return !anyElement;
}

}  // namespace

namespace {
// An attribute of decimal digits only, as a count that fits 63 bits.
bool ParseCount(const pugi::xml_attribute a, int64_t& out) {
  const std::string_view text = a.as_string();
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = 0;
  for (char c : text) out = out * 10 + (c - '0');
  return true;
}

bool ParseSha256(const pugi::xml_attribute a, Sha256Digest& out) {
  const std::string_view text = a.as_string();
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    out[i / 2] = static_cast<uint8_t>(out[i / 2] << 4 | v);
  }
  return true;
}

void ReadHeader(const pugi::xml_node root, ListHeader& header) {
  header = ListHeader();
  int64_t version = 0;
  if (ParseCount(root.attribute("version"), version)) {
    header.hasVersion = true;
    header.version = static_cast<uint64_t>(version);
  }
  if (const auto expires = ParseUtcTime(root.attribute("expires").as_string())) {
    header.hasExpires = true;
    header.expires = *expires;
  }
  header.getOnly = std::strcmp(root.attribute("fetch").as_string(), "get") == 0;
}

// A stream's place on a static host: folders and names of letters, digits,
// "-", "_" and "."; nothing that leaves the base address or means anything
// else in a URL.
bool IsSafeSource(std::string_view src) {
  if (src.empty() || src.size() > 512) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(src.find('/', start), src.size());
    const std::string_view part = src.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    if (end == src.size()) return true;
    start = end + 1;
  }
}

// Entries that make the list unusable, told in one box: the first, and how
// many more (a damaged or hostile list may hold thousands).
class Problems {
public:
  void Add(const UnicodeString& text) {
    if (count_++ == 0) first_ = text;
  }
  bool Any() const { return count_ > 0; }
  UnicodeString Text() const {
    if (count_ < 2) return first_;
    return first_ + u"\n(and " + IntToStr(static_cast<long long>(count_ - 1)) + u" more entries like it)";
  }

private:
  size_t count_ = 0;
  UnicodeString first_;
};

// What newer publishers add to an entry: its decoded length and SHA-256.
void ReadExtras(const pugi::xml_node node, File& f, bool requireSha256, Problems& problems) {
  const pugi::xml_attribute length = node.attribute("length");
  if (length && !ParseCount(length, f.length))
    problems.Add(u"Invalid length of \"" + f.path + u"\": \"" + U(length.as_string()).substr(0, 40) + u"\"");
  if (const pugi::xml_attribute src = node.attribute("src")) {
    f.src = src.as_string();
    if (!IsSafeSource(f.src)) problems.Add(u"Invalid source of \"" + f.path + u"\": \"" + U(f.src).substr(0, 80) + u"\"");
  }
  if (const pugi::xml_attribute offset = node.attribute("offset")) {
    if (f.src.empty() || !ParseCount(offset, f.offset))
      problems.Add(u"Invalid offset of \"" + f.path + u"\": \"" + U(offset.as_string()).substr(0, 40) + u"\"");
  }
  const pugi::xml_attribute sha = node.attribute("sha256");
  if (sha) {
    f.hasSha256 = ParseSha256(sha, f.sha256);
    if (!f.hasSha256) problems.Add(u"Invalid SHA-256 of \"" + f.path + u"\"");
  } else if (requireSha256) {
    problems.Add(u"No SHA-256 for \"" + f.path + u"\" in a signed file list");
  }
}
}  // namespace

bool IsPlausibleTimestamp(double stamp) {
  constexpr double kYear10000 = 2958466.0;  // 10000-01-01 as days since 1899-12-30
  return std::isfinite(stamp) && stamp >= 0.0 && stamp < kYear10000;
}

bool LoadManifest(TMemoryStream& body, FileSet& files, File& self, const ManifestOptions& options, ListHeader* header) {
  LongLines longLines;
  const std::string text = ManifestText(body, longLines);
  if (longLines.count == 1) {
    WarnTooLong(longLines.first);  // one line is cut and the list read on
  } else if (longLines.count > 1) {
    // Many are no list a publisher wrote: one box, not one for each.
    Refuse(u"Too long: \"" + longLines.first.substr(0, 300) + u"\"\n(and " +
           IntToStr(static_cast<long long>(longLines.count - 1)) + u" more lines like it)");
    return false;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_string(text.c_str(), pugi::parse_default);
  if (!result) {
    Refuse(U(result.description()));
    return false;
  }
  if (doc.find_node([](pugi::xml_node n) { return std::strcmp(n.name(), "timestamp") == 0; })) {
    Refuse(u"Invalid XML (contains <timestamp />)!");
    return false;
  }
  if (!IsFileList(doc.document_element())) {
    Refuse(u"The answer from " + Utf8ToUnicode(options.address.empty() ? std::string("the server") : options.address) +
           u" is not a file list (its root element is <" + U(doc.document_element().name()) + u">).");
    return false;
  }
  if (header) ReadHeader(doc.document_element(), *header);
  Problems problems;
  pugi::xml_node node = doc.document_element().first_child();
  if (node && std::strcmp(node.name(), "self") == 0) {
    self = File();
    self.path = FromUtf8(node.attribute("path").as_string());
    self.SetHash(node.attribute("hash").as_string());
    self.size = node.attribute("size").as_llong(-1);
    ReadExtras(node, self, options.requireSha256, problems);
    const UnicodeString problem = SelfNameProblem(self.path);
    if (!problem.empty()) problems.Add(u"Unsafe updater name: \"" + self.path + u"\" (" + problem + u")");
    node = node.next_sibling();
  } else {
    self = File();
  }
  files.clear();
  for (; node; node = node.next_sibling()) {
    const pugi::xml_attribute stamp = node.attribute("timestamp");
    File f(std::strcmp(node.name(), "critical") == 0, !node.attribute("once").empty(),
           FromUtf8(node.attribute("path").as_string()), node.attribute("hash").as_string(),
           node.attribute("size").as_llong(0), stamp ? ParseTimestamp(stamp.as_string()) : 0.0);
    // Nothing is written before every path is known to stay in the client
    // folder, and every date is a date: the newest becomes the mark the
    // next start trusts files by.
    const UnicodeString problem = ClientPathProblem(f.path);
    if (!problem.empty()) problems.Add(u"Unsafe client path: \"" + f.path + u"\" (" + problem + u")");
    if (!IsPlausibleTimestamp(f.timestamp))
      problems.Add(u"Invalid timestamp of \"" + f.path + u"\": " + U(stamp.as_string()).substr(0, 40));
    ReadExtras(node, f, options.requireSha256, problems);
    files.insert(std::move(f));
  }
  if (problems.Any()) {
    Refuse(problems.Text());
    files.clear();
    return false;
  }
  return true;
}
