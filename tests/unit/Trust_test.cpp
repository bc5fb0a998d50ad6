// A launcher that carries the operator's keys, against a server (or anyone
// on the way to it) that serves lists the operator did not sign, or signed
// lists it must not take again. Each refusal: one box that says which,
// nothing written, nothing started, the buttons back.
#include <ctime>
#include <filesystem>
#include <functional>
#include "EngineFixture.h"
#include "Units/Engine/ListTrust.h"
#include "Units/Engine/Manifest.h"

namespace {
// Writes seconds since the epoch in the list's expires form, read as UTC. For example, 0 becomes
// 1970-01-01T00:00:00Z.
std::string UtcText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

class TrustTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    newForm = true;
    // Two keys are accepted, current and next. stranger signs properly, but its key is not in this
    // list.
    publicKeys = {current.Public(), next.Public()};
    ResetClient();
  }

  // Puts the client back to the old a.txt, with neither b.dat nor the state record data.dat, and
  // clears the update mark. Each pass of a loop then starts from the same state.
  void ResetClient() {
    WriteClient("data/a.txt", "old alpha");
    std::filesystem::remove(std::filesystem::path(folder) / "b.dat");
    std::filesystem::remove(std::filesystem::path(folder) / "data.dat");
    lastUpdate = 0.0;
  }

  // The list of this version and expiry, with the client's new files.
  std::string List(uint64_t version, int64_t expires, const std::string& extraEntry = std::string()) {
    // This is set before Publish builds manifest, so the version and expiry become part of the
    // bytes that get signed.
    rootAttributes = "version=\"" + std::to_string(version) + "\" expires=\"" + UtcText(expires) + "\"";
    Publish({{"data\\a.txt", "new alpha"}, {"b.dat", Pattern(5000, 4)}});
    // The extra entry goes just before the closing files tag, after the published entries. Callers
    // sign the list only after this step.
    if (!extraEntry.empty()) manifest.insert(manifest.find("</files>"), extraEntry);
    return manifest;
  }

  // Serves this list and signature text (none: 404), and the files.
  void Serve(const std::string& list, const std::optional<std::string>& signature) {
    // The list and signature are captured by value, so a later Serve replaces both. POST batches
    // and single file fetches are answered from bz2.
    server.SetHandler([this, list, signature](const std::string& method, const std::string& path,
                                               const std::string& body) {
      if (path == "/files.xml") return TestResponse{200, list};
      // An absent signature gets a 404, like a list published without one.
      if (path == "/files.xml.sig") return signature ? TestResponse{200, *signature} : TestResponse{404, "Not found"};
      if (method == "POST") return BatchAnswer(body, bz2);
      // Dropping the leading slash makes the path match the keys of bz2.
      auto it = bz2.find(path.substr(1));
      return it == bz2.end() ? TestResponse{404, "Not found"} : TestResponse{200, it->second};
    });
  }

  // Nothing of the list reached the disk or the server's files.
  void ExpectNothingDone(const std::string& name) {
    EXPECT_EQ(ReadClient("data/a.txt"), "old alpha") << name;
    EXPECT_FALSE(ClientHas("b.dat")) << name;
    for (const std::string& r : server.Requests())
      EXPECT_TRUE(r == "GET /files.xml" || r == "GET /files.xml.sig") << name << ": " << r;
    EXPECT_TRUE(view.buttonsEnabled) << name;
    EXPECT_EQ(lastExit, -1) << name;
    EXPECT_TRUE(actions.empty()) << name;
    EXPECT_EQ(lastUpdate, 0.0) << name;
  }

  TestSigner current, next, stranger;
  // now is read once per fixture, so every expiry in a test is relative to the same moment.
  const int64_t now = UtcNow();
  // 30 × 86400 = 2,592,000 seconds. This is the validity given to lists that should pass.
  const int64_t month = 30 * 86400;
};

