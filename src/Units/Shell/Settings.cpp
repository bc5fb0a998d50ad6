/*
 * Decodes and encodes the settings record the launcher carries as a resource. ReadSettingsRecord
 * undoes the XOR scrambling, reads six fields through ReadField and, after the mark, the
 * extension's "name=value" fields. The Settings constructor maps those texts onto named members.
 * LoadSettings fills the global AppSettings from it and then from the state file.
 * EncodeSettingsFields and WriteSettingsRecord build the same layout in reverse for the builder
 * tool and tests.
 */
#include "Units/Shell/Settings.h"
#include <algorithm>
#include <stdexcept>
#include "Platform/Platform.h"
#include "Units/Engine/file_utils.h"

Settings AppSettings;

namespace {
// Thrown by ReadField and caught only in ReadSettingsRecord, so a short record becomes an empty
// result rather than an exception.
struct RecordOverrun {};

std::array<uint8_t, 512> MakeKey() {
  // Any fixed table serves; this one comes from a small xorshift generator
  // so that both the launcher and the builder derive the same bytes.
  std::array<uint8_t, 512> key{};
  uint32_t s = 0x6A09E667u;
  // Each byte is the top 8 bits of the generator state after one round of three shift-xors.
  for (auto& b : key) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<uint8_t>(s >> 24);
  }
  return key;
}
}  // namespace

const std::array<uint8_t, 512>& SettingsKey() {
  // Built once on first use and shared by every later call.
  static const std::array<uint8_t, 512> key = MakeKey();
  return key;
}

void ScrambleSettings(std::vector<uint8_t>& bytes) {
  const auto& key = SettingsKey();
  // XOR is its own inverse, so the same call scrambles and unscrambles. The key repeats every 512
  // bytes: byte 513 uses key[1].
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i & 511];
}

UnicodeString ReadField(FieldCursor& c) {
  if (c.end - c.pos < 2) throw RecordOverrun{};
  // The count is little-endian and counts UTF-16 units, not bytes. For example, 03 00 announces 3
  // characters in the 6 bytes that follow.
  const size_t n = c.pos[0] | (c.pos[1] << 8);
  // The whole field must fit before anything is read, so a damaged count never reads past the
  // buffer.
  if (static_cast<size_t>(c.end - c.pos - 2) < 2 * n) throw RecordOverrun{};
  UnicodeString text(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    text[i] = static_cast<char16_t>(c.pos[2 + 2 * i] | (c.pos[3 + 2 * i] << 8));
  c.pos += 2 + 2 * n;
  return text;
}

namespace {
// Marks the extension after the sixth field. Bytes that follow the sixth
// field without it are ignored, as launchers always did.
constexpr char kExtensionMark[4] = {'L', 'X', 'T', '1'};

std::vector<UnicodeString> SplitWords(const UnicodeString& text) {
  std::vector<UnicodeString> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u' ', start);
    if (end == UnicodeString::npos) end = text.size();
    // Runs of spaces give no empty words: "a  b" yields "a" and "b".
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

UnicodeString JoinWords(const std::vector<UnicodeString>& words) {
  UnicodeString out;
  for (const UnicodeString& w : words) out += (out.empty() ? u"" : u" ") + w;
  return out;
}

void AppendField(std::vector<uint8_t>& out, const UnicodeString& f) {
  // The count is stored in 16 bits, so a longer field cannot be written.
  if (f.size() > 0xFFFF) throw Exception(u"Settings field too long");
  out.push_back(static_cast<uint8_t>(f.size() & 0xFF));
  out.push_back(static_cast<uint8_t>(f.size() >> 8));
  for (char16_t ch : f) {
    out.push_back(static_cast<uint8_t>(ch & 0xFF));
    out.push_back(static_cast<uint8_t>(ch >> 8));
  }
}

// The "name=value" fields after the mark; false when one runs past the end
// or a key is no key. Names it does not know are skipped: a later builder
// may add some.
bool ReadExtension(FieldCursor& c, SettingsRecord& record) {
  while (c.pos < c.end) {
    // A field that overruns throws RecordOverrun, which ReadSettingsRecord turns into an empty
    // result. A field without '=' is a name with an empty value, and a repeated name replaces what
    // came before.
    const UnicodeString field = ReadField(c);
    const size_t eq = field.find(u'=');
    const UnicodeString name = field.substr(0, eq), value = eq == UnicodeString::npos ? u"" : field.substr(eq + 1);
    if (name == u"keys") record.publicKeys = SplitWords(value);
    else if (name == u"urls") record.mirrorUrls = SplitWords(value);
  }
  // Keys are counted and checked only after every field has been read, so the field order does not
  // matter.
  if (record.publicKeys.size() > kMaxPublicKeys) return false;
  for (const UnicodeString& key : record.publicKeys)
    if (!ParsePublicKey(key)) return false;
  return true;
}
}  // namespace

std::optional<PublicKey> ParsePublicKey(const UnicodeString& hex) {
  if (hex.size() != 64) return std::nullopt;
  PublicKey key{};
  for (size_t i = 0; i < 64; ++i) {
    char16_t c = hex[i];
    // Folds 'A'-'F' down to lower case.
    if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c + 32);
    int v = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    // Two digits fill one byte, high half first: "ab" becomes 0xab.
    key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | v);
  }
  return key;
}

