/*
 * These tests check the file-record helpers. SetHash parses a 32-digit hex hash in either case,
 * while the File constructor reads only its first 32 digits. ComparePaths orders paths without
 * regard to case, so a FileSet keeps one of two names that differ only in case. NewerTimestamp is
 * false when either timestamp is NaN. The UTF conversions have a fixed capacity, warn when it is
 * reached and never split a character. Ill-formed UTF-8 becomes replacement characters, and the
 * state file round-trips its value.
 */
#include <cmath>
#include <cstring>
#include "TestSupport.h"
#include "Units/Engine/file_utils.h"

namespace {
// The fixture adds nothing; LauncherTest supplies the recorded message boxes used below.
class FileRecordTest : public LauncherTest {};

TEST_F(FileRecordTest, HashesAreReadInEitherCaseAndLengthsAreCheckedWhereDue) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f", upper = "000102030405060708090A0B0C0D0E0F";
  File a, b;
  a.SetHash(lower);
  b.SetHash(upper);
  EXPECT_EQ(a.hash, b.hash);
  // Each pair of digits is one byte, so "00", "01" and the last pair "0f" give 0, 1 and 15.
  EXPECT_EQ(a.hash[0], 0);
  EXPECT_EQ(a.hash[1], 1);
  EXPECT_EQ(a.hash[15], 15);

  struct Case {
    std::string text;
    bool selfOk, entryOk;
  };
  // With 33 digits, SetHash rejects the text while the constructor accepts it. A short text, a
  // non-hex digit or an empty text fails both ways.
  for (const Case& c : std::vector<Case>{{lower, true, true},
                                        {lower + "f", false, true},  // 33: only the entry reads the first 32
                                        {lower.substr(0, 31), false, false},
                                        {"g" + lower.substr(1), false, false},
                                        {lower.substr(0, 31) + "x", false, false},
                                        {"", false, false}}) {
    File self;
    bool selfOk = true, entryOk = true;
    try {
      self.SetHash(c.text);
    } catch (const Exception& e) {
      selfOk = false;
      // The message quotes the whole text as given, not just the bad part.
      EXPECT_EQ(e.Message(), u"Invalid hash: " + Utf8ToUnicode(c.text));
    }
    try {
      File entry(false, false, u"x", c.text, 1, 0);
    } catch (const Exception& e) {
      entryOk = false;
      EXPECT_EQ(e.Message(), u"Invalid hash: " + Utf8ToUnicode(c.text));
    }
    EXPECT_EQ(selfOk, c.selfOk) << c.text;
    EXPECT_EQ(entryOk, c.entryOk) << c.text;
  }
}

TEST_F(FileRecordTest, PathsCompareWithoutRegardToCaseAndEmptyFirst) {
  auto f = [](const char16_t* p) {
    File x;
    x.path = p;
    return x;
  };
  // Equal under case-folding, neither path orders before the other, which is what lets the set
  // treat them as one key.
  EXPECT_FALSE(ComparePaths(f(u"DATA\\MAP.BIN"), f(u"data\\map.bin")));
  EXPECT_FALSE(ComparePaths(f(u"data\\map.bin"), f(u"DATA\\MAP.BIN")));
  EXPECT_TRUE(ComparePaths(f(u""), f(u"a")));
  EXPECT_FALSE(ComparePaths(f(u"a"), f(u"")));
  EXPECT_FALSE(ComparePaths(f(u""), f(u"")));
  // By plain character codes, 'B' comes before 'a', so this result holds only because case is
  // ignored.
  EXPECT_TRUE(ComparePaths(f(u"a.txt"), f(u"B.txt")));
  FileSet set = MakeFileSet();
  set.insert(f(u"Game.exe"));
  set.insert(f(u"GAME.EXE"));
  EXPECT_EQ(set.size(), 1u);
  // The second insert is ignored as a duplicate, so the spelling read first is kept.
  EXPECT_EQ(set.begin()->path, u"Game.exe") << "the first one read stays";
}

