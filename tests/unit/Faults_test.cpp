// A server that misbehaves once, over a client that has updated before.
// Whatever the fault: the failure is reported, the run ends by itself,
// every client file holds its old bytes or its complete new ones, no
// temporary is left behind, and the state file is not raised. The next run
// against a sound server then brings everything up to date.
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif
#include "EngineFixture.h"

namespace {
struct Version {
  std::string path;  // as the client folder names it, with slashes
  std::string before;  // empty: absent before the run
  std::string after;
};

const char* const kNew = "4000000000000000";  // 2.0; the client last updated at 1.0

class FaultTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    files = {{"data/small1.txt", "old small one", Pattern(20000, 1)},
             {"data/small2.txt", "old small two", Pattern(30000, 2)},
             {"options.cfg", "", "defaults"},
             {"pack/big.dat", "old big", Pattern(300000, 3)}};
    Publish({{"data\\small1.txt", files[0].after, "normal", "", -1, kNew},
             {"data\\small2.txt", files[1].after, "normal", "", -1, kNew},
             {"options.cfg", files[2].after, "normal", "once=\"once\"", -1, kNew},
             {"pack\\big.dat", files[3].after, "normal", "", 9437185, kNew}});
    for (const Version& v : files)
      if (!v.before.empty()) WriteClient(v.path, v.before);
    lastUpdate = 1.0;
    WriteStateFile(u"data.dat", 1.0);
    sound = [this](const std::string& method, const std::string& path, const std::string& body) {
      if (method == "GET" && path == "/files.xml") return TestResponse{200, manifest};
      if (method == "POST") return BatchAnswer(body, bz2);
      std::string name = path.substr(1);
      std::replace(name.begin(), name.end(), '/', '\\');
      auto it = bz2.find(name);
      return it == bz2.end() ? TestResponse{404, "Not found"} : TestResponse{200, it->second};
    };
  }

  // Every file old or new, never anything else; no temporary anywhere.
  void ExpectOldOrNew(const std::string& fault) {
    for (const Version& v : files) {
      if (!ClientHas(v.path)) {
        EXPECT_TRUE(v.before.empty()) << fault << ": " << v.path << " vanished";
        continue;
      }
      const std::string now = ReadClient(v.path);
      EXPECT_TRUE(now == v.before || now == v.after)
          << fault << ": " << v.path << " holds " << now.size() << " bytes that are neither old nor new";
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(folder)))
      EXPECT_EQ(e.path().string().find(".~part"), std::string::npos) << fault << ": left " << e.path();
  }

  double StoredMark() {
    const std::string dat = ReadClient("data.dat");
    double d = 0;
    if (dat.size() == 8) std::memcpy(&d, dat.data(), 8);
    return d;
  }

  std::vector<Version> files;
  TestServer::Handler sound;
};

struct Fault {
  const char* name;
  // The answer to the request that misbehaves, made from the sound one.
  std::function<TestResponse(const std::string& method, const std::string& path, TestResponse sound)> answer;
  const char* failing;  // the request that fails
  size_t attempts;      // how often it is made: 1, or 1 + the retries
  const char16_t* caption;
};

