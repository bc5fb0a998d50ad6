#include "Units/Shell/Settings.h"
#include <stdexcept>
#include "Platform/Platform.h"
#include "Units/Engine/file_utils.h"

Settings AppSettings;

namespace {
struct RecordOverrun {};

std::array<uint8_t, 512> MakeKey() {
  // Any fixed table serves; this one comes from a small xorshift generator
  // so that both the launcher and the builder derive the same bytes.
  std::array<uint8_t, 512> key{};
  uint32_t s = 0x6A09E667u;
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
  static const std::array<uint8_t, 512> key = MakeKey();
  return key;
}

void ScrambleSettings(std::vector<uint8_t>& bytes) {
  const auto& key = SettingsKey();
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i & 511];
}

UnicodeString ReadField(FieldCursor& c) {
  if (c.end - c.pos < 2) throw RecordOverrun{};
  const size_t n = c.pos[0] | (c.pos[1] << 8);
  if (static_cast<size_t>(c.end - c.pos - 2) < 2 * n) throw RecordOverrun{};
  UnicodeString text(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    text[i] = static_cast<char16_t>(c.pos[2 + 2 * i] | (c.pos[3 + 2 * i] << 8));
  c.pos += 2 + 2 * n;
  return text;
}

std::optional<std::array<UnicodeString, 6>> ReadSettingsRecord(const std::vector<uint8_t>& scrambled) {
  std::vector<uint8_t> buffer = scrambled;
  ScrambleSettings(buffer);
  try {
    FieldCursor c{buffer.data(), buffer.data() + buffer.size()};
    std::array<UnicodeString, 6> fields;
    for (auto& f : fields) f = ReadField(c);
    return fields;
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
  noShortcut = (*fields)[3] != u"0";
  spareSwitch = (*fields)[4] != u"0";
  startProgram = (*fields)[5];
}

void LoadSettings() {
  AppSettings = Settings(SettingsResourceId, 0.0);
  const UnicodeString path = StateFilePath(AppSettings.startProgram);
  if (!Platform::FileExists(path)) return;
  AppSettings.lastUpdate = ReadStateFile(path);
}

std::vector<uint8_t> EncodeSettingsFields(const std::array<UnicodeString, 6>& fields) {
  std::vector<uint8_t> out;
  for (const auto& f : fields) {
    if (f.size() > 0xFFFF) throw Exception(u"Settings field too long");
    out.push_back(static_cast<uint8_t>(f.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(f.size() >> 8));
    for (char16_t ch : f) {
      out.push_back(static_cast<uint8_t>(ch & 0xFF));
      out.push_back(static_cast<uint8_t>(ch >> 8));
    }
  }
  return out;
}

std::vector<uint8_t> WriteSettingsRecord(const std::array<UnicodeString, 6>& fields) {
  auto out = EncodeSettingsFields(fields);
  ScrambleSettings(out);
  return out;
}
