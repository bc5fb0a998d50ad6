// Replacing a file from a verified temporary on Windows, where the client
// folder may be writable by other users while the launcher runs elevated.
#include <windows.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "Platform/Owners.h"
#include "TestSupport.h"

namespace {
using FileHandle = Owned<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Wine keeps the name a file was opened by and renames by that name, so a
// file renamed by another handle cannot be followed there.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(TempFileTest, CommitReplacesOrCreatesTheTargetByItsFullOrRelativeName) {
  struct Case {
    const char* name;
    bool targetExists;
    bool relativeTarget;
  };
  for (const Case& c : {Case{"new target", false, false}, Case{"old target replaced", true, false},
                        Case{"target named from the working folder", true, true}}) {
    const fs::path folder(TempFolder());
    const fs::path target = folder / "game.dat", part = folder / "game.dat.~part";
    if (c.targetExists) Write(target, "old bytes");
    Platform::TempFile temp(part.u16string());
    ASSERT_EQ(temp.Write("verified bytes", 14), 14) << c.name;
    const fs::path before = fs::current_path();
    if (c.relativeTarget) fs::current_path(folder);
    const bool committed = temp.Commit(c.relativeTarget ? u"game.dat" : target.u16string());
    fs::current_path(before);
    EXPECT_TRUE(committed) << c.name << ": error " << Platform::LastErrorNumber();
    EXPECT_EQ(Read(target), "verified bytes") << c.name;
    EXPECT_FALSE(fs::exists(part)) << c.name;
  }
}

TEST(TempFileTest, CommitMovesTheBytesItWroteWhateverHappenedToItsName) {
  if (UnderWine()) GTEST_SKIP() << "Wine renames a handle's file by the name it was opened with";
  // Another user takes the temporary's name between the last write and the
  // commit: the file moves away and other bytes arrive under that name.
  for (const bool targetExists : {false, true}) {
    const fs::path folder(TempFolder());
    const fs::path target = folder / "game.dat", part = folder / "game.dat.~part";
    if (targetExists) Write(target, "old bytes");
    Platform::TempFile temp(part.u16string());
    ASSERT_EQ(temp.Write("verified bytes", 14), 14);
    fs::rename(part, folder / "moved away");
    Write(part, "planted bytes");
    EXPECT_TRUE(temp.Commit(target.u16string())) << "error " << Platform::LastErrorNumber();
    EXPECT_EQ(Read(target), "verified bytes") << targetExists;
    EXPECT_FALSE(fs::exists(folder / "moved away")) << targetExists << ": the written file stayed where it went";
    EXPECT_EQ(Read(part), "planted bytes") << targetExists << ": the other file is not ours to move or remove";
  }
}

TEST(TempFileTest, ATargetHeldOpenKeepsItsBytesAndTheTemporaryGoes) {
  const fs::path folder(TempFolder());
  const fs::path target = folder / "game.exe", part = folder / "game.exe.~part";
  Write(target, "running game");
  // As a running game holds its program: shared for reading only.
  FileHandle held(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  {
    Platform::TempFile temp(part.u16string());
    ASSERT_EQ(temp.Write("new game", 8), 8);
    EXPECT_FALSE(temp.Commit(target.u16string()));
    const unsigned long error = Platform::LastErrorNumber();
    EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) << "error " << error;
    EXPECT_FALSE(fs::exists(part)) << "the temporary stayed after the failed commit";
  }
  held.reset();
  EXPECT_EQ(Read(target), "running game");
  EXPECT_FALSE(fs::exists(part));
}
}  // namespace
