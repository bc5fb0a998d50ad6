/*
 * Reads the launcher's settings from a scrambled resource record. The record holds six
 * length-prefixed UTF-16 fields: two texts, two switches, then the start program; an optional
 * extension after them carries public keys and mirror URLs. A record that is broken, truncated or
 * missing shows one error box and throws "No resource!". LoadSettings then reads lastUpdate as
 * eight raw bytes from data.dat, in the start program's folder below the exe.
 */
#include <cstring>
#include "TestSupport.h"
#include "Units/Shell/Settings.h"
#include "Units/Engine/file_utils.h"

namespace {
using Fields = std::array<UnicodeString, 6>;

class SettingsTest : public LauncherTest {
protected:
  // Install takes bytes that are already scrambled; InstallFields encodes and scrambles through
  // WriteSettingsRecord.
  void Install(const std::vector<uint8_t>& scrambled) { Platform::SetTestRcData(SettingsResourceId, scrambled); }
  void InstallFields(const Fields& f) { Install(WriteSettingsRecord(f)); }
};

TEST_F(SettingsTest, DecodesAllSixFieldsIncludingNonLatinText) {
  const UnicodeString arabic = u"\u0641\u062D\u0635 \u0627\u0644\u0645\u0644\u0641\u0627\u062A";
  InstallFields({arabic, u"https://example.test/files/", u"Vantorra \u00E9", u"0", u"0", u"system\\game.exe"});
  // The second argument becomes lastUpdate as it is.
  Settings s(SettingsResourceId, 2.5);
  EXPECT_EQ(s.reserved, arabic);
  EXPECT_EQ(s.baseUrl, u"https://example.test/files/");
  EXPECT_EQ(s.shortcutName, u"Vantorra \u00E9");
  EXPECT_FALSE(s.noShortcut);
  EXPECT_FALSE(s.spareSwitch);
  EXPECT_EQ(s.startProgram, u"system\\game.exe");
  EXPECT_EQ(s.lastUpdate, 2.5);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsTest, OnlyTheTextZeroTurnsASwitchOff) {
  struct Case {
    UnicodeString text;
    bool on;
  };
  // Only the exact text "0" turns a switch off; "00", " 0" and the empty text all leave it on.
  for (const Case& c : std::vector<Case>{{u"0", false}, {u"1", true}, {u"00", true}, {u" 0", true}, {u"", true}}) {
    InstallFields({u"", u"http://a/", u"n", c.text, c.text, u"g.exe"});
    Settings s(SettingsResourceId, 0);
    EXPECT_EQ(s.noShortcut, c.on) << Narrow(c.text);
    EXPECT_EQ(s.spareSwitch, c.on) << Narrow(c.text);
  }
}

TEST_F(SettingsTest, SixEmptyFieldsGiveEmptyTextsAndSwitchesOn) {
  // Each count is two bytes, so 12 zero bytes are six counts of zero.
  std::vector<uint8_t> record(12, 0);  // six zero counts, scrambled as the builder would
  ScrambleSettings(record);
  Install(record);
  Settings s(SettingsResourceId, 0);
  EXPECT_TRUE(s.baseUrl.empty() && s.shortcutName.empty() && s.startProgram.empty() && s.reserved.empty());
  EXPECT_TRUE(s.noShortcut);
  EXPECT_TRUE(s.spareSwitch);
}

TEST_F(SettingsTest, BytesAfterTheSixthFieldChangeNothing) {
  const Fields f{u"r", u"http://h/", u"s", u"0", u"1", u"game.exe"};
  for (size_t extra : {1u, 7u, 600u}) {
    auto plain = EncodeSettingsFields(f);
    // Filler bytes i * 31, wrapping at 256, after the sixth field. For 1, 7 and 600 of them the
    // fields read the same.
    for (size_t i = 0; i < extra; ++i) plain.push_back(static_cast<uint8_t>(i * 31));
    ScrambleSettings(plain);
    Install(plain);
    Settings s(SettingsResourceId, 0);
    EXPECT_EQ(s.startProgram, u"game.exe") << extra;
    EXPECT_TRUE(s.spareSwitch);
  }
}

TEST_F(SettingsTest, ScramblingUsesTheKeyByPositionModulo512) {
  // 1030 bytes cross the 512 boundary twice, so the key must repeat at both 512 and 1024.
  std::vector<uint8_t> zeros(1030, 0);
  ScrambleSettings(zeros);
  for (size_t i = 0; i < zeros.size(); ++i) ASSERT_EQ(zeros[i], SettingsKey()[i & 511]) << i;
}

TEST_F(SettingsTest, MissingOrTruncatedRecordReportsAndThrows) {
  auto full = EncodeSettingsFields(Fields{u"r", u"http://h/", u"s", u"0", u"0", u"game.exe"});
  SettingsRecord keyed(Fields{u"r", u"http://h/", u"s", u"0", u"0", u"game.exe"});
  keyed.publicKeys = {UnicodeString(64, u'a')};
  auto withKey = EncodeSettingsFields(keyed);
  keyed.publicKeys = {UnicodeString(63, u'a')};
  auto shortKey = EncodeSettingsFields(keyed);
  keyed.publicKeys = {UnicodeString(64, u'a'), UnicodeString(64, u'b'), UnicodeString(64, u'c')};
  auto threeKeys = EncodeSettingsFields(keyed);
  // Each of these must be refused as a whole; a key of 63 characters and a third key fail even
  // though everything else fits.
  std::vector<std::vector<uint8_t>> broken = {
      std::vector<uint8_t>(withKey.begin(), withKey.end() - 1),  // the extension cut short
      shortKey,                                                  // a key that is no key
      threeKeys,                                                 // more keys than a launcher takes
      {},                                                  // nothing at all
      {0x05},                                              // half a count
      std::vector<uint8_t>(full.begin(), full.end() - 1),  // last text one byte short
      {0xFF, 0xFF, 'a', 0},                                // count far past the end
  };
  for (auto plain : broken) {
    ScrambleSettings(plain);
    Install(plain);
    boxes.clear();
    try {
      Settings s(SettingsResourceId, 0);
      FAIL() << "accepted a broken record of " << plain.size() << " bytes";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"No resource!");
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"No settings. Please use Setsmith.exe");
    EXPECT_EQ(boxes[0].caption, u"Error");
    EXPECT_EQ(boxes[0].flags, Platform::mbIconError);
  }
  // With no resource at all, the result is the same box and exception.
  Platform::ClearTestResources();
  boxes.clear();
  EXPECT_THROW(Settings(SettingsResourceId, 0), Exception);
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(SettingsTest, TheExtensionCarriesKeysAndMirrorsAndOldRecordsHaveNone) {
  SettingsRecord record(Fields{u"", u"https://a.test/", u"s", u"0", u"0", u"game.exe"});
  PublicKey one{}, two{};
  // Two different keys: one holds 0, 1, 2, … and the other the same values subtracted from 255.
  for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<uint8_t>(i), two[i] = static_cast<uint8_t>(255 - i);
  record.publicKeys = {PublicKeyHex(one), PublicKeyHex(two)};
  record.mirrorUrls = {u"https://b.test/x/", u"https://c.test/"};
  Install(WriteSettingsRecord(record));
  Settings s(SettingsResourceId, 0);
  ASSERT_EQ(s.publicKeys.size(), 2u);
  EXPECT_EQ(s.publicKeys[0], one);
  EXPECT_EQ(s.publicKeys[1], two);
  EXPECT_EQ(s.mirrorUrls, (std::vector<UnicodeString>{u"https://b.test/x/", u"https://c.test/"}));
  EXPECT_EQ(s.baseUrl, u"https://a.test/");
  // What an older launcher reads of it: the six fields, the rest ignored.
  const auto plain = EncodeSettingsFields(record);
  // The extension comes after the six fields, so the first bytes are exactly the old encoding.
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<long>(EncodeSettingsFields(record.fields).size())),
            EncodeSettingsFields(record.fields));
  // Upper-case digits are the same key.
  UnicodeString upper = PublicKeyHex(one);
  // Subtracting 32 turns a to f into A to F and leaves the digits below 'a' alone.
  for (auto& c : upper) c = static_cast<char16_t>(c >= u'a' ? c - 32 : c);
  EXPECT_EQ(ParsePublicKey(upper), one);
  InstallFields({u"", u"http://h/", u"s", u"0", u"0", u"game.exe"});
  Settings old(SettingsResourceId, 0);
  EXPECT_TRUE(old.publicKeys.empty());
  EXPECT_TRUE(old.mirrorUrls.empty());
}

