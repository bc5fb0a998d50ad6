// Lists that name no batch endpoint (a static host, a CDN), and launchers
// that know more than one address: every entry comes by a GET of its own,
// from whichever address answers, and is still checked against the list.
#include <atomic>
#include "EngineFixture.h"

namespace {
class HostingTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    newForm = true;
    rootAttributes = "fetch=\"get\"";
  }

  // The list with each entry's stream under objects/<n>.bz2, as a static
  // publish names them; the streams served there only.
  void PublishStatic(const std::vector<ServedFile>& files) {
    std::vector<ServedFile> listed = files;
    for (size_t i = 0; i < listed.size(); ++i) listed[i].extra += " src=\"objects/o" + std::to_string(i) + ".bz2\"";
    Publish(listed);
    objects.clear();
    for (size_t i = 0; i < files.size(); ++i) objects["/objects/o" + std::to_string(i) + ".bz2"] = Bzip2(files[i].content);
  }

  // The small entries' streams back to back in /bundles/b.bz2, gap bytes
  // of padding after each (a publish leaves none; a later one may, where
  // streams it no longer names lie), the large ones as objects.
  void PublishBundled(const std::vector<ServedFile>& files, size_t gap = 0) {
    std::vector<ServedFile> listed = files;
    std::string bundle;
    objects.clear();
    for (size_t i = 0; i < listed.size(); ++i) {
      const std::string stream = Bzip2(files[i].content);
      if (stream.size() > 65536) {
        listed[i].extra += " src=\"objects/o" + std::to_string(i) + ".bz2\"";
        objects["/objects/o" + std::to_string(i) + ".bz2"] = stream;
        continue;
      }
      listed[i].extra += " src=\"bundles/b.bz2\" offset=\"" + std::to_string(bundle.size()) + "\"";
      offsets.push_back(static_cast<int64_t>(bundle.size()));
      bundle += stream + std::string(gap, 'x');
    }
    Publish(listed);
    objects["/bundles/b.bz2"] = bundle;
  }

  // Each request for the bundle from the from-th request on: its Range.
  std::vector<std::string> BundleRanges(size_t from) {
    std::vector<std::string> out;
    const auto requests = server.Requests();
    const auto ranges = server.Ranges();
    for (size_t i = from; i < requests.size(); ++i)
      if (requests[i] == "GET /bundles/b.bz2") out.push_back(ranges[i]);
    return out;
  }

  TestServer::Handler StaticHost(std::function<TestResponse(const std::string& path, TestResponse sound)> fault = nullptr) {
    return [this, fault](const std::string& method, const std::string& path, const std::string&) {
      TestResponse sound{404, "<html>Not found</html>"};
      if (method != "GET") sound = TestResponse{405, "<html>Method not allowed</html>"};
      else if (path == "/files.xml") sound = TestResponse{200, manifest};
      else if (objects.count(path)) sound = TestResponse{200, objects.at(path)};
      if (path == "/bundles/b.bz2" && sound.status == 200) sound.etag = "\"b\"";  // ranges are served
      return fault ? fault(path, sound) : sound;
    };
  }

  // A run with a full check against the static host, which must show one
  // box: "caption: text" of it.
  std::string RunShowingOneBox() {
    boxes.clear();
    lastExit = -1;
    server.SetHandler(StaticHost());
    RunUpdate(true);
    const auto shown = Boxes();
    EXPECT_EQ(shown.size(), 1u);
    return shown.size() == 1 ? Narrow(shown[0].caption) + ": " + Narrow(shown[0].text) : std::string();
  }

  std::map<std::string, std::string> objects;
  std::vector<int64_t> offsets;  // of the bundled streams
  std::vector<ServedFile> client = {{"data\\a.txt", "alpha"}, {"data\\b.txt", Pattern(30000, 3)},
                                    {"c.txt", "gamma"}, {"big.dat", Pattern(2500000, 4), "normal", "", 9437185}};
};

