/*
 * Test harness for tests that drive whole update runs. SetUp makes a temporary client folder both
 * the working directory and the reported executable location, writes launcher.exe there, and loads
 * the default strings into the recording view. It also installs a server handler that answers
 * files.xml, the batch endpoint and single .bz2 paths from the manifest and bz2 members that
 * Publish fills. MakeRun passes the fixture's limits, transport, keys and view to a downloader
 * thread, and RunUpdate starts that thread and pumps its synchronized calls until it finishes.
 */
#include "EngineFixture.h"
#include <chrono>
#include <fstream>
#include <sstream>

void EngineTest::SetUp() {
  LauncherTest::SetUp();
  folder = TempFolder();
  oldCwd = std::filesystem::current_path();
  // Relative paths the engine writes, such as data.dat, land in the client folder only while it is
  // the working directory; TearDown restores oldCwd.
  std::filesystem::current_path(std::filesystem::path(folder));
  Platform::SetTestExePath(folder + u"launcher.exe");
  WriteClient("launcher.exe", "the running launcher");
  InstallDefaultStrings();
  for (int id = 0; id < 22; ++id) view.texts.push_back(Platform::LoadStr(id));
  app = std::make_unique<TApplication>();
  Application = app.get();
  view.statusId = 1;
  // Records each platform action as "action argument", so a test can check, for example, how
  // update.bat was started.
  Platform::SetActionHook([this](const char* action, const UnicodeString& arg) {
    actions.push_back(std::string(action) + " " + Narrow(arg));
  });
  server.SetHandler([this](const std::string& method, const std::string& path, const std::string& body) {
    // manifest and bz2 are read when each request arrives, so calling Publish after SetUp, or
    // editing bz2 in a test, changes the answers.
    if (method == "GET" && path == "/files.xml") return TestResponse{200, manifest};
    if (method == "POST" && path == "/download.php") return BatchAnswer(body, bz2);
    std::string name = path.substr(1);
    // Only %20 escapes are undone: "/data/Font%20Data.dat.bz2" becomes "data\Font Data.dat.bz2",
    // the key Publish stored.
    for (size_t at = name.find("%20"); at != std::string::npos; at = name.find("%20")) name.replace(at, 3, " ");
    for (auto& c : name)
      if (c == '/') c = '\\';
    auto it = bz2.find(name);
    // An unknown path gets a 404 with an HTML body.
    return it == bz2.end() ? TestResponse{404, "<html>Not found</html>"} : TestResponse{200, it->second};
  });
}

void EngineTest::TearDown() {
  // The hook captures this, so it is removed before anything else is torn down.
  Platform::SetActionHook(nullptr);
  app.reset();
  std::filesystem::current_path(oldCwd);
  LauncherTest::TearDown();
}

std::string EngineTest::ManifestXml(const std::vector<ServedFile>& files, const std::string& selfElement) const {
  // Starts with a UTF-8 byte order mark and uses CRLF line ends; rootAttributes goes into the
  // files element only when it is set.
  std::string xml = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<files" +
                    (rootAttributes.empty() ? "" : " " + rootAttributes) + ">\r\n" + selfElement;
  for (const ServedFile& f : files) {
    const std::string packed = Bzip2(f.content);
    // An empty hash uses the content's MD5 and a negative size uses the real compressed length, so
    // a test overrides only the value it wants wrong. newForm adds the uncompressed length and the
    // SHA-256.
    xml += "  <" + f.element + " path=\"" + f.path + "\" hash=\"" + (f.hash.empty() ? Md5Hex(f.content) : f.hash) +
           "\" size=\"" + std::to_string(f.size < 0 ? static_cast<long long>(packed.size()) : f.size) + "\"" +
           (f.timestamp.empty() ? "" : " timestamp=\"" + f.timestamp + "\"") + (f.extra.empty() ? "" : " " + f.extra) +
           (newForm ? " length=\"" + std::to_string(f.content.size()) + "\" sha256=\"" + Sha256Hex(f.content) + "\"" : "") +
           " />\r\n";
  }
  return xml + "</files>\r\n";
}

void EngineTest::Publish(const std::vector<ServedFile>& files, const std::string& selfElement) {
  manifest = ManifestXml(files, selfElement);
  for (const ServedFile& f : files) bz2[f.path + ".bz2"] = Bzip2(f.content);
}

std::unique_ptr<TDownloaderThread> EngineTest::MakeRun(bool fullCheck, const std::string& address) {
  DownloadSettings s;
  // An empty address means the test server's base URL.
  s.address = Utf8ToUnicode(address.empty() ? server.Base() : address);
  s.startPath = u"game.exe";
  s.fullCheck = fullCheck;
  s.view = &view;
  s.limits = limits;
  s.transport = transport;
  s.decodeThreads = decodeThreads;
  s.publicKeys = publicKeys;
  s.mirrors = mirrors;
  // lastUpdate is passed by address, so the run can update the fixture's value, which the tests
  // read afterwards.
  return std::make_unique<TDownloaderThread>(s, &lastUpdate);
}

void EngineTest::Pump(TThread& t) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!t.Finished() && std::chrono::steady_clock::now() < deadline) TThread::CheckSynchronize(5);
  ASSERT_TRUE(t.Finished()) << "the run did not end";
  TThread::CheckSynchronize();
}

void EngineTest::RunUpdate(bool fullCheck, const std::string& address) {
  auto run = MakeRun(fullCheck, address);
  run->Start();
  Pump(*run);
}

std::string EngineTest::ReadClient(const std::string& relative) const {
  // Binary mode keeps CRLF bytes as they are; a missing file reads as an empty string.
  std::ifstream in(std::filesystem::path(folder) / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void EngineTest::WriteClient(const std::string& relative, const std::string& content) const {
  const auto path = std::filesystem::path(folder) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool EngineTest::ClientHas(const std::string& relative) const {
  return std::filesystem::exists(std::filesystem::path(folder) / relative);
}
