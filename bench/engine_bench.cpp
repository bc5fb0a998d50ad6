// Drives the update engine from the command line for the benchmarks in
// bench/run: whole update runs, the check phase alone, a baseline that
// fetches every file with a request of its own, and a client that makes a
// run's requests without decoding (what a server sees on patch day).
#include <bzlib.h>
#include <curl/curl.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "Platform/Platform.h"
#include "Units/Engine/Codecs.h"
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

// A whole run into DIR from the server at URL (then the mirrors, in order),
// as the launcher does it.
int Update(const std::string& url, const fs::path& dir, bool full, const std::vector<std::string>& mirrors) {
  fs::create_directories(dir);
  fs::current_path(dir);
  Platform::SetTestExePath(Utf8ToUnicode((dir / "launcher.exe").string()));
  int boxes = 0;
  Platform::SetMessageBoxHook([&](const UnicodeString& text, const UnicodeString& caption, unsigned) {
    std::fprintf(stderr, "box: %s: %s\n", UnicodeToUtf8(caption).c_str(), UnicodeToUtf8(text).c_str());
    ++boxes;
    return Platform::idOK;
  });
  // A failed download phase ends the process with 0, as the launcher's
  // Close button does: taken here, so that the run counts as failed.
  std::atomic<bool> exited{false};
  Platform::SetExitHook([&](int code) {
    std::fprintf(stderr, "exit: %d\n", code);
    exited = true;
    throw Platform::ExitRequest{code};
  });
  Ui ui(url);
  ui.settings.fullCheck = full;
  for (const std::string& m : mirrors) ui.settings.mirrors.push_back(Utf8ToUnicode(m));
  double lastUpdate = 0;
  TDownloaderThread run(ui.settings, &lastUpdate);
  run.Start();
  Pump(run);
  return boxes == 0 && !exited ? 0 : Fail("the run reported a failure");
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

// Counts an answer's bytes; keeps them only when asked (the list).
struct CountingSink : TransferSink {
  bool keep = false;
  std::string body;
  int64_t bytes = 0;
  bool OnData(const char* data, size_t length) override {
    bytes += static_cast<int64_t>(length);
    if (keep) body.append(data, length);
    return true;
  }
};

struct FetchTally {
  int64_t bytes = 0;
  int requests = 0, retries = 0;
};

// Requests as a run makes them, at once where the list allows: each must
// answer 200 with the bytes the list names (-1: any); transient failures
// are asked again after the engine's pauses, as often as it would.
bool FetchAll(Transport& t, std::vector<TransferRequest> requests, std::vector<int64_t> expected, FetchTally& tally,
              CountingSink* only = nullptr) {
  const TransferLimits limits;
  for (int attempt = 0;; ++attempt) {
    if (only) {
      only->body.clear();
      only->bytes = 0;
    }
    std::vector<CountingSink> sinks(requests.size());
    std::vector<TransferSink*> pointers;
    for (CountingSink& s : sinks) pointers.push_back(only ? only : &s);
    const std::vector<TransferResult> results =
        requests.size() == 1 ? std::vector<TransferResult>{t.Perform(requests[0], *pointers[0])}
                             : t.PerformAll(requests, pointers, EntryReceiver::kHeldInFlight);
    std::vector<TransferRequest> again;
    std::vector<int64_t> againExpected;
    for (size_t i = 0; i < requests.size(); ++i) {
      const CountingSink& s = *static_cast<CountingSink*>(pointers[i]);
      const TransferResult& r = results[i];
      ++tally.requests;
      tally.bytes += s.bytes;
      if (r.kind == TransferResult::Ok && (r.httpStatus == 200 || r.httpStatus == 206) &&
          (expected[i] < 0 || s.bytes == expected[i]))
        continue;
      if (!r.Transient() || attempt >= limits.retries) {
        std::fprintf(stderr, "engine_bench: %s: %s (status %ld, %lld bytes)\n", requests[i].url.c_str(),
                     r.error.c_str(), r.httpStatus, static_cast<long long>(s.bytes));
        return false;
      }
      again.push_back(requests[i]);
      againExpected.push_back(expected[i]);
    }
    if (again.empty()) return true;
    ++tally.retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.firstPauseMs << attempt));
    requests = std::move(again);
    expected = std::move(againExpected);
  }
}

