// The settings record embedded in the executable: six length-prefixed
// UTF-16 fields, scrambled with a fixed 512-byte key shared with the
// operator's builder tool.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>
#include "Vcl/SysUtils.h"

constexpr int SettingsResourceId = 64832;

struct Settings {
  UnicodeString reserved;
  UnicodeString baseUrl;
  UnicodeString shortcutName;
  UnicodeString startProgram;
  bool noShortcut = false;
  bool spareSwitch = false;
  double lastUpdate = 0.0;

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

// The six field texts of a scrambled record; none when its counts run past
// its end.
std::optional<std::array<UnicodeString, 6>> ReadSettingsRecord(const std::vector<uint8_t>& scrambled);
// The plain record for six field texts (builder tool, tests), and the
// scrambled resource as the launcher carries it.
std::vector<uint8_t> EncodeSettingsFields(const std::array<UnicodeString, 6>& fields);
std::vector<uint8_t> WriteSettingsRecord(const std::array<UnicodeString, 6>& fields);
