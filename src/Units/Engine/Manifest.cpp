#include "Units/Engine/Manifest.h"
#include <algorithm>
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

std::string ManifestText(TMemoryStream& body) {
  const int64_t pos = std::clamp<int64_t>(body.Position(), 0, body.Size());
  const UnicodeString text = DecodeText(body.Memory() + pos, static_cast<size_t>(body.Size() - pos));
  body.SetPosition(body.Size());
  // Lines end at CR, LF or CR LF; a last line without an end still counts.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == UnicodeString::npos) end = text.size();
    out += ToUtf8(text.substr(start, end - start));
    out += '\n';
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

bool LoadManifest(TMemoryStream& body, FileSet& files, File& self, const std::string& address) {
  const std::string text = ManifestText(body);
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
    Refuse(u"The answer from " + Utf8ToUnicode(address.empty() ? std::string("the server") : address) +
           u" is not a file list (its root element is <" + U(doc.document_element().name()) + u">).");
    return false;
  }
  pugi::xml_node node = doc.document_element().first_child();
  if (node && std::strcmp(node.name(), "self") == 0) {
    self = File();
    self.path = FromUtf8(node.attribute("path").as_string());
    self.SetHash(node.attribute("hash").as_string());
    self.size = node.attribute("size").as_llong(-1);
    node = node.next_sibling();
  } else {
    self = File();
  }
  files.clear();
  for (; node; node = node.next_sibling()) {
    const pugi::xml_attribute stamp = node.attribute("timestamp");
    files.insert(File(std::strcmp(node.name(), "critical") == 0, !node.attribute("once").empty(),
                      FromUtf8(node.attribute("path").as_string()), node.attribute("hash").as_string(),
                      node.attribute("size").as_llong(0), stamp ? ParseTimestamp(stamp.as_string()) : 0.0));
  }
  // Nothing is written before every path is known to stay in the client
  // folder.
  if (!self.path.empty()) {
    const UnicodeString problem = SelfNameProblem(self.path);
    if (!problem.empty()) {
      Refuse(u"Unsafe updater name: \"" + self.path + u"\" (" + problem + u")");
      return false;
    }
  }
  for (const File& f : files) {
    const UnicodeString problem = ClientPathProblem(f.path);
    if (!problem.empty()) {
      Refuse(u"Unsafe client path: \"" + f.path + u"\" (" + problem + u")");
      return false;
    }
  }
  return true;
}
