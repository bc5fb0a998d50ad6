// A whole update run whose server answers are the fuzzer's bytes: a fake
// transport hands them to the real download sink in arbitrary chunks, so
// the check phase, the batch splitter, the entry writers, the retries and
// the failure reports all see them. Beyond "no crash": nothing is written
// outside the client folder, no temporary is left behind, every client
// file holds its old bytes or exactly its new ones -- a file counts as
// received only when its digest matched --, no temporary ever grows past
// the length the list gives its entry, and the live heap stays under the
// launcher's cap.
//
// Input: byte 0 picks the chunk sizes and the list's form (that of older
// publishers, one with lengths and SHA-256, that signed for a launcher with
// a key, that of a static host, every entry by a GET of its own, or that of
// a static host whose small entries lie in one bundle), bytes 1-2 how much
// of the rest is the large file's answer; the remainder is the batch's
// answer (for a static host: the small entries' answers, a third each; for
// a bundle: its answer, from the place the Range asked for when byte 0's
// bit 3 is set, else from its start).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include "FuzzSupport.h"
#include "Units/Engine/Codecs.h"
#include "Units/Engine/DownloaderThread.h"
#include "Units/Engine/RecordingView.h"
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

enum class Form { Older, Bounded, Signed, Static, Bundled };

std::string Sha256Hex(const std::string& text) {
  ContentHasher h(DigestKind::Sha256);
  h.Update(text.data(), text.size());
  const ContentDigest d = h.Final();
  Digest first{}, second{};
  std::copy_n(d.bytes.begin(), 16, first.begin());
  std::copy_n(d.bytes.begin() + 16, 16, second.begin());
  return Hex(first) + Hex(second);
}

std::string Manifest(Form form) {
  std::string xml = form == Form::Signed   ? "<files version=\"1\" expires=\"2999-01-01T00:00:00Z\">\n"
                    : form >= Form::Static ? "<files fetch=\"get\">\n"
                                           : "<files>\n";
  size_t ordinal = 0, offset = 0;
  for (const Entry& e : Entries()) {
    Md5 md5;
    md5.Update(e.after.data(), e.after.size());
    // The large entry claims a size above the batches' limit (it is fetched
    // alone); the small ones their real one.
    const size_t packed = e.large ? 9437185 : CompressBuffer(e.after, 9, 0, 0).size();
    xml += std::string("<normal path=\"") + e.path + "\" hash=\"" + Hex(md5.Final()) + "\" size=\"" +
           std::to_string(packed) + "\" timestamp=\"4000000000000000\"";
    if (form != Form::Older) xml += " length=\"" + std::to_string(e.after.size()) + "\" sha256=\"" + Sha256Hex(e.after) + "\"";
    if (form == Form::Static || (form == Form::Bundled && e.large))
      xml += " src=\"objects/o" + std::to_string(ordinal) + ".bz2\"";
    if (form == Form::Bundled && !e.large) {
      xml += " src=\"bundles/b.bz2\" offset=\"" + std::to_string(offset) + "\"";
      offset += packed;
    }
    ++ordinal;
    xml += "/>\n";
  }
  return xml + "</files>\n";
}

// The operator's key of the signed form, made once per process.
struct Operator {
  EVP_PKEY* key = nullptr;
  PublicKey pub{};
  Operator() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
  }
  std::string Sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64], text[100];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    const int len = EVP_EncodeBlock(text, sig, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(len)) + "\n";
  }
};

const Operator& TheOperator() {
  static const Operator op;
  return op;
}

// Serves files.xml, and the fuzzer's bytes for the rest, in chunks whose
// sizes follow a small generator seeded by the input.
class FakeTransport : public Transport {
public:
  FakeTransport(std::string large, std::string batch, uint8_t seed, Form form)
      : manifest_(Manifest(form)), large_(std::move(large)), batch_(std::move(batch)), state_(seed | 1u),
        ranges_((seed & 8) != 0) {
    if (form == Form::Signed) signature_ = TheOperator().Sign(manifest_);
  }