TEST_F(HostingTest, AStaticHostServesEveryEntryByItsOwnGet) {
  PublishStatic(client);
  server.SetHandler(StaticHost());
  RunUpdate();
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  EXPECT_EQ(ReadClient("data/a.txt"), "alpha");
  EXPECT_TRUE(ReadClient("data/b.txt") == Pattern(30000, 3));
  EXPECT_EQ(ReadClient("c.txt"), "gamma");
  EXPECT_TRUE(ReadClient("big.dat") == Pattern(2500000, 4));
  for (const std::string& r : server.Requests()) EXPECT_EQ(r.rfind("GET ", 0), 0u) << r;
  EXPECT_EQ(view.statusId, 6);
  EXPECT_TRUE(ClientHas("data.dat"));
}

TEST_F(HostingTest, EntriesThatFailAreTriedAgainAloneOrReported) {
  PublishStatic(client);
  // One answer broken off once: only that entry is asked for again.
  auto broken = std::make_shared<std::atomic<int>>(0);
  server.SetHandler(StaticHost([broken](const std::string& path, TestResponse r) {
    if (path == "/objects/o1.bz2" && (*broken)++ == 0) r.dropAfter = static_cast<long long>(r.body.size() / 2);
    return r;
  }));
  RunUpdate();
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  EXPECT_TRUE(ReadClient("data/b.txt") == Pattern(30000, 3));
  const auto requests = server.Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /objects/o1.bz2"), 2);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /objects/o0.bz2"), 1);

  // A stream the host does not have: reported, the run does not succeed.
  WriteClient("c.txt", "old gamma");
  objects.erase("/objects/o2.bz2");
  const std::string said = RunShowingOneBox();
  EXPECT_EQ(said.rfind("Unable to download...: ", 0), 0u) << said;
  EXPECT_NE(said.find("c.txt"), std::string::npos) << said;
  EXPECT_EQ(ReadClient("c.txt"), "old gamma");
  EXPECT_EQ(lastExit, 0);
}

// A small entry's stream waits whole in memory and is decoded on the pool;
// a hostile answer is judged as any stream is, and a file larger than that
// is decoded as it arrives.
TEST_F(HostingTest, SmallStreamsDecodedOnThePoolAreJudgedLikeAnyOther) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& sound)> answer;  // for data\b.txt
    const char* box;  // a part of the box's caption or text
  };
  const std::string larger = Pattern(120000, 9);  // its stream passes what waits in memory
  for (const Case& c : {
           Case{"longer than the list says", [](const std::string&) { return Bzip2(Pattern(200000, 5)); },
                "longer than the file list says"},
           Case{"damaged", [](const std::string& s) {
                  std::string d = s;
                  for (size_t i = s.size() / 3; i < s.size() / 3 + 64; ++i) d[i] = static_cast<char>(d[i] ^ 0x5A);
                  return d;
                }, "damaged"},
           Case{"a text", [](const std::string&) { return std::string("Service paused for maintenance"); },
                "The server answered: Service paused for maintenance"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<ServedFile> files = client;
    files.push_back({"larger.dat", larger});
    PublishStatic(files);
    WriteClient("data/b.txt", "old beta");
    objects["/objects/o1.bz2"] = c.answer(objects["/objects/o1.bz2"]);
    const std::string said = RunShowingOneBox();
    EXPECT_NE(said.find(c.box), std::string::npos) << said;
    EXPECT_EQ(ReadClient("data/b.txt"), "old beta");
    EXPECT_FALSE(ClientHas("data/b.txt.~part"));
    EXPECT_TRUE(ReadClient("larger.dat") == larger);
    EXPECT_EQ(ReadClient("c.txt"), "gamma");
  }
}

TEST_F(HostingTest, AMirrorServesWhenTheFirstAddressCannotAndTheRunSaysSo) {
  struct Case {
    const char* name;
    bool listFromMirror;  // the first address answers nothing at all
    bool batch;           // a list of the PHP form
  };
  for (const Case c : {Case{"the first address refuses connections", true, false},
                       Case{"the first address answers the list, then 503", false, false},
                       Case{"the same behind download.php", false, true}}) {
    SCOPED_TRACE(c.name);
    rootAttributes = c.batch ? "" : "fetch=\"get\"";
    if (c.batch) Publish(client);
    else PublishStatic(client);
    for (const auto& f : client) {
      std::string rel = f.path;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      WriteClient(rel, "old");
    }
    boxes.clear();
    lastExit = -1;
    TestServer mirror;
    mirror.SetHandler(c.batch ? TestServer::Handler([this](const std::string& method, const std::string& path,
                                                           const std::string& body) {
      if (path == "/files.xml") return TestResponse{200, manifest};
      if (method == "POST") return BatchAnswer(body, bz2);
      auto it = bz2.find(path.substr(1));
      return it == bz2.end() ? TestResponse{404, "Not found"} : TestResponse{200, it->second};
    })
                              : StaticHost());
    server.SetHandler([this](const std::string&, const std::string& path, const std::string&) {
      return path == "/files.xml" ? TestResponse{200, manifest} : TestResponse{503, "<html>Busy</html>"};
    });
    const auto before = server.Requests();
    const long listsBefore = std::count(before.begin(), before.end(), "GET /files.xml");
    mirrors = {Utf8ToUnicode(mirror.Base())};
    auto withMirror = MakeRun(true, c.listFromMirror ? "http://127.0.0.1:1/" : std::string());
    withMirror->Start();
    Pump(*withMirror);
    mirrors.clear();
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    EXPECT_EQ(ReadClient("data/a.txt"), "alpha");
    EXPECT_TRUE(ReadClient("big.dat") == Pattern(2500000, 4));
    EXPECT_NE(view.status.find(u"(from the mirror " + Utf8ToUnicode(mirror.Base()) + u")"), UnicodeString::npos)
        << Narrow(view.status);
    const auto mine = server.Requests();
    EXPECT_LE(std::count(mine.begin(), mine.end(), "GET /files.xml") - listsBefore, 1) << "the list asked for again";
  }
}
}  // namespace

