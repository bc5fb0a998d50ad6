/*
 * Feeds manifest documents through an in-memory stream into LoadManifest and checks the parsed
 * self entry, the file set, the list header and the message boxes that the LauncherTest fixture
 * records. Each Load fills the fixture members files, self and header, which the assertions after
 * it read. The cases cover entry attributes, text decoding by byte-order mark, refused paths,
 * timestamp bits, the attributes of newer publishers and the limit on line length. A refused list
 * shows one box captioned "Error in XML file!", while bad hashes and timestamps throw Exception
 * instead.
 */
#include <cstring>
#include "TestSupport.h"
#include "Units/Engine/Manifest.h"

namespace {
// Thirty-two hex digits, the length a hash attribute takes; tests add or drop digits to build bad
// hashes.
const std::string H = "00112233445566778899aabbccddeeff";

class ManifestTest : public LauncherTest {
protected:
  // The stream is rewound to 0 after writing, otherwise LoadManifest would start reading at its
  // end and find nothing; the header comes back through the pointer.
  bool Load(const std::string& bytes, const ManifestOptions& options = {}) {
    TMemoryStream s;
    s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
    return LoadManifest(s, files, self, options, &header);
  }
  ListHeader header;
  // Copies the set into a vector so that entries can be indexed by position.
  std::vector<File> List() const { return std::vector<File>(files.begin(), files.end()); }
  FileSet files = MakeFileSet();
  File self;
};

TEST_F(ManifestTest, ReadsTheSelfEntryAndTheFileEntries) {
  // The document opens with the UTF-8 mark; "0x10" reads as 16, " 7" as 7, and the timestamp's hex
  // bits 3FF0000000000000 read as the double 1.0.
  ASSERT_TRUE(Load("\xEF\xBB\xBF<files>\n"
                   "<self path=\"launcher.exe\" hash=\"" + H + "\" size=\"1234\"/>\n"
                   "<critical path=\"game.exe\" hash=\"" + H + "\" size=\"0x10\" timestamp=\"3FF0000000000000\"/>\n"
                   "<normal path=\"data\\caf\xC3\xA9 &amp; co.txt\" hash=\"" + H + "\" size=\" 7\" once=\"\"/>\n"
                   "<Critical path=\"b.txt\" hash=\"" + H + "\"/>\n"
                   "</files>"));
  EXPECT_EQ(self.path, u"launcher.exe");
  EXPECT_EQ(self.size, 1234);
  const auto list = List();
  ASSERT_EQ(list.size(), 3u);
  // Entries come back in path order (b.txt, data\..., game.exe), not in document order.
  EXPECT_EQ(list[0].path, u"b.txt");
  EXPECT_FALSE(list[0].critical) << "only the exact name makes a critical entry";
  EXPECT_EQ(list[0].size, 0) << "missing size";
  EXPECT_EQ(list[0].timestamp, 0.0);
  EXPECT_EQ(list[1].path, u"data\\caf\u00E9 & co.txt");
  EXPECT_TRUE(list[1].once) << "presence is enough, even empty";
  EXPECT_EQ(list[1].size, 7);
  EXPECT_TRUE(list[2].critical);
  EXPECT_EQ(list[2].size, 16);
  EXPECT_EQ(list[2].timestamp, 1.0);
}

TEST_F(ManifestTest, SelfIsOnlyRecognisedFirstAndWithoutSizeIsMinusOne) {
  // A self entry without size reads as -1, where a file entry without size reads as 0.
  ASSERT_TRUE(Load("<files><self path=\"l.exe\" hash=\"" + H + "\"/></files>"));
  EXPECT_EQ(self.size, -1);
  // Here self stands second, so it joins the set as a second file entry and self stays empty.
  ASSERT_TRUE(Load("<files><normal path=\"a\" hash=\"" + H + "\" size=\"1\"/><self path=\"l.exe\" hash=\"" + H +
                   "\" size=\"2\"/></files>"));
  EXPECT_TRUE(self.path.empty());
  ASSERT_EQ(files.size(), 2u) << "a second-place self element is a file entry";
}

TEST_F(ManifestTest, RefusalsShowTheirMessage) {
  struct Case {
    std::string doc;
    const char16_t* text;
  };
  // An empty document, an unfinished attribute and a child element inside an entry each give their
  // own text in a single box with the error icon.
  const std::vector<Case> cases = {
      {"", u"No document element found"},
      {"<files><a path=", u"Error parsing element attribute"},
      {"<files><normal path=\"a\" hash=\"" + H + "\"><timestamp/></normal></files>",
       u"Invalid XML (contains <timestamp />)!"},
  };
  for (const Case& c : cases) {
    boxes.clear();
    EXPECT_FALSE(Load(c.doc)) << c.doc;
    ASSERT_EQ(boxes.size(), 1u) << c.doc;
    EXPECT_EQ(boxes[0].text, UnicodeString(c.text));
    EXPECT_EQ(boxes[0].caption, u"Error in XML file!");
    EXPECT_EQ(boxes[0].flags, Platform::mbIconError);
  }
}

TEST_F(ManifestTest, BadHashesAndTimestampsThrow) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // A 33-digit hash on self, a 31-digit hash and a missing hash are all refused; the non-hex
  // timestamp's message shows "0x" put before the text, so it is converted as a hex integer.
  const std::vector<Case> cases = {
      {"<f><self path=\"l.exe\" hash=\"" + H + "0\"/></f>", "Invalid hash: " + H + "0"},
      {"<f><normal path=\"a\" hash=\"" + H.substr(0, 31) + "\"/></f>", "Invalid hash: " + H.substr(0, 31)},
      {"<f><normal path=\"a\"/></f>", "Invalid hash: "},
      {"<f><normal path=\"a\" hash=\"" + H + "\" timestamp=\"xyz\"/></f>", "'0xxyz' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    try {
      Load(c.doc);
      ADD_FAILURE() << "accepted " << c.doc;
    } catch (const Exception& e) {
      EXPECT_EQ(Narrow(e.Message()), c.message);
    }
  }
  // Forty hex digits in a file entry: the first 32 count.
  EXPECT_TRUE(Load("<f><normal path=\"a\" hash=\"" + H + "01234567\"/></f>"));
}

TEST_F(ManifestTest, TextDecodingFollowsTheByteOrderMark) {
  const std::string doc = "<files><normal path=\"caf\xC3\xA9\" hash=\"" + H + "\" size=\"1\"/></files>";
  ASSERT_TRUE(Load("\xEF\xBB\xBF" + doc));
  EXPECT_EQ(List()[0].path, u"caf\u00E9");
  // Without a mark the two UTF-8 bytes of é are decoded in the ANSI code page, so the path no
  // longer equals "café".
  ASSERT_TRUE(Load(doc));  // no mark: read in the ANSI code page first
  EXPECT_NE(List()[0].path, u"caf\u00E9");
  // Builds UTF-16LE after the FF FE mark, low byte first in each unit.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : Utf8ToUnicode(doc)) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  ASSERT_TRUE(Load(utf16));
  EXPECT_EQ(List()[0].path, u"caf\u00E9");
}

TEST_F(ManifestTest, PathsLeavingTheClientFolderAreRefused) {
  // The documents carry the UTF-8 mark, so the superscript digits arrive as
  // themselves.
  const std::string bom = "\xEF\xBB\xBF";
  // Each of these paths must refuse the whole list in exactly one box.
  for (const char* path : {"..\\evil.dll", "a\\..\\..\\b", "C:\\Windows\\x.dll", "\\\\server\\share\\x",
                           "\\rooted.txt", "a\\\\b", "data\\CON", "nul.txt", "LPT1", "a.txt:stream", "a/../../b",
                           ".", "a\\.\\b", "", "con\\x",
                           // devices behind trailing spaces and dots, and the
                           // superscript digits Windows reserves too
                           "NUL .txt", "data\\CON ", "aux. .log", "Prn  ", "COM\xC2\xB9", "lpt\xC2\xB2.txt",
                           "x\\com\xC2\xB3 .dat", "COM0", "conin$.x",
                           // names Windows cuts down to "..", "." or nothing
                           "a\\.. ", ".. \\x", ". ", " ", "a\\ . \\b"}) {
    boxes.clear();
    EXPECT_FALSE(Load(bom + "<files><normal path=\"" + path + "\" hash=\"" + H + "\" size=\"1\"/></files>"))
        << path;
    ASSERT_EQ(boxes.size(), 1u) << path;
    EXPECT_EQ(boxes[0].caption, u"Error in XML file!");
  }
  // These look close to refused names but pass: COM10, ¼ after LPT, a device name followed by more
  // text, a leading space, three dots before a name.
  for (const char* path : {"data\\maps\\world.bin", "Font Data.dat", "console.log", "a..b", "x\\.hidden",
                           "COM10", "LPT\xC2\xBC", "con x.txt", " nul", "COM\xC2\xB9\xC2\xB9", "...a", "a b\\c d"})
    EXPECT_TRUE(Load(bom + "<files><normal path=\"" + path + "\" hash=\"" + H + "\" size=\"1\"/></files>"))
        << path;
  // The self path is held tighter than file paths: no folder, no "..", and none of %, &, " or ^,
  // while a space is allowed.
  for (const char* self : {"sub\\launcher.exe", "l%PATH%.exe", "a&b.exe", "x\".exe", "..", "l^.exe"}) {
    EXPECT_FALSE(Load(std::string("<files><self path=\"") + self + "\" hash=\"" + H + "\"/></files>")) << self;
  }
  EXPECT_TRUE(Load("<files><self path=\"Vantorra Launcher.exe\" hash=\"" + H + "\"/></files>"));
}

TEST_F(ManifestTest, TimestampBitsBecomeTheDouble) {
  // Up to sixteen hex digits give the bit pattern of an IEEE double: 3FF0000000000000 is 1.0 and
  // C000000000000000 is -2.0; seventeen digits or none throw.
  EXPECT_EQ(ParseTimestamp("3FF0000000000000"), 1.0);
  EXPECT_EQ(ParseTimestamp("0"), 0.0);
  EXPECT_EQ(ParseTimestamp("c000000000000000"), -2.0);
  EXPECT_THROW(ParseTimestamp("10000000000000000"), Exception) << "more than 64 bits";
  EXPECT_THROW(ParseTimestamp(""), Exception);
}

TEST_F(ManifestTest, TheAttributesOfNewerPublishersAreReadAndChangeNothingElse) {
  const std::string sha(64, 'a');
  // Both lists carry the same entries; the new one adds version and expires to the root, and
  // length and sha256 to each entry.
  const std::string plainList = "\xEF\xBB\xBF<files><self path=\"l.exe\" hash=\"" + H + "\" size=\"9\"/>"
                                "<normal path=\"a.txt\" hash=\"" + H + "\" size=\"7\" timestamp=\"3FF0000000000000\"/></files>";
  const std::string newList = "\xEF\xBB\xBF<files version=\"42\" expires=\"2030-05-01T10:00:00Z\">"
                              "<self path=\"l.exe\" hash=\"" + H + "\" size=\"9\" length=\"20\" sha256=\"" + sha + "\"/>"
                              "<normal path=\"a.txt\" hash=\"" + H + "\" size=\"7\" timestamp=\"3FF0000000000000\" "
                              "length=\"12\" sha256=\"" + sha + "\"/></files>";
  ASSERT_TRUE(Load(plainList));
  EXPECT_FALSE(header.hasVersion || header.hasExpires);
  const File oldEntry = List()[0];
  // An absent length reads as -1 and an absent sha256 leaves hasSha256 false.
  EXPECT_EQ(oldEntry.length, -1);
  EXPECT_FALSE(oldEntry.hasSha256);
  ASSERT_TRUE(Load(newList));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(header.version, 42u);
  EXPECT_EQ(header.expires, *ParseUtcTime("2030-05-01T10:00:00Z"));
  const File newEntry = List()[0];
  EXPECT_EQ(newEntry.path, oldEntry.path);
  EXPECT_EQ(newEntry.hash, oldEntry.hash);
  EXPECT_EQ(newEntry.size, oldEntry.size);
  EXPECT_EQ(newEntry.timestamp, oldEntry.timestamp);
  EXPECT_EQ(newEntry.length, 12);
  EXPECT_TRUE(newEntry.hasSha256);
  // Sixty-four 'a' digits decode to bytes of 0xAA.
  EXPECT_EQ(newEntry.sha256[0], 0xAA);
  EXPECT_EQ(self.length, 20);
  EXPECT_EQ(self.size, 9);
  // A signed list must carry every digest; an unsigned one need not.
  EXPECT_FALSE(Load(plainList, [] { ManifestOptions o; o.requireSha256 = true; return o; }()));
}

