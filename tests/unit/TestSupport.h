// Shared fixtures: message boxes and process exits are recorded instead of
// shown or taken, and resources come from tables the tests fill.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "Platform/Platform.h"
#include "Units/Engine/Codecs.h"
#include "Vcl/Graphics.h"

struct RecordedBox {
  UnicodeString text, caption;
  unsigned flags;
};

// Thrown by the exit hook, so a test sees the exit code of an exit that
// would have ended the process.
using ProcessExit = Platform::ExitRequest;

class LauncherTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // Boxes may come from worker threads: read them through Boxes() while a
  // run may still be going.
  std::vector<RecordedBox> Boxes();
  std::vector<RecordedBox> boxes;
  std::mutex boxLock;
  // The code of the last exit a test took (-1: none).
  std::atomic<int> lastExit{-1};
};

std::string Narrow(const UnicodeString& s);
// A small RGBA picture whose pixels follow a pattern seeded by `seed`.
TPngImage PatternPng(int width, int height, int seed, TPngImage::ColorType type = TPngImage::ctRGBA);
std::vector<uint8_t> PngBytes(const TPngImage& png);
// n bytes of a fixed pseudo-random sequence (xorshift) chosen by the seed:
// contents that compress poorly and differ from seed to seed.
std::string Pattern(size_t n, int seed);
// n bytes drawn from the alphabet (any byte when it is empty) by a generator
// seeded with `seed`; with an alphabet, never a run of four, since bzip2
// would add a count byte, a value of its own.
std::string RandomText(size_t n, uint32_t seed, const std::string& alphabet = std::string());
// The byte values whose presence bzip2 records, 16 bits per range of 16
// values, right after a block's header: a block that uses exactly these
// values (and no run of four, whose count byte would be one more) carries
// the given 48-bit pattern in its compressed bits.
std::string AlphabetSpelling(uint64_t pattern);
Digest DigestOf(const std::string& text);
// The bytes this process has allocated and not yet freed, where the build
// can tell (the sanitizer builds); -1 elsewhere.
long long LiveHeapBytes();
// The most live heap seen above what was live when it was made, sampled
// every millisecond on a thread of its own until Stop.
class HeapPeak {
public:
  HeapPeak();
  ~HeapPeak();
  long long Stop();  // -1 where the build cannot tell

private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  long long base_;
  std::thread thread_;
};

// Hex SHA-256 of a text.
std::string Sha256Hex(const std::string& text);

// An Ed25519 key pair made for one test (never stored): signs as the
// publisher does, the base64 of the signature with a line end.
class TestSigner {
public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;
  std::array<uint8_t, 32> Public() const { return public_; }
  std::string Sign(const std::string& bytes) const;

private:
  void* key_;
  std::array<uint8_t, 32> public_{};
};
// A folder of its own for a test, removed when the process ends.
UnicodeString TempFolder();
// The picture files of the default skin, from the source tree.
UnicodeString ArtPath(const char* file);
// Installs the shipped string table (resources/strings.rc) as the test's.
void InstallDefaultStrings();
