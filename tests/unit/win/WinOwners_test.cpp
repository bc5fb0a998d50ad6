// The owners over the real system calls, instantiated as the *_win.cpp
// files instantiate them: a file handle really lets its file go, a failed
// open holds nothing, and a font leaves its DC before it is deleted.
#include <windows.h>
#include <gtest/gtest.h>
#include <string>
#include "Platform/Owners.h"

namespace {
using FileHandle = Owned<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE
using GdiObject = Owned<HGDIOBJ, DeleteObject>;
using MemoryDc = Owned<HDC, DeleteDC>;
using GdiSelection = Selection<HDC, HGDIOBJ, SelectObject>;

std::wstring TempPath(const wchar_t* name) {
  wchar_t folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, folder);
  // The process id keeps test processes running at the same time from sharing a file.
  return std::wstring(folder) + name + std::to_wstring(GetCurrentProcessId());
}

// Opened for reading, shared with nobody.
HANDLE OpenAlone(const std::wstring& path) {
  // Share mode 0 makes any further open fail while this handle lives.
  return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WinOwners, AFileHandleLetsItsFileGo) {
  const std::wstring path = TempPath(L"owners-file-");
  {
    FileHandle created(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
    // Leaving the block closes the writing handle before the reads.
    ASSERT_TRUE(created);
  }
  {
    FileHandle first(OpenAlone(path));
    ASSERT_TRUE(first);
    FileHandle second(OpenAlone(path));
    EXPECT_FALSE(second) << "the file is shared with nobody while the first handle is open";
    // The error is read right after the failed open, before another call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    first.reset();
    second.reset(OpenAlone(path));
    EXPECT_TRUE(second) << "closing the first handle lets the file go";
  }
  // The delete goes through only once no handle holds the file.
  EXPECT_TRUE(DeleteFileW(path.c_str())) << "every handle is closed";
}

TEST(WinOwners, AFailedOpenHoldsNothing) {
  FileHandle missing(OpenAlone(TempPath(L"owners-missing-")));
  EXPECT_FALSE(missing);
  // A failed open is stored as INVALID_HANDLE_VALUE, the -1 this owner treats as empty, not as
  // null.
  EXPECT_EQ(missing.get(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE((Owned<HANDLE, CloseHandle>())) << "process handles hold nothing as null";
}

TEST(WinOwners, AFontLeavesItsDcBeforeItIsDeleted) {
  const MemoryDc dc(CreateCompatibleDC(nullptr));
  ASSERT_TRUE(dc);
  // The DC's first font, to check that it is selected again afterwards.
  const HGDIOBJ stock = GetCurrentObject(dc.get(), OBJ_FONT);
  HGDIOBJ font = nullptr;
  {
    const GdiObject owned(CreateFontW(-15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                      DEFAULT_PITCH | FF_DONTCARE, L"Tahoma"));
    ASSERT_TRUE(owned);
    font = owned.get();
    // Declared after the font's owner, so it is destroyed first and the font leaves the DC before
    // DeleteObject runs.
    const GdiSelection selected(dc.get(), font);
    EXPECT_TRUE(selected);
    EXPECT_EQ(GetCurrentObject(dc.get(), OBJ_FONT), font);
  }
  EXPECT_EQ(GetCurrentObject(dc.get(), OBJ_FONT), stock);
  // GetObjectType gives 0 for a handle that no longer names an object.
  EXPECT_EQ(GetObjectType(font), 0u) << "the font is deleted";
}
}  // namespace
