/*
 * Helpers shared by the engine's tests. LauncherTest routes message boxes and process exits into
 * recording hooks and clears platform state around each test. The free functions make
 * deterministic fixtures (pattern PNGs, seeded byte strings, temporary folders, the string table),
 * digests, Ed25519 signatures and heap measurements. Heap figures exist only under the address
 * sanitizer; elsewhere LiveHeapBytes and HeapPeak report -1.
 */
#include "TestSupport.h"
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime counts what is allocated (its header is not
// installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define LAUNCHER_HEAP_MEASURED 1
#endif
#include <openssl/evp.h>
#include <stdexcept>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

void LauncherTest::SetUp() {
  Platform::ClearTestResources();
  boxes.clear();
  lastExit = -1;
  // Boxes are recorded under boxLock, since they may be raised from other threads. Each is
  // answered with idOK, so the code goes on as if the user confirmed.
  Platform::SetMessageBoxHook([this](const UnicodeString& t, const UnicodeString& c, unsigned f) {
    std::lock_guard g(boxLock);
    boxes.push_back({t, c, f});
    return Platform::idOK;
  });
  // Records the code and throws ProcessExit, so no code after the exit call runs and the test can
  // catch the exit.
  Platform::SetExitHook([this](int code) {
    lastExit = code;
    throw ProcessExit{code};
  });
}

std::vector<RecordedBox> LauncherTest::Boxes() {
  std::lock_guard g(boxLock);
  return boxes;
}

// Hooks are removed and test resources and the exe path are reset, so nothing carries into the
// next test.
void LauncherTest::TearDown() {
  Platform::SetMessageBoxHook(nullptr);
  Platform::SetExitHook(nullptr);
  Platform::ClearTestResources();
  Platform::SetTestExePath(UnicodeString());
}

std::string Narrow(const UnicodeString& s) { return UnicodeToUtf8(s); }

TPngImage PatternPng(int width, int height, int seed, TPngImage::ColorType type) {
  TPngImage png;
  png.CreateBlank(type, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = png.Scanline(y);
    // Bytes follow x*7 + y*13 + seed*29 truncated to 8 bits: x 1, y 2, seed 0 gives 33. Alpha,
    // when the image has it, is 0 where x + y + seed is divisible by 3 and 255 elsewhere.
    for (int x = 0; x < width * png.BytesPerPixel(); ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13 + seed * 29);
    if (uint8_t* a = png.AlphaScanline(y))
      for (int x = 0; x < width; ++x) a[x] = static_cast<uint8_t>((x + y + seed) % 3 == 0 ? 0 : 255);
  }
  return png;
}

std::vector<uint8_t> PngBytes(const TPngImage& png) { return png.SaveToBytes(); }

// Unique per process through a random run number and per call through the counter. Any leftover
// folder of that name is removed first, and the path ends with a separator so file names can be
// appended.
UnicodeString TempFolder() {
  static std::atomic<int> counter{0};
  static const unsigned run = std::random_device{}();
  auto dir = std::filesystem::temp_directory_path() /
             ("launcher-test-" + std::to_string(run) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto text = dir.u16string();
  text.push_back(std::filesystem::path::preferred_separator);
  return text;
}

UnicodeString ArtPath(const char* file) { return Utf8ToUnicode(std::string(LAUNCHER_ART_DIR) + "/" + file); }

void InstallDefaultStrings() {
  // Lines of the form:  <id>, "<text>"  with "" for a quote and \n for a
  // line feed, as the resource compiler reads them.
  auto bytes = Platform::ReadWholeFile(Utf8ToUnicode(std::string(LAUNCHER_RESOURCES_DIR) + "/strings.rc"));
  std::string all(bytes.begin(), bytes.end());
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    const auto comma = line.find(", \"");
    // The comma test comes first, so an empty line is skipped before back() is read.
    if (comma == std::string::npos || line.back() != '"') continue;
    const int id = std::stoi(line.substr(0, comma));
    // Drops the ', "' and the closing quote: 12, "Say ""hi""\n" gives id 12 and Say "hi" followed
    // by a line feed.
    std::string raw = line.substr(comma + 3, line.size() - comma - 4), text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '"' && i + 1 < raw.size() && raw[i + 1] == '"') {
        text += '"';
        ++i;
      } else if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        text += '\n';
        ++i;
      } else {
        text += raw[i];
      }
    }
    Platform::SetTestString(id, Utf8ToUnicode(text));
  }
}

// A shift-and-xor generator whose state's low byte becomes each output byte, so a seed always
// gives the same bytes.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string RandomText(size_t n, uint32_t seed, const std::string& alphabet) {
  // Seeded mt19937, so a seed always gives the same text; with an empty alphabet, each byte may
  // take any value.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    // With an alphabet, a character that would make four equal in a row is redrawn.
    while (i >= 3 && !alphabet.empty() && s[i] == s[i - 1] && s[i] == s[i - 2] && s[i] == s[i - 3])
      s[i] = alphabet[rng() % alphabet.size()];
  }
  return s;
}

// Reads three 16-bit fields of pattern: bits 47-32, 31-16 and 15-0. Bit j from the top of field r
// adds the character with code 16*r + j. A pattern with only bit 47 set gives character 0; one
// with only bit 16 set gives 31.
std::string AlphabetSpelling(uint64_t pattern) {
  std::string alphabet;
  for (int range = 0; range < 3; ++range) {
    const unsigned bits = static_cast<unsigned>((pattern >> (32 - 16 * range)) & 0xFFFF);
    for (int j = 0; j < 16; ++j)
      if (bits & (0x8000u >> j)) alphabet += static_cast<char>(16 * range + j);
  }
  return alphabet;
}

Digest DigestOf(const std::string& text) {
  Md5 md5;
  md5.Update(text.data(), text.size());
  return md5.Final();
}

std::string Sha256Hex(const std::string& text) {
  ContentHasher h(DigestKind::Sha256);
  h.Update(text.data(), text.size());
  const ContentDigest d = h.Final();
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Lowercase hex, high nibble first.
  for (uint8_t b : d.bytes) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

TestSigner::TestSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // A fresh Ed25519 key for each signer. The raw public key is copied into public_, whose size
  // gives the buffer length.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  size_t n = public_.size();
  EVP_PKEY_get_raw_public_key(key, public_.data(), &n);
  key_ = key;
}

TestSigner::~TestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestSigner::Sign(const std::string& bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 signs in one pass with no separate digest, hence the null digest and the single
  // EVP_DigestSign call; the signature is at most 64 bytes.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    throw std::runtime_error("sign");
  EVP_MD_CTX_free(ctx);
  unsigned char text[100];
  // Base64 of the signature, 88 characters for 64 bytes, which fits text[100]; a newline is
  // appended.
  const int len = EVP_EncodeBlock(text, sig, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(len)) + "\n";
}

long long LiveHeapBytes() {
#ifdef LAUNCHER_HEAP_MEASURED
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return -1;
#endif
}

HeapPeak::HeapPeak() : base_(LiveHeapBytes()) {
  if (base_ < 0) return;
  // Samples the live heap every millisecond and keeps the highest figure above base_. Allocations
  // from before construction don't count, and spikes shorter than a sample can be missed.
  thread_ = std::thread([this] {
    while (!stop_) {
      const long long now = LiveHeapBytes() - base_;
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

HeapPeak::~HeapPeak() { Stop(); }

// Can be called more than once, since the join happens only while the thread is joinable. Returns
// -1 when the heap is not measured.
long long HeapPeak::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return base_ < 0 ? -1 : peak_.load();
}
