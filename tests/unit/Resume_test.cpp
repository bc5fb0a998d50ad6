// A large entry whose transfer breaks off, or whose run ends, part way: the
// next try asks for the rest only, when the server can give exactly that,
// and starts from zero whenever anything does not fit. Whatever happens, a
// client file is its old bytes or its whole new ones.
#include <atomic>
#include <filesystem>
#include "EngineFixture.h"
#include "Units/Engine/ResumeStore.h"

namespace {
// Four blocks of bytes that do not compress: a stream of about 3.5 MB.
const std::string& BigContent() {
  static const std::string content = Pattern(3500000, 21);
  return content;
}

class ResumeTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    newForm = true;
    Publish({{"big.dat", BigContent(), "normal", "", 9437185}, {"small.txt", "small"}});
    packed = bz2.at("big.dat.bz2");
    WriteClient("big.dat", "old big");
  }

  // Serves the list and the files; the large one through answer, which sees
  // how many times it was asked for and what the sound answer is.
  void Serve(std::function<TestResponse(int request, TestResponse sound)> answer) {
    auto count = std::make_shared<std::atomic<int>>(0);
    server.SetHandler([this, answer, count](const std::string& method, const std::string& path, const std::string& body) {
      if (path == "/files.xml") return TestResponse{200, manifest};
      if (method == "POST") return BatchAnswer(body, bz2);
      auto it = bz2.find(path.substr(1));
      if (it == bz2.end()) return TestResponse{404, "Not found"};
      TestResponse sound{200, it->second};
      sound.etag = "\"v1\"";
      return path == "/big.dat.bz2" ? answer((*count)++, sound) : sound;
    });
  }

  long long BigBytesSent() {
    // What the server sent of the large file: the whole answers' bodies
    // minus the rest of the traffic, which is small here.
    return server.BytesSent();
  }

  bool HasPart() const { return ClientHas("big.dat.~part"); }

  std::string packed;
};

TEST_F(ResumeTest, ADroppedAnswerIsContinuedWhereTheFirstBlockNotWrittenBegins) {
  struct Case {
    const char* name;
    bool ignoreRanges;       // the server answers a range with the whole file
    bool changedBetween;     // another validator (the same bytes packed anew)
    bool resumes;
    int drops = 1;           // answers that break off
  };
  // Three answers that break off, each after a block or more, with one retry
  // allowed: each break that brought blocks goes on at once and counts anew.
  for (const Case c : {Case{"a server that honours ranges", false, false, true},
                       Case{"a server that ignores them", true, false, false},
                       Case{"the file changed between the two answers", false, true, false},
                       Case{"three breaks, one retry allowed", false, false, true, 3}}) {
    SCOPED_TRACE(c.name);
    WriteClient("big.dat", "old big");
    view.statusIds.clear();
    boxes.clear();
    limits.retries = c.drops > 1 ? 1 : 2;
    const long long before = server.BytesSent();
    const size_t requestsBefore = server.Ranges().size();
    Serve([&](int n, TestResponse r) {
      r.ignoreRanges = c.ignoreRanges;
      // (one break at 3/4 of the stream; three at 2/5, 3/5 and 4/5)
      if (n < c.drops) r.dropAfter = static_cast<long long>(packed.size()) * (c.drops > 1 ? n + 2 : 15) / (c.drops > 1 ? 5 : 20);
      if (n > 0 && c.changedBetween) r.etag = "\"v2\"";
      return r;
    });
    RunUpdate(true);
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    EXPECT_TRUE(ReadClient("big.dat") == BigContent()) << "big.dat is not the new file";
    EXPECT_FALSE(HasPart());
    const auto ranges = server.Ranges();
    std::vector<std::string> asked(ranges.begin() + static_cast<long>(requestsBefore), ranges.end());
    const bool askedRange = std::any_of(asked.begin(), asked.end(), [](const std::string& r) { return !r.empty(); });
    EXPECT_TRUE(askedRange) << "the retry asked for the rest";
    const bool showed = std::find(view.statusIds.begin(), view.statusIds.end(), -19) != view.statusIds.end();
    EXPECT_EQ(showed, c.resumes) << "\"Resuming at\" in the status line";
    const bool paused = std::find(view.statusIds.begin(), view.statusIds.end(), -18) != view.statusIds.end();
    EXPECT_FALSE(paused) << "a break after whole blocks is asked for again at once";
    const long long sent = server.BytesSent() - before;
    const long long whole = static_cast<long long>(packed.size());
    if (c.resumes) {
      EXPECT_LT(sent, whole * (c.drops > 1 ? 16 : 13) / 10) << "fetched " << sent << " for a stream of " << whole;
    } else {
      EXPECT_GT(sent, whole * 3 / 2) << "started again from zero";
    }
  }
}