TEST_F(SettingsTest, ReadFieldAdvancesByCountAndText) {
  // The count 2 is a little-endian 16-bit value, then "hi" takes 4 bytes, so the cursor lands at
  // +6. Next comes a count of 0, then a count of 1 with the code unit 0x0641 stored as 0x41, 0x06.
  const std::vector<uint8_t> plain = {2, 0, 'h', 0, 'i', 0, 0, 0, 1, 0, 0x41, 0x06};
  FieldCursor c{plain.data(), plain.data() + plain.size()};
  EXPECT_EQ(ReadField(c), u"hi");
  EXPECT_EQ(c.pos, plain.data() + 6);
  EXPECT_EQ(ReadField(c), u"");
  EXPECT_EQ(ReadField(c), u"\u0641");
  EXPECT_EQ(c.pos, c.end);
}

class LoadSettingsTest : public SettingsTest {
protected:
  void SetUp() override {
    SettingsTest::SetUp();
    folder = TempFolder();
    // The exe path sets the folder that StateFilePath and LoadSettings resolve data.dat against.
    Platform::SetTestExePath(folder + u"launcher.exe");
  }
  void WriteState(const UnicodeString& relative, std::vector<uint8_t> bytes) {
    Platform::WriteWholeFile(folder + relative, bytes.data(), bytes.size());
  }
  UnicodeString folder;
};

