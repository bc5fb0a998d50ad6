// What every fuzz target shares: the platform hooks that record message
// boxes and turn process exits into exceptions (as the unit tests do), and
// a check that reports a broken promise as a crash libFuzzer keeps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include "Platform/Platform.h"

namespace fuzz {

struct Box {
  UnicodeString text, caption;
  unsigned flags;
};

// Installs the hooks once per process and forgets the boxes and resources
// of the previous input. Call at the start of every input.
void BeginInput();
// The boxes shown while handling the current input.
const std::vector<Box>& Boxes();
// A folder of this process's own, with a trailing separator, removed at exit.
const UnicodeString& ScratchFolder();

[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  do { \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition); \
  } while (0)