// Small entries lie in a bundle: the ones a run lacks come in one request
// (a Range from the first one's stream to the end of the last, over small
// gaps), each written, verified and put in place as any entry is.
TEST_F(HostingTest, EntriesOfABundleComeTogetherByARange) {
  const std::vector<ServedFile> files = {{"a.txt", "alpha"},       {"b.txt", Pattern(3000, 1)},
                                         {"c.txt", "gamma"},       {"d.txt", Pattern(20000, 2)},
                                         {"e.txt", "epsilon"},     {"big.dat", Pattern(300000, 4)}};
  struct Case {
    const char* name;
    std::vector<std::string> current;  // files the client has already
    size_t gap;                        // bytes after each stream in the bundle
    bool ignoreRanges;
    std::vector<std::string> ranges;   // of the requests for the bundle
  };
  for (const Case& c : {
           Case{"a fresh client: one request", {}, 0, false, {"bytes=0-@5"}},
           Case{"a host that ignores ranges sends it all", {}, 0, true, {"bytes=0-@5"}},
           Case{"a small current one between: one request over it", {"c.txt"}, 0, false, {"bytes=0-@5"}},
           Case{"only the last ones", {"a.txt", "b.txt"}, 0, false, {"bytes=@2-@5"}},
           Case{"more than 16 KiB current between: two requests", {"b.txt", "c.txt", "d.txt"}, 0, false,
                {"bytes=0-@1", "bytes=@4-@5"}},
           Case{"gaps between the streams", {"c.txt"}, 10000, false, {"bytes=0-@2", "bytes=@3-@5"}},
       }) {
    SCOPED_TRACE(c.name);
    for (const char* gone : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "big.dat", "data.dat"})
      std::filesystem::remove(std::filesystem::path(Narrow(folder)) / gone);
    offsets.clear();
    PublishBundled(files, c.gap);
    for (const std::string& name : c.current)
      for (const ServedFile& f : files)
        if (f.path == name) WriteClient(name, f.content);
    const int64_t end = static_cast<int64_t>(objects["/bundles/b.bz2"].size());
    offsets.push_back(end);
    server.SetHandler(StaticHost([&](const std::string&, TestResponse r) {
      r.ignoreRanges = c.ignoreRanges;
      return r;
    }));
    const size_t before = server.Requests().size();
    RunUpdate(true);
    for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
    for (const ServedFile& f : files) EXPECT_TRUE(ReadClient(f.path) == f.content) << f.path;
    // "@n": where the n-th bundled stream begins (@5: the bundle's end).
    std::vector<std::string> expected;
    for (std::string range : c.ranges) {
      for (size_t at; (at = range.find('@')) != std::string::npos;) {
        const size_t n = static_cast<size_t>(range[at + 1] - '0');
        int64_t value = offsets[n];
        // A range ends on the last byte of the stream before, not on the gap after it.
        if (at > range.find('-')) value = n == 5 ? end - static_cast<int64_t>(c.gap) - 1 : offsets[n] - static_cast<int64_t>(c.gap) - 1;
        range.replace(at, 2, std::to_string(value));
      }
      expected.push_back(range);
    }
    EXPECT_EQ(BundleRanges(before), expected);
    EXPECT_EQ(view.statusId, 6);
  }
}