TEST_F(FileRecordTest, NewerTimestampIsFalseForNaN) {
  File a, b;
  a.timestamp = 1.0;
  b.timestamp = 2.0;
  EXPECT_TRUE(NewerTimestamp(a, b));
  EXPECT_FALSE(NewerTimestamp(b, a));
  b.timestamp = std::nan("");
  // A NaN compares false both ways, so a NaN timestamp never counts as newer.
  EXPECT_FALSE(NewerTimestamp(a, b));
  EXPECT_FALSE(NewerTimestamp(b, a));
}

TEST_F(FileRecordTest, ConversionsKeepTheirCapacitiesAndWarn) {
  struct Case {
    size_t units;
    bool warned;
    size_t kept;
  };
  // The capacity is 8191 UTF-16 units. 8190 passes quietly, 8191 is kept but warned about, and
  // 9000 is cut to 8191 with a warning.
  for (Case c : {Case{8190, false, 8190}, Case{8191, true, 8191}, Case{9000, true, 8191}}) {
    boxes.clear();
    const UnicodeString text = FromUtf8(std::string(c.units, 'a'));
    EXPECT_EQ(text.size(), c.kept) << c.units;
    EXPECT_EQ(!boxes.empty(), c.warned) << c.units;
  }
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].caption, u"Warning");
  EXPECT_EQ(boxes[0].flags, Platform::mbIconWarning);
  EXPECT_EQ(boxes[0].text.substr(0, 11), u"Too long: \"");

  // A surrogate pair straddling the limit is not split.
  boxes.clear();
  // The four-byte character needs two units, the 8191st and 8192nd. Since only one fits, the whole
  // pair is dropped and 8190 units remain.
  const UnicodeString pairs = FromUtf8(std::string(8190, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(pairs.size(), 8190u);

  // The byte capacity of ToUtf8 is 4095, with the same rule: reaching it warns.
  for (Case c : {Case{4094, false, 4094}, Case{4095, true, 4095}, Case{5000, true, 4095}}) {
    boxes.clear();
    const std::string bytes = ToUtf8(UnicodeString(c.units, u'a'));
    EXPECT_EQ(bytes.size(), c.kept) << c.units;
    EXPECT_EQ(!boxes.empty(), c.warned) << c.units;
  }
  // Two-byte characters: 4096 bytes are cut to 4094, never inside one.
  EXPECT_EQ(ToUtf8(UnicodeString(2048, u'\u00E9')).size(), 4094u);
  // Three two-byte characters, well within the limit, convert in full to six bytes.
  EXPECT_EQ(ToUtf8(u"\u0641\u062D\u0635"), "\xD9\x81\xD8\xAD\xD8\xB5");
}

// In these cases, each byte of an ill-formed sequence becomes one U+FFFD; the two-byte overlong
// form, for example, gives two.
TEST(TextTest, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* what;
    std::string utf8;
    UnicodeString text;
  };
  const Case cases[] = {
      {"well-formed, one to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\U0001F600"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},
      {"overlong dot", "\xC0\xAE", u"\uFFFD\uFFFD"},
      {"overlong slash in three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong in four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte without its continuation", "\xE2\x82", u"\uFFFD\uFFFD"},
      {"stray continuation and invalid leads", "\x80\xF8\xFF", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Utf8ToUnicode(c.utf8) == c.text) << c.what;
    // Whatever came in, the text converts back and forth without change.
    const UnicodeString text = Utf8ToUnicode(c.utf8);
    // After replacement the text is well-formed, so converting it to UTF-8 and back must give it
    // unchanged.
    EXPECT_TRUE(Utf8ToUnicode(UnicodeToUtf8(text)) == text) << c.what;
  }
}

// The state-file path depends on the test executable's path, so that path is set first. The file
// holds exactly 8 bytes, and 1234.5 is exactly representable, so reading it back compares equal.
TEST_F(FileRecordTest, StateFileRoundTrip) {
  Platform::SetTestExePath(TempFolder() + u"launcher.exe");
  const UnicodeString path = StateFilePath(u"system\\game.exe");
  Platform::ForceDirectories(Platform::FolderPart(path));
  WriteStateFile(path, 1234.5);
  EXPECT_EQ(Platform::ReadWholeFile(path).size(), 8u);
  EXPECT_EQ(ReadStateFile(path), 1234.5);
}
}  // namespace