// An entry's address on a server with download.php: its path and ".bz2",
// each part escaped.
std::string PathUrl(const std::string& base, const File& entry) {
  std::string url = base, part;
  for (char c : ToUtf8(entry.path) + ".bz2") {
    if (c != '\\') {
      part += c;
      continue;
    }
    url += EscapeUrl(part) + "/";
    part.clear();
  }
  return url + EscapeUrl(part);
}

// The requests of a first run into an empty folder (the list, each large
// entry alone, the rest in the engine's batches or each by a GET of its
// own), through the engine's transport, the answers counted and dropped:
// a client that costs the server what a player's launcher does and its own
// machine next to nothing.
int FetchOnly(const std::string& url) {
  Platform::SetMessageBoxHook([](const UnicodeString& text, const UnicodeString& caption, unsigned) {
    std::fprintf(stderr, "box: %s: %s\n", UnicodeToUtf8(caption).c_str(), UnicodeToUtf8(text).c_str());
    return Platform::idOK;
  });
  const std::unique_ptr<Transport> t = MakeCurlTransport(TransferLimits{}, nullptr);
  FetchTally tally;
  CountingSink list;
  list.keep = true;
  if (!FetchAll(*t, {TransferRequest{url + "files.xml"}}, {-1}, tally, &list)) return Fail("no file list");
  TMemoryStream body;
  body.Write(list.body.data(), static_cast<int64_t>(list.body.size()));
  body.SetPosition(0);
  FileSet files = MakeFileSet();
  File self;
  ListHeader header;
  if (!LoadManifest(body, files, self, ManifestOptions(url + "files.xml"), &header)) return Fail("list refused");
  std::vector<TransferRequest> each;
  std::vector<int64_t> sizes;
  std::string names;
  int64_t sum = 0;
  auto sendBatch = [&] {
    if (names.empty()) return true;
    names.pop_back();
    const std::string form = "files=" + EscapeUrl(CompressBuffer(names, 9, 0, 0));
    const bool ok = FetchAll(*t, {TransferRequest{url + "download.php", &form}}, {sum}, tally);
    names.clear();
    sum = 0;
    return ok;
  };
  std::vector<File> gets;
  for (const File& f : files) {
    if (f.size == 0) continue;
    if (header.getOnly) {
      gets.push_back(f);
    } else if (f.size > SingleFileThreshold) {
      if (!FetchAll(*t, {TransferRequest{PathUrl(url, f)}}, {f.size}, tally)) return Fail("a large entry failed");
    } else {
      names += ToUtf8(f.path) + ".bz2*";
      sum += f.size;
      if (sum > BatchSizeLimit && !sendBatch()) return Fail("a batch failed");
    }
  }
  std::vector<size_t> places(gets.size());
  for (size_t i = 0; i < gets.size(); ++i) places[i] = i;
  for (const EachFetch& fetch : PlanEachFetches(gets, places)) {
    each.push_back(fetch.Request(url + fetch.src));
    sizes.push_back(fetch.from >= 0 ? fetch.to - fetch.from + 1 : gets[fetch.members.front()].size);
  }
  if (!sendBatch() || (!each.empty() && !FetchAll(*t, each, sizes, tally))) return Fail("a request failed");
  std::printf("fetched %lld bytes in %d requests, %d rounds retried\n", static_cast<long long>(tally.bytes),
              tally.requests, tally.retries);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  TApplication app;
  Application = &app;
  if (cmd == "update" && argc >= 4) {
    bool full = false;
    std::vector<std::string> mirrors;
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "full") full = true;
      else if (arg == "--mirror" && i + 1 < argc) mirrors.push_back(argv[++i]);
      else return Fail("unknown option of update");
    }
    return Update(argv[2], argv[3], full, mirrors);
  }
  if (cmd == "fetch-only" && argc == 3) return FetchOnly(argv[2]);
  if (cmd == "check" && argc == 5) return Check(argv[2], std::stoi(argv[3]), argv[4]);
  if (cmd == "fetch-each" && argc == 4) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return FetchEach(argv[2], argv[3]);
  }
  std::fprintf(stderr,
               "usage: engine_bench update URL DIR [full] [--mirror URL]...\n"
               "       engine_bench fetch-only URL            (a first run's requests, nothing decoded)\n"
               "       engine_bench check DIR MODE DIGESTS   (lines: md5 path)\n"
               "       engine_bench fetch-each URL NAMES     (lines: server-relative .bz2 names)\n");
  return 2;
}