TEST_F(TrustTest, ListsTheOperatorDidNotSignOrMustNotTakeAgainAreRefused) {
  // Each attack edits the list and/or its signature after List(8, now + month) has been built.
  // words must appear in the one box the run shows.
  struct Attack {
    const char* name;
    std::function<void(std::string& list, std::optional<std::string>& signature)> make;
    const char16_t* words;  // part of the box's text
  };
  const std::vector<Attack> attacks = {
      {"a byte of files.xml flipped",
       [&](std::string& list, std::optional<std::string>& sig) {
         sig = current.Sign(list);
         // Flips the low bit of one byte after signing. That byte is b.dat's position when new
         // alpha appears in the list, otherwise the middle byte. The signature then no longer
         // matches.
         list[list.find("new alpha") == std::string::npos ? list.size() / 2 : list.find("b.dat")] ^= 1;
       },
       u"is not signed by the game's operator"},
      {"signed with another key",
       [&](std::string& list, std::optional<std::string>& sig) { sig = stranger.Sign(list); },
       u"is not signed by the game's operator"},
      {"no signature", [&](std::string&, std::optional<std::string>& sig) { sig.reset(); }, u"has no signature"},
      {"the signature of another version",
       [&](std::string&, std::optional<std::string>& sig) { sig = current.Sign(List(7, now + month)); },
       u"is not signed by the game's operator"},
      {"a signature that is no signature",
       [&](std::string&, std::optional<std::string>& sig) { sig = "<html>Not here</html>"; },
       u"is not signed by the game's operator"},
      {"an older list after a newer one",
       [&](std::string& list, std::optional<std::string>& sig) {
         // Records version 9 as installed, so the served version 8 is refused even though its
         // signature is good.
         WriteStateRecord(u"data.dat", StateRecord{0.0, true, 9, false});
         sig = current.Sign(list);
       },
       u"is older (version 8) than one this game has already installed (version 9)"},
      {"an expired list",
       [&](std::string& list, std::optional<std::string>& sig) {
         // The list expired a minute ago. Its signature is good, so only the expiry can refuse it.
         list = List(8, now - 60);
         sig = current.Sign(list);
       },
       u"expired on"},
      {"a signed list without version or expiry",
       [&](std::string& list, std::optional<std::string>& sig) {
         // With no root attributes the list carries neither version nor expiry. It is signed all
         // the same and must still be refused.
         rootAttributes.clear();
         Publish({{"data\\a.txt", "new alpha"}, {"b.dat", Pattern(5000, 4)}});
         list = manifest;
         sig = current.Sign(list);
       },
       u"says neither its version nor until when"},
      {"a damaged record of the installed version",
       [&](std::string& list, std::optional<std::string>& sig) {
         // Writes a good record of version 3, then flips one bit at byte 14, inside the record.
         // The reader must report the record as damaged.
         WriteStateRecord(u"data.dat", StateRecord{0.0, true, 3, false});
         std::string dat = ReadClient("data.dat");
         dat[14] ^= 1;
         WriteClient("data.dat", dat);
         sig = current.Sign(list);
       },
       u"record of the installed file list version (data.dat) is damaged"},
      {"a signed entry without its SHA-256",
       [&](std::string& list, std::optional<std::string>& sig) {
         // The extra entry carries only an MD5. In a signed list that alone refuses the whole
         // list.
         list = List(8, now + month,
                     "  <normal path=\"c.txt\" hash=\"" + Md5Hex("c") + "\" size=\"40\" timestamp=\"4000000000000000\"/>\r\n");
         sig = current.Sign(list);
       },
       u"No SHA-256 for \"c.txt\" in a signed file list"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    // Some attacks write data.dat. ResetClient removes it again, and boxes is emptied so that the
    // count of one applies to this pass only.
    ResetClient();
    boxes.clear();
    std::string list = List(8, now + month);
    std::optional<std::string> signature;
    a.make(list, signature);
    // The state file as the attack left it, empty if there is none. A refusal must leave it byte
    // for byte.
    const std::string datBefore = ClientHas("data.dat") ? ReadClient("data.dat") : std::string();
    Serve(list, signature);
    // Requests of earlier passes stay recorded, so the checks below start counting from here.
    const size_t requestsBefore = server.Requests().size();
    RunUpdate();
    const auto shown = Boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find(a.words), UnicodeString::npos) << Narrow(shown[0].text);
    // Refusals captioned Update refused must also name the list's address and say that nothing
    // ran. Any other box must be the XML error box.
    if (shown[0].caption == u"Update refused") {
      EXPECT_NE(shown[0].text.find(Utf8ToUnicode(server.Base() + "files.xml")), UnicodeString::npos);
      EXPECT_NE(shown[0].text.find(u"Nothing was installed or started."), UnicodeString::npos);
    } else {
      EXPECT_EQ(shown[0].caption, u"Error in XML file!");
    }
    const auto requests = server.Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
      EXPECT_TRUE(requests[i] == "GET /files.xml" || requests[i] == "GET /files.xml.sig") << requests[i];
    EXPECT_EQ(ReadClient("data/a.txt"), "old alpha");
    EXPECT_FALSE(ClientHas("b.dat"));
    EXPECT_EQ(ClientHas("data.dat") ? ReadClient("data.dat") : std::string(), datBefore) << "the state changed";
    EXPECT_TRUE(view.buttonsEnabled);
    EXPECT_EQ(lastExit, -1);
    EXPECT_TRUE(actions.empty());
  }
}