UnicodeString PublicKeyHex(const PublicKey& key) {
  static const char16_t* digits = u"0123456789abcdef";
  UnicodeString out;
  // Always lower case, so parsing "AB" and writing it back gives "ab".
  for (uint8_t b : key) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

std::optional<SettingsRecord> ReadSettingsRecord(const std::vector<uint8_t>& scrambled) {
  // Works on a copy, because unscrambling happens in place.
  std::vector<uint8_t> buffer = scrambled;
  ScrambleSettings(buffer);
  try {
    FieldCursor c{buffer.data(), buffer.data() + buffer.size()};
    SettingsRecord record;
    for (auto& f : record.fields) f = ReadField(c);
    // Fewer than four bytes left, or no mark, means the trailing bytes are ignored and the record
    // is still valid.
    if (c.end - c.pos >= 4 && std::equal(kExtensionMark, kExtensionMark + 4, c.pos)) {
      c.pos += 4;
      if (!ReadExtension(c, record)) return std::nullopt;
    }
    return record;
  } catch (const RecordOverrun&) {
    return std::nullopt;
  }
}

Settings::Settings(int resourceId, double lastUpdateValue) : lastUpdate(lastUpdateValue) {
  auto resource = Platform::LoadRcData(resourceId);
  // A record whose counts run past its end is as unusable as a missing one.
  auto fields = resource ? ReadSettingsRecord(*resource) : std::nullopt;
  if (!fields) {
    Platform::ShowMessageBox(u"No settings. Please use Setsmith.exe", u"Error", Platform::mbOK | Platform::mbIconError);
    throw Exception(u"No resource!");
  }
  reserved = (*fields)[0];
  baseUrl = (*fields)[1];
  shortcutName = (*fields)[2];
  // Any text other than "0", including an empty one, counts as true.
  noShortcut = (*fields)[3] != u"0";
  spareSwitch = (*fields)[4] != u"0";
  startProgram = (*fields)[5];
  // ReadExtension has already parsed every key, so each one here has a value.
  for (const UnicodeString& hex : fields->publicKeys) publicKeys.push_back(*ParsePublicKey(hex));
  mirrorUrls = fields->mirrorUrls;
}

void LoadSettings() {
  // The constructor throws when the record is unusable, which leaves AppSettings as it was.
  // lastUpdate stays 0 when no state file exists.
  AppSettings = Settings(SettingsResourceId, 0.0);
  const UnicodeString path = StateFilePath(AppSettings.startProgram);
  if (!Platform::FileExists(path)) return;
  AppSettings.lastUpdate = ReadStateFile(path);
}

std::vector<uint8_t> EncodeSettingsFields(const SettingsRecord& record) {
  std::vector<uint8_t> out;
  for (const auto& f : record.fields) AppendField(out, f);
  // Without keys or mirrors the output is exactly the six fields, as older launchers expect.
  if (record.publicKeys.empty() && record.mirrorUrls.empty()) return out;
  out.insert(out.end(), kExtensionMark, kExtensionMark + 4);
  if (!record.publicKeys.empty()) AppendField(out, u"keys=" + JoinWords(record.publicKeys));
  if (!record.mirrorUrls.empty()) AppendField(out, u"urls=" + JoinWords(record.mirrorUrls));
  return out;
}

std::vector<uint8_t> WriteSettingsRecord(const SettingsRecord& record) {
  auto out = EncodeSettingsFields(record);
  ScrambleSettings(out);
  return out;
}