  TransferResult Perform(const TransferRequest& request, TransferSink& sink) override {
    auto endsWith = [&](const char* tail) {
      const size_t n = std::strlen(tail);
      return request.url.size() >= n && request.url.compare(request.url.size() - n, n, tail) == 0;
    };
    std::string piece;
    for (size_t i = 0; i + 1 < Entries().size(); ++i) {
      if (!endsWith(("objects/o" + std::to_string(i) + ".bz2").c_str())) continue;
      const size_t third = batch_.size() / 3;
      piece = batch_.substr(i * third, i == 2 ? std::string::npos : third);
    }
    const bool small = request.url.find("objects/o") != std::string::npos && !endsWith("o3.bz2");
    const std::string& plain = endsWith("files.xml")       ? manifest_
                              : endsWith("files.xml.sig") ? signature_
                              : request.postBody          ? batch_
                              : small                     ? piece
                                                          : large_;
    TransferResult result{TransferResult::Ok, 200, std::string()};
    size_t at = 0;
    if (request.url.find("bundles/b.bz2") != std::string::npos) {
      // The bundle: whole from its start, or from where the Range asks.
      long long from = 0;
      for (const std::string& h : request.headers)
        if (h.rfind("Range: bytes=", 0) == 0) from = std::atoll(h.c_str() + 13);
      if (ranges_ && from > 0) {
        at = std::min(batch_.size(), static_cast<size_t>(from));
        result.httpStatus = 206;
        sink.OnHeader("HTTP/1.1 206 Partial Content");
        sink.OnHeader("Content-Range: bytes " + std::to_string(at) + "-" + std::to_string(batch_.size()) + "/*");
      } else {
        sink.OnHeader("HTTP/1.1 200 OK");
      }
    }
    const std::string& body = request.url.find("bundles/b.bz2") != std::string::npos ? batch_ : plain;
    for (; at < body.size();) {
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
  std::string manifest_, signature_;
  std::string large_, batch_;
  uint32_t state_;
  bool ranges_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fuzz builds always run under AddressSanitizer, whose runtime counts this.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
long long LiveHeap() { return static_cast<long long>(__sanitizer_get_current_allocated_bytes()); }
constexpr long long kHeapCap = 64ll << 20;

// Every temporary beside an entry no longer than the entry's listed length
// (a file may vanish between the listing and the look at its size).
void CheckTemporaries(const fs::path& client) {
  std::error_code ec;
  for (const Entry& e : Entries()) {
    std::string rel = e.path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto size = fs::file_size(client / (rel + ".~part"), ec);
    if (!ec) FUZZ_CHECK(size <= e.after.size());
  }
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
  const Form form = static_cast<Form>(data[0] % 5);
  std::string large(reinterpret_cast<const char*>(data) + 3, largeLength);
  std::string batch(reinterpret_cast<const char*>(data) + 3 + largeLength, size - 3 - largeLength);

  {
    RecordingView view;
    for (int id = 0; id < 22; ++id) view.texts.push_back(u"text " + IntToStr(id));
    DownloadSettings s;
    s.view = &view;
    s.address = u"http://127.0.0.1:1/";
    s.startPath = u"game.exe";
    s.limits = TransferLimits{1000, 1, 1, 0};
    const uint8_t seed = data[0];
    if (form == Form::Signed) s.publicKeys = {TheOperator().pub};
    s.transport = [&](const TransferLimits&, std::function<bool()>) {
      return std::make_unique<FakeTransport>(large, batch, seed, form);
    };
    double lastUpdate = 1.0;
    const long long heapBefore = LiveHeap();
    {
      TDownloaderThread run(s, &lastUpdate);
      run.Start();
      while (!run.Finished()) {
        TThread::CheckSynchronize(1);
        // Now and then while it runs: no temporary past its entry's length,
        // and the heap within the cap.
        if (form != Form::Older) CheckTemporaries(client);
        FUZZ_CHECK(LiveHeap() - heapBefore < kHeapCap);
      }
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
  // The mark is raised only when every file arrived (a signed list's
  // version is recorded as soon as the list is taken, with no mark).
  if (fs::exists(client / "data.dat")) {
    const StateRecord state = ReadStateRecord(Utf8ToUnicode((client / "data.dat").string()));
    FUZZ_CHECK(!state.damaged);
    if (state.lastUpdate != 0.0) FUZZ_CHECK(allNew);
    FUZZ_CHECK(state.hasVersion == (form == Form::Signed));
  }
  fs::current_path(scratch);
  return 0;
}
