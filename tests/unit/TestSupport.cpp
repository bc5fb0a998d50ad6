#include "TestSupport.h"
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

void LauncherTest::SetUp() {
  Platform::ClearTestResources();
  Platform::SetMessageBoxHook([this](const UnicodeString& t, const UnicodeString& c, unsigned f) {
    boxes.push_back({t, c, f});
    return Platform::idOK;
  });
  Platform::SetExitHook([](int code) { throw ProcessExit{code}; });
}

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
    for (int x = 0; x < width * png.BytesPerPixel(); ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13 + seed * 29);
    if (uint8_t* a = png.AlphaScanline(y))
      for (int x = 0; x < width; ++x) a[x] = static_cast<uint8_t>((x + y + seed) % 3 == 0 ? 0 : 255);
  }
  return png;
}

std::vector<uint8_t> PngBytes(const TPngImage& png) { return png.SaveToBytes(); }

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
