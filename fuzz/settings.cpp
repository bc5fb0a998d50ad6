// The settings record, through LoadSettings as the background window calls
// it: the resource is unscrambled, its six fields read and data.dat looked
// up next to the start program. The input is the plain record; the target
// scrambles it with the builder tool's key, so mutations and the seeds stay
// readable. Beyond "no crash": a record is either refused with its box and
// "No resource!", or its six fields are read back exactly as written.
#include <array>
#include <cstring>
#include "FuzzSupport.h"
#include "Units/Engine/file_utils.h"
#include "Units/Shell/Settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A launcher folder with a state file, so that a start program without a
  // folder part finds one; any other folder part finds none or a stranger's.
  const UnicodeString folder = fuzz::ScratchFolder();
  Platform::SetTestExePath(folder + u"launcher.exe");
  const double stamp = 1.5;
  WriteStateFile(folder + u"data.dat", stamp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  std::vector<uint8_t> plain(data, data + size), record = plain;
  ScrambleSettings(record);
  Platform::SetTestRcData(SettingsResourceId, record);
  AppSettings = Settings();
  try {
    LoadSettings();
  } catch (const EFOpenError&) {
    // A data.dat that exists but cannot be read: the start-up reports it.
    return 0;
  } catch (const Exception& e) {
    FUZZ_CHECK(e.Message() == u"No resource!");
    FUZZ_CHECK(fuzz::Boxes().size() == 1);
    FUZZ_CHECK(fuzz::Boxes()[0].text == u"No settings. Please use Setsmith.exe");
    FUZZ_CHECK(!ReadSettingsRecord(record));
    return 0;
  }
  FUZZ_CHECK(fuzz::Boxes().empty());
  const auto fields = ReadSettingsRecord(record);
  FUZZ_CHECK(fields.has_value());
  // The six fields, written again, are exactly the bytes they were read
  // from (the extension after them is read by name, not kept as bytes).
  const std::vector<uint8_t> again = EncodeSettingsFields(SettingsRecord(fields->fields));
  FUZZ_CHECK(again.size() <= plain.size() && std::memcmp(again.data(), plain.data(), again.size()) == 0);
  FUZZ_CHECK(AppSettings.reserved == (*fields)[0] && AppSettings.baseUrl == (*fields)[1] &&
             AppSettings.shortcutName == (*fields)[2] && AppSettings.startProgram == (*fields)[5]);
  FUZZ_CHECK(AppSettings.noShortcut == ((*fields)[3] != u"0") && AppSettings.spareSwitch == ((*fields)[4] != u"0"));
  FUZZ_CHECK(AppSettings.publicKeys.size() == fields->publicKeys.size() && AppSettings.mirrorUrls == fields->mirrorUrls);
  if (AppSettings.startProgram.find_first_of(u"\\:") == UnicodeString::npos) FUZZ_CHECK(AppSettings.lastUpdate == 1.5);
  return 0;
}