TEST_F(LoadSettingsTest, ReadsLastUpdateFromDataDatBesideTheGame) {
  InstallFields({u"", u"http://h/", u"s", u"0", u"0", u"game.exe"});
  LoadSettings();
  EXPECT_EQ(AppSettings.lastUpdate, 0.0) << "no data.dat yet";

  double value = 1.5;
  std::vector<uint8_t> bytes(8);
  // data.dat holds the double's eight bytes exactly as they are in memory.
  std::memcpy(bytes.data(), &value, 8);
  WriteState(u"data.dat", bytes);
  LoadSettings();
  EXPECT_EQ(AppSettings.lastUpdate, 1.5);
  EXPECT_EQ(AppSettings.baseUrl, u"http://h/");
}

TEST_F(LoadSettingsTest, StateFileFollowsTheFolderOfTheStartProgram) {
  EXPECT_EQ(StateFilePath(u"game.exe"), folder + u"data.dat");
  EXPECT_EQ(StateFilePath(u"system\\game.exe"), folder + u"system\\data.dat");
  EXPECT_EQ(StateFilePath(u"a\\b\\game.exe"), folder + u"a\\b\\data.dat");
  // Everything before the file name counts as its folder, so "c:" is kept as it stands.
  EXPECT_EQ(StateFilePath(u"c:game.exe"), folder + u"c:data.dat");
}

TEST_F(LoadSettingsTest, ShortStateFileFillsTheMissingBytesWithZero) {
  InstallFields({u"", u"http://h/", u"s", u"0", u"0", u"game.exe"});
  WriteState(u"data.dat", {0x11, 0x22, 0x33});
  LoadSettings();
  double expected;
  // The three bytes fill the low end and the five missing ones are zero; memcmp compares bits,
  // because the result need not be a normal double.
  const uint8_t raw[8] = {0x11, 0x22, 0x33, 0, 0, 0, 0, 0};
  std::memcpy(&expected, raw, 8);
  EXPECT_EQ(std::memcmp(&AppSettings.lastUpdate, &expected, 8), 0);

  WriteState(u"data.dat", {});
  LoadSettings();
  EXPECT_EQ(AppSettings.lastUpdate, 0.0);
}
}  // namespace