TEST_F(FaultTest, EveryFileStaysOldOrBecomesNewAndTheNextRunMendsIt) {
  const Fault faults[] = {
      {"batch answer turns to garbage after 100 bytes",
       [](const std::string& m, const std::string&, TestResponse r) {
         if (m == "POST") r.body = r.body.substr(0, 100) + Pattern(5000, 9);
         return r;
       },
       "POST /download.php", 1, u"BZ_Error: -4"},
      {"single-file answer cut half way, connection closed",
       [](const std::string&, const std::string& p, TestResponse r) {
         if (p == "/pack/big.dat.bz2") r.dropAfter = static_cast<long long>(r.body.size() / 2);
         return r;
       },
       "GET /pack/big.dat.bz2", 4, u"Unable to download..."},
      {"single-file answer is a 500 page",
       [](const std::string&, const std::string& p, TestResponse r) {
         return p == "/pack/big.dat.bz2" ? TestResponse{500, "<html><body>Internal Server Error</body></html>"} : r;
       },
       "GET /pack/big.dat.bz2", 4, u"Unable to download..."},
      {"server goes silent half way",
       [](const std::string&, const std::string& p, TestResponse r) {
         if (p == "/pack/big.dat.bz2") r.stallAfter = static_cast<long long>(r.body.size() / 2);
         return r;
       },
       "GET /pack/big.dat.bz2", 4, u"Unable to download..."},
      {"files.xml is a well-formed XHTML error page",
       [](const std::string&, const std::string& p, TestResponse r) {
         return p == "/files.xml" ? TestResponse{200,
                                                 "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                                                 "<head><title>Error</title></head><body><p>Bad gateway</p></body></html>"}
                                  : r;
       },
       "GET /files.xml", 1, u"Error in XML file!"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    boxes.clear();
    lastExit = -1;
    const size_t before = server.Requests().size();
    server.SetHandler([this, &f](const std::string& m, const std::string& p, const std::string& b) {
      return f.answer(m, p, sound(m, p, b));
    });
    RunUpdate();
    auto shown = Boxes();
    ASSERT_FALSE(shown.empty()) << "the failure was not reported";
    EXPECT_EQ(shown.back().caption, f.caption);
    for (const RecordedBox& b : shown)
      for (char16_t c : b.text) EXPECT_TRUE(c >= 32 || c == u'\n') << "raw bytes in a box: " << Narrow(b.text);
    ExpectOldOrNew(f.name);
    EXPECT_EQ(lastUpdate, 1.0);
    EXPECT_EQ(StoredMark(), 1.0);
    EXPECT_TRUE(view.buttonsEnabled || lastExit == 0) << "the run neither ended nor ended the process";
    const auto requests = server.Requests();
    EXPECT_EQ(static_cast<size_t>(std::count(requests.begin() + static_cast<long>(before), requests.end(),
                                             std::string(f.failing))),
              f.attempts);

    // A sound server: everything new, the mark raised, nothing left over.
    server.SetHandler(sound);
    boxes.clear();
    RunUpdate();
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    for (const Version& v : files) EXPECT_EQ(ReadClient(v.path), v.after) << v.path;
    ExpectOldOrNew(f.name);
    EXPECT_EQ(StoredMark(), 2.0);
    // Back to the client as it was before the run.
    for (const Version& v : files) {
      if (v.before.empty()) std::filesystem::remove(std::filesystem::path(folder) / v.path);
      else WriteClient(v.path, v.before);
    }
    lastUpdate = 1.0;
    WriteStateFile(u"data.dat", 1.0);
  }
}

TEST_F(FaultTest, ALockedTargetKeepsItsBytesAndSaysSo) {
  const intptr_t lock = LockAgainstReplacement(folder + u"pack\\big.dat");
  if (lock == -1) GTEST_SKIP() << "no file locks here";
  server.SetHandler(sound);
  RunUpdate();
  ReleaseLock(lock);
  auto shown = Boxes();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].text.substr(0, 12), u"FILE IN USE!");
  ExpectOldOrNew("locked");
  EXPECT_EQ(ReadClient("pack/big.dat"), "old big");
  EXPECT_EQ(StoredMark(), 1.0);
}

#ifndef _WIN32
TEST_F(FaultTest, AFullDiskKeepsTheOldBytes) {
  // A limit on the size of any file this process writes: the large file's
  // writes fail part way, as on a full disk.
  server.SetHandler(sound);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &small);
  RunUpdate();
  setrlimit(RLIMIT_FSIZE, &old);
  auto shown = Boxes();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].text, u"Could not write pack\\big.dat: the disk may be full.");
  ExpectOldOrNew("full disk");
  EXPECT_EQ(ReadClient("pack/big.dat"), "old big");
  EXPECT_EQ(StoredMark(), 1.0);
}
#endif

// Hostile answers: sizes and streams the list does not allow, dates that
// are none, lists too large to read. Whatever comes, the run reports it
// and ends, every file is old or new, and the memory it takes stays
// bounded (measured where the build can tell).
struct Hostile {
  const char* name;
  bool newForm;  // the list carries length (and sha256)
  std::function<TestResponse(const std::string& method, const std::string& path, TestResponse sound)> answer;
  const char16_t* caption;
  bool boundedMemory = true;
};

constexpr long long kMemoryCap = 64ll << 20;

