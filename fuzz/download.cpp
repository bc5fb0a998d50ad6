// A whole update run whose server answers are the fuzzer's bytes: a fake
// transport hands them to the real download sink in arbitrary chunks, so
// the check phase, the batch splitter, the entry writers, the retries and
// the failure reports all see them. Beyond "no crash": nothing is written
// outside the client folder, no temporary is left behind, and every client
// file holds its old bytes or exactly its new ones -- a file counts as
// received only when its digest matched.
//
// Input: byte 0 picks the chunk sizes, bytes 1-2 how much of the rest is
// the large file's answer; the remainder is the batch's answer.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "FuzzSupport.h"
#include "Units/Engine/Codecs.h"
#include "Units/Engine/DownloaderThread.h"
#include "Units/Skin/ALProgressBar.h"
#include "Units/Skin/ImgBtn.h"
#include "Vcl/Forms.h"

namespace fs = std::filesystem;

namespace {
struct Entry {
  const char* path;  // as the manifest names it
  std::string before;  // empty: absent
  std::string after;
  bool large;
};

std::string Text(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = {{"a.txt", "old a", "alpha", false},
                                             {"c.bin", "old c", "", false},
                                             {"sub\\b.dat", "", Text(1500, 3), false},
                                             {"big.pak", "old big", Text(4000, 5), true}};
  return entries;
}

std::string Hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

std::string Manifest() {
  std::string xml = "<files>\n";
  for (const Entry& e : Entries()) {
    Md5 md5;
    md5.Update(e.after.data(), e.after.size());
    xml += std::string("<normal path=\"") + e.path + "\" hash=\"" + Hex(md5.Final()) + "\" size=\"" +
           (e.large ? "9437185" : "100") + "\" timestamp=\"4000000000000000\"/>\n";
  }
  return xml + "</files>\n";
}

// Serves files.xml, and the fuzzer's bytes for the rest, in chunks whose
// sizes follow a small generator seeded by the input.
class FakeTransport : public Transport {
public:
  FakeTransport(std::string large, std::string batch, uint8_t seed)
      : large_(std::move(large)), batch_(std::move(batch)), state_(seed | 1u) {}

  TransferResult Perform(const TransferRequest& request, TransferSink& sink) override {
    const bool manifest = request.url.size() >= 9 && request.url.compare(request.url.size() - 9, 9, "files.xml") == 0;
    const std::string& body = manifest ? manifest_ : request.postBody ? batch_ : large_;
    TransferResult result{TransferResult::Ok, 200, std::string()};
    for (size_t at = 0; at < body.size();) {
      const size_t n = std::min(body.size() - at, NextChunk());
      if (!sink.OnData(body.data() + at, n)) return TransferResult{TransferResult::Aborted, 200, "aborted"};
      at += n;
    }
    return result;
  }

private:
  size_t NextChunk() {
    state_ ^= state_ << 13, state_ ^= state_ >> 17, state_ ^= state_ << 5;
    // Mostly small pieces, so that stream ends fall anywhere, now and then
    // a large one.
    return (state_ & 7) == 0 ? 65536 : 1 + state_ % 97;
  }
  std::string manifest_ = Manifest();
  std::string large_, batch_;
  uint32_t state_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void PrepareClient(const fs::path& client) {
  fs::remove_all(client);
  fs::create_directories(client / "sub");
  for (const Entry& e : Entries()) {
    if (e.before.empty()) continue;
    std::string rel = e.path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::ofstream(client / rel, std::ios::binary) << e.before;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  if (size < 3) return 0;
  static const fs::path scratch = fs::path(UnicodeToUtf8(fuzz::ScratchFolder()));
  static const fs::path client = scratch / "client";
  static TApplication app;
  Application = &app;
  PrepareClient(client);
  fs::current_path(client);
  Platform::SetTestExePath(Utf8ToUnicode((client / "launcher.exe").string()));

  const size_t largeLength = std::min<size_t>(size - 3, data[1] | (data[2] << 8));
  std::string large(reinterpret_cast<const char*>(data) + 3, largeLength);
  std::string batch(reinterpret_cast<const char*>(data) + 3 + largeLength, size - 3 - largeLength);

  {
    TComponent owner(nullptr);
    TStringList texts;
    for (int id = 0; id < 19; ++id) texts.Add(u"text " + IntToStr(id));
    TTaskbarProgress* taskbar = nullptr;
    DownloadSettings s;
    s.address = u"http://127.0.0.1:1/";
    s.startPath = u"game.exe";
    s.statusLabel = new TLabel(&owner);
    s.downloadLabel = new TLabel(&owner);
    s.speedLabel = new TLabel(&owner);
    s.fileBar = new TALProgressBar(&owner);
    s.totalBar = new TALProgressBar(&owner);
    s.startButton = new TImgBtn(&owner);
    s.checkButton = new TImgBtn(&owner);
    s.texts = &texts;
    s.limits = TransferLimits{1000, 1, 1, 0};
    const uint8_t seed = data[0];
    s.transport = [&](const TransferLimits&, std::function<bool()>) {
      return std::make_unique<FakeTransport>(large, batch, seed);
    };
    double lastUpdate = 1.0;
    {
      TDownloaderThread run(s, &lastUpdate, &taskbar);
      run.Start();
      while (!run.Finished()) TThread::CheckSynchronize(1);
    }
    // Calls the run queued for the controls run before the controls go.
    while (TThread::CheckSynchronize()) {
    }
  }

  // Nothing but the client folder in the scratch folder; in the client
  // folder nothing but the entries, the state file and the updater's name.
  for (const auto& e : fs::directory_iterator(scratch)) FUZZ_CHECK(e.path() == client);
  for (const auto& e : fs::recursive_directory_iterator(client)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name.find(".~part") == std::string::npos);
    bool known = e.is_directory() || name == "data.dat";
    for (const Entry& entry : Entries()) {
      std::string rel = entry.path;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      known = known || e.path() == client / rel;
    }
    FUZZ_CHECK(known);
  }
  bool allNew = true;
  for (const Entry& e : Entries()) {
    std::string rel = e.path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!fs::exists(client / rel)) {
      FUZZ_CHECK(e.before.empty());
      allNew = false;
      continue;
    }
    const std::string now = Read(client / rel);
    FUZZ_CHECK(now == e.before || now == e.after);
    allNew = allNew && now == e.after;
  }
  // The state file is raised only when every file arrived.
  if (fs::exists(client / "data.dat")) FUZZ_CHECK(allNew);
  fs::current_path(scratch);
  return 0;
}
