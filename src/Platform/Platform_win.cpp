// Win32 implementation of the platform facade.
#include <windows.h>
#include "Platform/PlatformImpl.h"

namespace Platform {
namespace {
const wchar_t* W(const UnicodeString& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::optional<Bytes> FromResource(HRSRC info) {
  if (!info) return std::nullopt;
  HGLOBAL handle = LoadResource(nullptr, info);
  if (!handle) return std::nullopt;
  const void* data = LockResource(handle);
  DWORD size = SizeofResource(nullptr, info);
  if (!data) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(data);
  return Bytes(p, p + size);
}

UnicodeString ErrorText(const char* what, const UnicodeString& path) {
  return U(what) + u" \"" + path + u"\". " + U("Windows error ") + IntToStr(GetLastError());
}
}  // namespace

namespace Impl {
UnicodeString ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) return UnicodeString(reinterpret_cast<const char16_t*>(buf.data()), n);
    buf.resize(buf.size() * 2);
  }
}

std::optional<Bytes> ModuleRcData(int id) {
  return FromResource(FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10)));
}

std::optional<Bytes> ModuleRcData(const UnicodeString& name) {
  // FindResourceW compares names without regard to case.
  if (name.empty()) return std::nullopt;
  return FromResource(FindResourceW(nullptr, W(name), MAKEINTRESOURCEW(10)));
}

UnicodeString ModuleString(int id) {
  const wchar_t* text = nullptr;
  int n = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(id),
                      reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || !text) return UnicodeString();
  return UnicodeString(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(n));
}

int SystemMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
  return MessageBoxW(nullptr, W(text), W(caption), flags);
}

void SystemExit(int code) { ::ExitProcess(static_cast<UINT>(code)); }
}  // namespace Impl

bool FileExists(const UnicodeString& path) {
  DWORD attrs = GetFileAttributesW(W(path));
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Bytes ReadFileHead(const UnicodeString& path, size_t maxBytes) {
  HANDLE h = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw EFOpenError(ErrorText("Cannot open file", path));
  Bytes out(maxBytes);
  size_t got = 0;
  while (got < maxBytes) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(maxBytes - got, 1u << 20));
    if (!ReadFile(h, out.data() + got, chunk, &n, nullptr) || n == 0) break;
    got += n;
  }
  CloseHandle(h);
  out.resize(got);
  return out;
}

Bytes ReadWholeFile(const UnicodeString& path) {
  HANDLE h = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw EFOpenError(ErrorText("Cannot open file", path));
  LARGE_INTEGER size{};
  GetFileSizeEx(h, &size);
  CloseHandle(h);
  return ReadFileHead(path, static_cast<size_t>(size.QuadPart));
}

void WriteWholeFile(const UnicodeString& path, const void* data, size_t size) {
  HANDLE h = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw EFCreateError(ErrorText("Cannot create file", path));
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
    ok = WriteFile(h, p + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  CloseHandle(h);
  if (!ok) throw EFCreateError(ErrorText("Cannot write file", path));
}

}  // namespace Platform