TEST_F(ManifestTest, AnEntryThatIsNoFileOrNoDateRefusesTheListInOneBox) {
  const auto entry = [](const std::string& path, const std::string& more) {
    return "<normal path=\"" + path + "\" hash=\"" + H + "\" size=\"1\" " + more + "/>";
  };
  struct Case {
    std::string entries;
    const char16_t* first;  // the start of the box's text
  };
  // Each timestamp is a valid double but no plausible date: +inf, NaN, -1.0 and 2958468, past the
  // year 9999; lengths must be non-negative integers with nothing after them.
  const std::vector<Case> cases = {
      {entry("a", "timestamp=\"7FF0000000000000\""), u"Invalid timestamp of \"a\": 7FF0000000000000"},  // +inf
      {entry("a", "timestamp=\"7FF8000000000000\""), u"Invalid timestamp of \"a\""},                      // NaN
      {entry("a", "timestamp=\"BFF0000000000000\""), u"Invalid timestamp of \"a\""},                      // -1.0
      {entry("a", "timestamp=\"4146928200000000\""), u"Invalid timestamp of \"a\""},  // 2958468: year 10000
      {entry("a", "length=\"-5\""), u"Invalid length of \"a\""},
      {entry("a", "length=\"12x\""), u"Invalid length of \"a\""},
      {entry("a", "sha256=\"abc\""), u"Invalid SHA-256 of \"a\""},
      {entry("..\\x", "") + entry("c:\\y", "") + entry("ok", "") + entry("nul", ""),
       u"Unsafe client path: \"..\\x\""},
  };
  for (const Case& c : cases) {
    boxes.clear();
    EXPECT_FALSE(Load("<files>" + c.entries + "</files>")) << c.entries;
    ASSERT_EQ(boxes.size(), 1u) << c.entries;
    EXPECT_EQ(boxes[0].text.substr(0, UnicodeString(c.first).size()), c.first) << Narrow(boxes[0].text);
    EXPECT_EQ(boxes[0].caption, u"Error in XML file!");
  }
  // The loop leaves the last case's box: it names the first unsafe path and counts the other two,
  // while "ok" is not counted.
  EXPECT_NE(boxes[0].text.find(u"(and 2 more entries like it)"), UnicodeString::npos) << Narrow(boxes[0].text);
  // After a refused load the set holds no entries.
  EXPECT_TRUE(files.empty());
  // The last day of the year 9999 is still a date.
  EXPECT_TRUE(IsPlausibleTimestamp(2958465.9));
  EXPECT_TRUE(IsPlausibleTimestamp(0.0));
  EXPECT_FALSE(IsPlausibleTimestamp(2958466.0));
}

TEST_F(ManifestTest, OneOverLongLineIsCutAndManyRefuseTheListInOneBox) {
  // Long lines of a comment: cut, they still leave the document well-formed.
  const auto line = [&](int n) { return std::string(5000, 'p') + std::to_string(n) + "\n"; };
  boxes.clear();
  // A single long line only warns, and the list is still read.
  EXPECT_TRUE(Load("<files>\n<!--\n" + line(0) + "-->\n</files>"));
  ASSERT_EQ(boxes.size(), 1u) << "one line: the warning, and the list is read on";
  EXPECT_EQ(boxes[0].caption, u"Warning");
  std::string many = "<files>\n<!--\n";
  for (int n = 0; n < 1000; ++n) many += line(n);
  boxes.clear();
  // A thousand long lines refuse the list in one box that counts the 999 after the first and keeps
  // its text under 500 characters.
  EXPECT_FALSE(Load(many + "-->\n</files>"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"Error in XML file!");
  EXPECT_NE(boxes[0].text.find(u"(and 999 more lines like it)"), UnicodeString::npos);
  EXPECT_LT(boxes[0].text.size(), 500u) << "the box shows the start of the first line only";

  // In a list of the publishers' form (UTF-8 with its mark) the limit is the
  // same for lines of ASCII, read without the round trip through UTF-16,
  // and for lines of other characters.
  struct Case {
    std::string filler;
    size_t count;
    bool warned;
  };
  // A line is the filler plus "<!-- " and " -->", nine bytes more: 4085 'p' make 4094 bytes and
  // pass, 4086 make 4095 and warn; 2042 é make 4093 bytes and pass, 2043 make 4095 and warn, so
  // the limit is counted in UTF-8 bytes.
  for (const Case& c : {Case{"p", 4094 - 9, false}, Case{"p", 4095 - 9, true}, Case{"\xC3\xA9", 2042, false},
                        Case{"\xC3\xA9", 2043, true}}) {
    std::string comment;
    for (size_t i = 0; i < c.count; ++i) comment += c.filler;
    boxes.clear();
    // A cut line may leave the comment open: the list then fails to parse
    // after the warning.
    const bool read = Load("\xEF\xBB\xBF<files>\n<!-- " + comment + " -->\n</files>");
    // Only the unwarned cases check the result, since a cut line may leave the comment open and
    // fail the parse.
    if (!c.warned) {
      EXPECT_TRUE(read) << c.count;
      EXPECT_TRUE(boxes.empty()) << c.count << " of " << c.filler;
    } else {
      ASSERT_FALSE(boxes.empty()) << c.count << " of " << c.filler;
      EXPECT_EQ(boxes[0].caption, u"Warning");
    }
  }
}
}  // namespace