// A bundle's answer that breaks off, goes on without end or carries a
// damaged stream: the entries whose streams arrived whole are put in place,
// the rest asked for again from where their streams begin, or reported.
TEST_F(HostingTest, ABundleAnswerIsJudgedEntryByEntry) {
  const std::vector<ServedFile> files = {{"a.txt", Pattern(9000, 1)}, {"b.txt", Pattern(9000, 2)},
                                         {"c.txt", Pattern(9000, 3)}};
  PublishBundled(files);
  const std::string bundle = objects["/bundles/b.bz2"];

  // Broken off in the second stream: the first is in place, the retry asks
  // from the second one's start.
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.SetHandler(StaticHost([&, calls](const std::string& path, TestResponse r) {
    if (path == "/bundles/b.bz2" && (*calls)++ == 0) r.dropAfter = offsets[1] + 100;
    return r;
  }));
  size_t before = server.Requests().size();
  RunUpdate();
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  for (const ServedFile& f : files) EXPECT_TRUE(ReadClient(f.path) == f.content) << f.path;
  EXPECT_EQ(BundleRanges(before), (std::vector<std::string>{
                                      "bytes=0-" + std::to_string(bundle.size() - 1),
                                      "bytes=" + std::to_string(offsets[1]) + "-" + std::to_string(bundle.size() - 1)}));

  // A host that ignores the range and sends without end after the bundle:
  // once the last stream is whole nothing more is read.
  for (const char* gone : {"a.txt", "b.txt", "c.txt", "data.dat"})
    std::filesystem::remove(std::filesystem::path(Narrow(folder)) / gone);
  server.SetHandler(StaticHost([&](const std::string& path, TestResponse r) {
    if (path != "/bundles/b.bz2") return r;
    auto sent = std::make_shared<size_t>(0);
    TestResponse endless;
    endless.source = [bundle, sent](char* buffer, size_t size) {
      for (size_t i = 0; i < size; ++i, ++*sent) buffer[i] = *sent < bundle.size() ? bundle[*sent] : 'x';
      return size;
    };
    return endless;
  }));
  RunUpdate();
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  for (const ServedFile& f : files) EXPECT_TRUE(ReadClient(f.path) == f.content) << f.path;
  EXPECT_EQ(view.statusId, 6);

  // A damaged stream: that file keeps its old bytes and the box says why;
  // the others of the bundle are in place.
  for (const char* gone : {"a.txt", "c.txt", "data.dat"})
    std::filesystem::remove(std::filesystem::path(Narrow(folder)) / gone);
  WriteClient("b.txt", "old beta");
  for (int64_t i = offsets[1] + 200; i < offsets[1] + 260; ++i) objects["/bundles/b.bz2"][i] ^= 0x5A;
  const std::string said = RunShowingOneBox();
  EXPECT_NE(said.find("damaged"), std::string::npos) << said;
  EXPECT_NE(said.find("b.txt"), std::string::npos) << said;
  EXPECT_EQ(ReadClient("b.txt"), "old beta");
  EXPECT_FALSE(ClientHas("b.txt.~part"));
  EXPECT_TRUE(ReadClient("a.txt") == files[0].content);
  EXPECT_TRUE(ReadClient("c.txt") == files[2].content);
}