TEST_F(ResumeTest, ARunThatEndedPartWayIsContinuedByTheNext) {
  // The first run: the answer breaks off, no retries, the run fails.
  limits.retries = 0;
  Serve([&](int, TestResponse r) {
    r.dropAfter = static_cast<long long>(packed.size() * 9 / 10);
    return r;
  });
  RunUpdate();
  ASSERT_FALSE(Boxes().empty());
  EXPECT_EQ(ReadClient("big.dat"), "old big");
  ASSERT_TRUE(HasPart()) << "what arrived is kept for the next run";
  ASSERT_TRUE(ClientHas("resume.~part.~part"));

  // The next run fetches the rest only.
  boxes.clear();
  lastExit = -1;
  const long long before = server.BytesSent();
  Serve([](int, TestResponse r) { return r; });
  RunUpdate();
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  EXPECT_TRUE(ReadClient("big.dat") == BigContent()) << "big.dat is not the new file";
  EXPECT_LT(server.BytesSent() - before, static_cast<long long>(packed.size()) * 2 / 5);
  EXPECT_FALSE(HasPart());
  EXPECT_FALSE(ClientHas("resume.~part.~part")) << "no record outlives its download";
}

TEST_F(ResumeTest, WhatAnEarlierRunLeftIsDroppedWhenItNoLongerFits) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"its bytes were damaged on disk", [this] {
         std::string part = ReadClient("big.dat.~part");
         part[part.size() / 3] ^= 0x55;
         WriteClient("big.dat.~part", part);
       }},
      {"the list names other bytes for it now", [this] {
         Publish({{"big.dat", BigContent() + "more", "normal", "", 9437185}, {"small.txt", "small"}});
       }},
      {"the list names it no more", [this] { Publish({{"small.txt", "small"}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish({{"big.dat", BigContent(), "normal", "", 9437185}, {"small.txt", "small"}});
    WriteClient("big.dat", "old big");
    limits.retries = 0;
    boxes.clear();
    lastExit = -1;
    Serve([&](int, TestResponse r) {
      r.dropAfter = static_cast<long long>(r.body.size() / 2);
      return r;
    });
    RunUpdate(true);
    ASSERT_TRUE(HasPart());
    c.meanwhile();
    boxes.clear();
    lastExit = -1;
    const size_t requestsBefore = server.Ranges().size();
    Serve([](int, TestResponse r) { return r; });
    RunUpdate(true);
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    const auto ranges = server.Ranges();
    for (size_t i = requestsBefore; i < ranges.size(); ++i) EXPECT_TRUE(ranges[i].empty()) << "asked for " << ranges[i];
    EXPECT_FALSE(HasPart());
    const std::string now = ReadClient("big.dat");
    EXPECT_TRUE(now == BigContent() || now == BigContent() + "more" || now == "old big");
  }
}

TEST(ResumeStoreTest, ARecordIsKeptWholeOrNotAtAll) {
  const UnicodeString folder = TempFolder();
  const UnicodeString file = folder + ResumeStore::kFileName;
  File entry(false, false, u"data\\big.pak", "00112233445566778899aabbccddeeff", 9437185, 1.0);
  entry.length = 123;
  ResumeRecord r;
  r.path = entry.path;
  r.expected = entry.Wanted(DigestKind::Md5);
  r.length = 123;
  r.size = 9437185;
  r.validator = "\"a\tb\"";
  r.point = {4000, '9', 0xDEADBEEF};
  r.decoded = 900000;
  {
    ResumeStore store(file);
    store.Put(r);
  }
  const ResumeStore again(file);
  const auto found = again.Find(entry, DigestKind::Md5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->validator, r.validator);
  EXPECT_EQ(found->point.bit, 4000u);
  EXPECT_EQ(found->point.crc, 0xDEADBEEFu);
  EXPECT_EQ(found->decoded, 900000);
  EXPECT_FALSE(again.Find(entry, DigestKind::Sha256)) << "another digest, another entry";
  // A damaged store is an empty one.
  auto bytes = Platform::ReadWholeFile(file);
  bytes[bytes.size() / 2] ^= 1;
  Platform::WriteWholeFile(file, bytes.data(), bytes.size());
  EXPECT_FALSE(ResumeStore(file).Find(entry, DigestKind::Md5));
}
}  // namespace