TEST_F(FaultTest, HostileAnswersAreRefusedOrBoundedNeverTrustedForTheirSize) {
  // A few KiB that decode to 256 MiB, and a long stream of bytes that do
  // not compress: both far past what the list says of the entry.
  const std::string bomb = Bzip2(std::string(256u << 20, 'z'));
  const auto longShared = std::make_shared<const std::string>(Bzip2(Pattern(40u << 20, 11)));
  // The batch answer with one entry's stream replaced, sent from its pieces
  // without a copy: the server's memory is not the launcher's.
  auto replaceStream = [this, longShared](const std::string& body, const std::string& entry) {
    const std::string& own = bz2.at(entry);
    const size_t at = body.find(own);
    auto parts = std::make_shared<std::vector<std::shared_ptr<const std::string>>>();
    parts->push_back(std::make_shared<const std::string>(body.substr(0, at)));
    parts->push_back(longShared);
    parts->push_back(std::make_shared<const std::string>(body.substr(at + own.size())));
    TestResponse r{200, ""};
    r.sourceLength = 0;
    for (const auto& part : *parts) r.sourceLength += static_cast<long long>(part->size());
    auto index = std::make_shared<size_t>(0), offset = std::make_shared<size_t>(0);
    r.source = [parts, index, offset](char* buf, size_t size) -> size_t {
      while (*index < parts->size() && *offset == (*parts)[*index]->size()) ++*index, *offset = 0;
      if (*index == parts->size()) return 0;
      const std::string& part = *(*parts)[*index];
      const size_t n = std::min(size, part.size() - *offset);
      std::memcpy(buf, part.data() + *offset, n);
      *offset += n;
      return n;
    };
    return r;
  };
  auto hugeList = [](bool withLength) {
    TestResponse r{200, ""};
    const std::string line = "<normal path=\"x\" hash=\"00112233445566778899aabbccddeeff\" size=\"1\"/>\r\n";
    auto sent = std::make_shared<long long>(0);
    const long long total = 100ll << 20;
    r.source = [line, sent, total](char* buf, size_t size) -> size_t {
      size_t n = 0;
      if (*sent == 0) std::memcpy(buf, "<files>\r\n", 9), n = 9;
      while (*sent + static_cast<long long>(n + line.size()) <= total && n + line.size() <= size)
        std::memcpy(buf + n, line.data(), line.size()), n += line.size();
      *sent += static_cast<long long>(n);
      return n;
    };
    r.sourceLength = withLength ? total - total % static_cast<long long>(line.size()) + 9 : -1;
    return r;
  };
  const std::vector<Hostile> table = {
      {"a batched entry answered with a bomb", true,
       [&](const std::string& m, const std::string&, TestResponse r) {
         if (m == "POST") r.body.replace(r.body.find(bz2.at("data\\small1.txt.bz2")), bz2.at("data\\small1.txt.bz2").size(), bomb);
         return r;
       },
       u"Unable to download..."},
      {"the large entry answered with a bomb", true,
       [&](const std::string&, const std::string& p, TestResponse r) {
         if (p == "/pack/big.dat.bz2") r.body = bomb;
         return r;
       },
       u"Unable to download..."},
      {"a batched entry answered with a stream far longer than its size", true,
       [&](const std::string& m, const std::string&, TestResponse r) {
         return m == "POST" ? replaceStream(r.body, "data\\small1.txt.bz2") : r;
       },
       u"Unable to download..."},
      {"the same from a list of an older publisher: decoded as it arrives, not kept", false,
       [&](const std::string& m, const std::string&, TestResponse r) {
         return m == "POST" ? replaceStream(r.body, "data\\small1.txt.bz2") : r;
       },
       u"data\\small1.txt"},
      {"a files.xml of 100 MB that says so", true,
       [&](const std::string&, const std::string& p, TestResponse r) { return p == "/files.xml" ? hugeList(true) : r; },
       u"Unable to download..."},
      // Read up to the cap before it is refused: its memory is the cap's.
      {"a files.xml of 100 MB that does not say so", true,
       [&](const std::string&, const std::string& p, TestResponse r) { return p == "/files.xml" ? hugeList(false) : r; },
       u"Unable to download...", false},
      {"a timestamp of +inf", true,
       [&](const std::string&, const std::string& p, TestResponse r) {
         if (p == "/files.xml") r.body.replace(r.body.find(kNew), 16, "7FF0000000000000");
         return r;
       },
       u"Error in XML file!"},
  };
  for (const Hostile& h : table) {
    SCOPED_TRACE(h.name);
    newForm = h.newForm;
    Publish({{"data\\small1.txt", files[0].after, "normal", "", -1, kNew},
             {"data\\small2.txt", files[1].after, "normal", "", -1, kNew},
             {"options.cfg", files[2].after, "normal", "once=\"once\"", -1, kNew},
             {"pack\\big.dat", files[3].after, "normal", "", 9437185, kNew}});
    boxes.clear();
    lastExit = -1;
    server.SetHandler([this, &h](const std::string& m, const std::string& p, const std::string& b) {
      return h.answer(m, p, sound(m, p, b));
    });
    HeapPeak heap;
    RunUpdate();
    const long long peak = heap.Stop();
    if (peak >= 0 && h.boundedMemory) {
      EXPECT_LT(peak, kMemoryCap) << "peak live heap " << (peak >> 20) << " MiB";
    }
    std::printf("[ %s: peak live heap %lld MiB ]\n", h.name, peak < 0 ? -1 : peak >> 20);
    const auto shown = Boxes();
    ASSERT_FALSE(shown.empty()) << "not reported";
    EXPECT_EQ(shown.size(), 1u) << Narrow(shown.back().text);
    const bool named = shown[0].caption == h.caption || shown[0].text.find(h.caption) != UnicodeString::npos;
    EXPECT_TRUE(named) << Narrow(shown[0].caption) << ": " << Narrow(shown[0].text);
    ExpectOldOrNew(h.name);
    EXPECT_EQ(StoredMark(), 1.0);
    EXPECT_EQ(lastUpdate, 1.0);
    for (const Version& v : files) {
      if (v.before.empty()) std::filesystem::remove(std::filesystem::path(folder) / v.path);
      else WriteClient(v.path, v.before);
    }
  }
}
}  // namespace
