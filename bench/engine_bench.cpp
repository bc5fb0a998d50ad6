// Drives the update engine from the command line for the benchmarks in
// bench/run: whole update runs, the check phase alone, and a baseline that
// fetches every file with a request of its own.
#include <bzlib.h>
#include <curl/curl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "Platform/Platform.h"
#include "Units/Engine/DownloaderThread.h"
#include "Units/Engine/Manifest.h"
#include "Units/Engine/RecordingView.h"
#include "Vcl/Forms.h"

namespace fs = std::filesystem;

namespace {
struct Ui {
  RecordingView view;
  DownloadSettings settings;
  Ui(const std::string& address) {
    for (int i = 0; i < 22; ++i) view.texts.push_back(u"text " + IntToStr(i));
    settings.view = &view;
    settings.address = Utf8ToUnicode(address);
    settings.startPath = u"game.exe";
  }
};

void Pump(TThread& t) {
  while (!t.Finished()) TThread::CheckSynchronize(2);
  TThread::CheckSynchronize();
}

int Fail(const char* what) {
  std::fprintf(stderr, "engine_bench: %s\n", what);
  return 1;
}

// A whole run into DIR from the server at URL, as the launcher does it.
int Update(const std::string& url, const fs::path& dir, bool full) {
  fs::create_directories(dir);
  fs::current_path(dir);
  Platform::SetTestExePath(Utf8ToUnicode((dir / "launcher.exe").string()));
  int boxes = 0;
  Platform::SetMessageBoxHook([&](const UnicodeString& text, const UnicodeString& caption, unsigned) {
    std::fprintf(stderr, "box: %s: %s\n", UnicodeToUtf8(caption).c_str(), UnicodeToUtf8(text).c_str());
    ++boxes;
    return Platform::idOK;
  });
  Ui ui(url);
  ui.settings.fullCheck = full;
  double lastUpdate = 0;
  TDownloaderThread run(ui.settings, &lastUpdate);
  run.Start();
  Pump(run);
  return boxes == 0 ? 0 : Fail("the run reported a failure");
}

// The check phase alone over every file below DIR, with their digests as a
// manifest would give them (so nothing is left to fetch).
int Check(const fs::path& dir, int mode, const fs::path& digests) {
  fs::current_path(dir);
  std::vector<File> list;
  std::ifstream in(digests);
  std::string hash, path;
  while (in >> hash && std::getline(in >> std::ws, path))
    list.emplace_back(false, false, Utf8ToUnicode(path), hash, 1, 1.0);
  Ui ui("http://127.0.0.1:1/");
  double lastUpdate = 2.0;
  TDownloaderThread run(ui.settings, &lastUpdate);
  const auto start = std::chrono::steady_clock::now();
  struct Phase : TThread {
    TDownloaderThread& r;
    std::vector<File>& l;
    int m;
    Phase(TDownloaderThread& r_, std::vector<File>& l_, int m_) : TThread(true), r(r_), l(l_), m(m_) {}
    ~Phase() override { WaitFor(); }
    void Execute() override { r.CheckPhase(l, m, 2.0); }
  } phase(run, list, mode);
  phase.Start();
  Pump(phase);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("checked %zu entries in %.3f s, %zu left to fetch\n", list.empty() ? 0 : list.size(), seconds,
              list.empty() ? 0 : list.size() - 1);
  return list.empty() ? 0 : Fail("some files did not match");
}

size_t Sink(char* data, size_t size, size_t count, void* p) {
  auto* strm = static_cast<bz_stream*>(p);
  static char out[65536];
  strm->next_in = data;
  strm->avail_in = static_cast<unsigned>(size * count);
  while (strm->avail_in > 0) {
    strm->next_out = out;
    strm->avail_out = sizeof out;
    const int r = BZ2_bzDecompress(strm);
    if (r != BZ_OK && r != BZ_STREAM_END) return 0;
    if (r == BZ_STREAM_END) break;
  }
  return size * count;
}

// Baseline: one request (and one connection) per file, decoded the same way.
int FetchEach(const std::string& url, const fs::path& list) {
  std::ifstream in(list);
  std::string name;
  int n = 0;
  while (std::getline(in, name)) {
    CURL* h = curl_easy_init();
    bz_stream strm{};
    BZ2_bzDecompressInit(&strm, 0, 0);
    const std::string address = url + name;
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &strm);
    if (curl_easy_perform(h) != CURLE_OK) return Fail("a request failed");
    BZ2_bzDecompressEnd(&strm);
    curl_easy_cleanup(h);
    ++n;
  }
  std::printf("fetched %d files one by one\n", n);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  TApplication app;
  Application = &app;
  if (cmd == "update" && argc >= 4) return Update(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "full");
  if (cmd == "check" && argc == 5) return Check(argv[2], std::stoi(argv[3]), argv[4]);
  if (cmd == "fetch-each" && argc == 4) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return FetchEach(argv[2], argv[3]);
  }
  std::fprintf(stderr,
               "usage: engine_bench update URL DIR [full]\n"
               "       engine_bench check DIR MODE DIGESTS   (lines: md5 path)\n"
               "       engine_bench fetch-each URL NAMES     (lines: server-relative .bz2 names)\n");
  return 2;
}