TEST_F(TrustTest, ASignedListIsTakenWithEitherKeyAndItsVersionBecomesTheFloor) {
  // Lists signed by either key are taken in turn. Each pass leaves version 5 recorded in data.dat.
  for (TestSigner* signer : {&current, &next}) {
    ResetClient();
    boxes.clear();
    const std::string list = List(5, now + month);
    Serve(list, signer->Sign(list));
    RunUpdate();
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    EXPECT_EQ(ReadClient("data/a.txt"), "new alpha");
    EXPECT_EQ(ReadClient("b.dat"), Pattern(5000, 4));
    const StateRecord state = ReadStateRecord(u"data.dat");
    EXPECT_FALSE(state.damaged);
    EXPECT_TRUE(state.hasVersion);
    EXPECT_EQ(state.listVersion, 5u);
    // The update mark stored beside the version must equal the fixture's lastUpdate.
    EXPECT_EQ(state.lastUpdate, lastUpdate) << "the mark written beside the version";
    EXPECT_GT(lastUpdate, 0.0);
  }
  // The same version again is taken; a lower one no longer is, from a
  // record that survived the runs (a new launcher reads it afresh).
  boxes.clear();
  std::string list = List(5, now + month);
  Serve(list, current.Sign(list));
  RunUpdate();
  // Version 5 again, with 5 recorded: an equal version passes.
  EXPECT_TRUE(Boxes().empty());
  // Version 4 is below the recorded 5, so the run must show exactly one refusal box.
  list = List(4, now + month);
  Serve(list, current.Sign(list));
  RunUpdate();
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].caption, u"Update refused");
}

TEST_F(TrustTest, AListAndSignatureFetchedAcrossAPublishAreFetchedOnceMore) {
  // The old list, then the new signature (a publish in between): the run
  // asks for both again and takes the new pair.
  const std::string old = List(4, now + month);
  const std::string fresh = List(5, now + month);
  const std::string signature = current.Sign(fresh);
  // Counts fetches of files.xml. The first fetch gets the old version 4, while the signature
  // always belongs to version 5. That pair fails to verify, and the second fetch gets a matching
  // pair.
  auto lists = std::make_shared<int>(0);
  server.SetHandler([&, lists](const std::string& method, const std::string& path, const std::string& body) {
    if (path == "/files.xml") return TestResponse{200, (*lists)++ == 0 ? old : fresh};
    if (path == "/files.xml.sig") return TestResponse{200, signature};
    if (method == "POST") return BatchAnswer(body, bz2);
    auto it = bz2.find(path.substr(1));
    return it == bz2.end() ? TestResponse{404, "Not found"} : TestResponse{200, it->second};
  });
  RunUpdate();
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  EXPECT_EQ(ReadClient("data/a.txt"), "new alpha");
  // Two list fetches: the mismatched pair and the retry.
  EXPECT_EQ(*lists, 2);
  EXPECT_EQ(ReadStateRecord(u"data.dat").listVersion, 5u);
}

TEST_F(TrustTest, FilesAreCheckedBySha256WhenTheListIsSigned) {
  // An entry whose MD5 matches what arrives but whose SHA-256 does not: a
  // keyed launcher goes by SHA-256 and keeps the old bytes.
  const std::string list = List(8, now + month);
  std::string forged = list;
  const std::string good = Sha256Hex("new alpha");
  // Swaps the SHA-256 of new alpha for another one and leaves the MD5 alone. The forged list is
  // signed, so only the SHA-256 comparison can catch the arriving file.
  forged.replace(forged.find(good), good.size(), Sha256Hex("something else"));
  Serve(forged, current.Sign(forged));
  RunUpdate();
  const auto shown = Boxes();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].text, u"Hashes mismatch!");
  EXPECT_EQ(ReadClient("data/a.txt"), "old alpha");
  // And a current file is recognised by its SHA-256 in the check: nothing
  // is fetched for it.
  WriteClient("data/a.txt", "new alpha");
  WriteClient("b.dat", Pattern(5000, 4));
  boxes.clear();
  Serve(list, current.Sign(list));
  const size_t before = server.Requests().size();
  RunUpdate(true);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(server.Requests().size() - before, 2u) << "only the list and its signature";
}

