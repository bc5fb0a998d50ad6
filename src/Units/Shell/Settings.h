// The settings record embedded in the executable: six length-prefixed
// UTF-16 fields, scrambled with a fixed 512-byte key shared with the
// operator's builder tool. Launchers read nothing after the sixth field, so
// what newer launchers need more (the operator's public keys, mirror
// addresses) follows it as an extension: a mark, then "name=value" fields
// of the same form. Without the mark the bytes after the sixth field are
// ignored, as they always were.
#pragma once
#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <vector>
#include "Units/Engine/ListTrust.h"
#include "Platform/SysUtils.h"

constexpr int SettingsResourceId = 64832;

// A launcher accepts a file list signed by either of two keys, so that an
// operator can move to a new key without a launcher that refuses both.
constexpr size_t kMaxPublicKeys = 2;

struct Settings {
  UnicodeString reserved;
  UnicodeString baseUrl;
  UnicodeString shortcutName;
  UnicodeString startProgram;
  bool noShortcut = false;
  bool spareSwitch = false;
  double lastUpdate = 0.0;
  // From the extension: the keys a file list must be signed with (none:
  // lists are not checked) and the base addresses after baseUrl, in order.
  std::vector<PublicKey> publicKeys;
  std::vector<UnicodeString> mirrorUrls;

  Settings() = default;
  // Decodes the record with that resource id. A missing record, or one whose
  // counts run past its end, shows "No settings. Please use Setsmith.exe"
  // and throws "No resource!".
  Settings(int resourceId, double lastUpdate);
};

extern Settings AppSettings;

// The scrambling key; the builder tool uses the same table.
const std::array<uint8_t, 512>& SettingsKey();
void ScrambleSettings(std::vector<uint8_t>& bytes);

// A read position inside a plain record.
struct FieldCursor {
  const uint8_t* pos;
  const uint8_t* end;
};
// Reads one field and moves the cursor past it; throws when the field runs
// past the end of the record.
UnicodeString ReadField(FieldCursor& cursor);

// Fills AppSettings from the record and reads lastUpdate from data.dat.
void LoadSettings();

// The record's texts: the six fields by position, and the extension's.
struct SettingsRecord {
  std::array<UnicodeString, 6> fields;
  std::vector<UnicodeString> publicKeys;  // 64 hexadecimal digits each
  std::vector<UnicodeString> mirrorUrls;

  SettingsRecord() = default;
  SettingsRecord(std::array<UnicodeString, 6> six) : fields(std::move(six)) {}
  SettingsRecord(std::initializer_list<UnicodeString> six) {
    std::copy_n(six.begin(), std::min<size_t>(six.size(), 6), fields.begin());
  }
  UnicodeString& operator[](size_t i) { return fields[i]; }
  const UnicodeString& operator[](size_t i) const { return fields[i]; }
};

// The texts of a scrambled record; none when its counts run past its end,
// or its extension is damaged or names a key that is no key.
std::optional<SettingsRecord> ReadSettingsRecord(const std::vector<uint8_t>& scrambled);
// The plain record (builder tool, tests), and the scrambled resource as the
// launcher carries it. A record without keys or mirrors has no extension.
std::vector<uint8_t> EncodeSettingsFields(const SettingsRecord& record);
std::vector<uint8_t> WriteSettingsRecord(const SettingsRecord& record);

// 64 hexadecimal digits (either case) as a key; none for anything else.
std::optional<PublicKey> ParsePublicKey(const UnicodeString& hex);
UnicodeString PublicKeyHex(const PublicKey& key);
