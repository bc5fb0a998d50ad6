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

  TestServer::Handler StaticHost(std::function<TestResponse(const std::string& path, TestResponse sound)> fault = nullptr) {
    return [this, fault](const std::string& method, const std::string& path, const std::string&) {
      TestResponse sound{404, "<html>Not found</html>"};
      if (method != "GET") sound = TestResponse{405, "<html>Method not allowed</html>"};
      else if (path == "/files.xml") sound = TestResponse{200, manifest};
      else if (objects.count(path)) sound = TestResponse{200, objects.at(path)};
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