TEST_F(TrustTest, ALauncherWithoutKeysTakesUnsignedListsOfEitherFormAsBefore) {
  // Without keys, no signature is fetched or checked.
  publicKeys.clear();
  for (bool form : {false, true}) {
    ResetClient();
    boxes.clear();
    newForm = form;
    // The new form carries an expiry long past. A keyless launcher must not refuse it for that.
    rootAttributes = form ? "version=\"3\" expires=\"2000-01-01T00:00:00Z\"" : "";
    Publish({{"data\\a.txt", "new alpha"}, {"b.dat", Pattern(5000, 4)}});
    Serve(manifest, std::nullopt);
    RunUpdate();
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    EXPECT_EQ(ReadClient("data/a.txt"), "new alpha");
    for (const std::string& r : server.Requests()) EXPECT_NE(r, "GET /files.xml.sig") << "a keyless launcher asks for none";
    // Eight bytes is the length ReadStateRecord treats as an older launcher's file, with no
    // version stored.
    EXPECT_EQ(ReadClient("data.dat").size(), 8u) << "the state file keeps the form older launchers read";
  }
}

TEST(ListTrust, SignatureTextAndDatesAreReadStrictly) {
  TestSigner signer;
  const std::string text = signer.Sign("abc");
  ASSERT_TRUE(ParseSignature(text));
  EXPECT_TRUE(ParseSignature("  " + text + "\r\n"));
  EXPECT_TRUE(SignedBy("abc", *ParseSignature(text), {signer.Public()}));
  EXPECT_FALSE(SignedBy("abd", *ParseSignature(text), {signer.Public()}));
  EXPECT_FALSE(SignedBy("abc", *ParseSignature(text), {}));
  // The 64-byte signature is 88 base64 characters. Refused are: empty text, one character short, a
  // padding character before a final data character, and a bad first character.
  for (const std::string& bad : {std::string(), text.substr(0, 87), text.substr(0, 86) + "=A", "!" + text.substr(1)})
    EXPECT_FALSE(ParseSignature(bad)) << bad;
  EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:00Z"), 0);
  // 2024 is a leap year. 19782 days × 86400 + 45005 seconds gives 1709209805.
  EXPECT_EQ(ParseUtcTime("2024-02-29T12:30:05Z"), 1709209805);
  // Refused: 29 February of a non-leap year, month 13, a space instead of T, hour 24, no Z, and a
  // sign in the year.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00", "+024-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseUtcTime(bad)) << bad;
  // The display form drops the seconds, so 12:30:05 shows as 12:30.
  EXPECT_EQ(FormatUtcTime(1709209805), u"2024-02-29 12:30 UTC");
}

TEST(ListTrust, AStateRecordIsDamagedUnlessWholeAndIntact) {
  const UnicodeString path = TempFolder() + u"data.dat";
  WriteStateRecord(path, StateRecord{2.5, true, 12, false});
  StateRecord r = ReadStateRecord(path);
  EXPECT_TRUE(r.hasVersion && !r.damaged);
  EXPECT_EQ(r.listVersion, 12u);
  EXPECT_EQ(r.lastUpdate, 2.5);
  EXPECT_EQ(ReadStateFile(path), 2.5) << "older launchers read the first 8 bytes";
  // The mark written after it keeps the version.
  WriteStateFile(path, 3.5);
  r = ReadStateRecord(path);
  EXPECT_TRUE(r.hasVersion);
  EXPECT_EQ(r.listVersion, 12u);
  EXPECT_EQ(r.lastUpdate, 3.5);
  const auto whole = Platform::ReadWholeFile(path);
  // Lengths longer than 8 bytes but short of the whole record count as damaged.
  for (size_t cut : {9u, 12u, 23u}) {
    Platform::WriteWholeFile(path, whole.data(), cut);
    EXPECT_TRUE(ReadStateRecord(path).damaged) << cut;
  }
  // One byte more than the whole record is damage too.
  auto longer = whole;
  longer.push_back(0);
  Platform::WriteWholeFile(path, longer.data(), longer.size());
  EXPECT_TRUE(ReadStateRecord(path).damaged);
  // A flipped bit at any of these offsets counts as damage, including byte 0 inside the first 8
  // bytes that older launchers read.
  for (size_t at : {0u, 8u, 13u, 21u}) {
    auto flipped = whole;
    flipped[at] ^= 0x10;
    Platform::WriteWholeFile(path, flipped.data(), flipped.size());
    EXPECT_TRUE(ReadStateRecord(path).damaged) << at;
  }
  Platform::WriteWholeFile(path, whole.data(), 8);
  r = ReadStateRecord(path);
  EXPECT_FALSE(r.damaged || r.hasVersion) << "8 bytes: a state file of an older launcher";
}
}  // namespace
