/*
 * Holds the state the fuzz hooks share. BeginInput installs the message-box and exit hooks on its
 * first call only, and on every call empties the recorded boxes and clears test resources.
 * ScratchFolder creates the per-process folder on first use and registers its removal at exit.
 */
#include "FuzzSupport.h"
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {
namespace {
std::vector<Box> boxes;
std::string scratchPath;

// Runs at exit; if ScratchFolder was never called, scratchPath is still empty and nothing is
// removed. Removal errors are ignored.
void RemoveScratch() {
  std::error_code ignored;
  if (!scratchPath.empty()) std::filesystem::remove_all(scratchPath, ignored);
}
}  // namespace

void BeginInput() {
  static const bool installed = [] {
    Platform::SetMessageBoxHook([](const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
      boxes.push_back({text, caption, flags});
      return Platform::idOK;
    });
    Platform::SetExitHook([](int code) { throw Platform::ExitRequest{code}; });
    return true;
  }();
  (void)installed;
  boxes.clear();
  Platform::ClearTestResources();
}

const std::vector<Box>& Boxes() { return boxes; }

const UnicodeString& ScratchFolder() {
  static const UnicodeString folder = [] {
    scratchPath = (std::filesystem::temp_directory_path() / ("launcher-fuzz-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(scratchPath);
    std::atexit(RemoveScratch);
    return Utf8ToUnicode(scratchPath + "/");
  }();
  return folder;
}

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz
