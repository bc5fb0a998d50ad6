// Win32 implementation of the platform facade.
#include <windows.h>
#include <algorithm>
#include <cstddef>
#include <vector>
#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include "Platform/Owners.h"
#include "Platform/PlatformImpl.h"

namespace Platform {
namespace {
using Handle = Owned<HANDLE, CloseHandle>;
using FileHandle = Owned<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE

// wchar_t is 16 bits on Windows, so the UTF-16 buffer is passed as it is. The pointer stays valid
// only as long as s does.
const wchar_t* W(const UnicodeString& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// A null module means the executable's own resources. The locked bytes are copied out into Bytes.
// A null info, handle or lock gives nullopt.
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
  // The message is the text, the quoted path, then the Windows last-error number. It is read while
  // the error is still fresh.
  return U(what) + u" \"" + path + u"\". " + U("Windows error ") + IntToStr(GetLastError());
}
}  // namespace

namespace Impl {
UnicodeString ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW returns the full buffer size when it had to cut the path. The buffer
    // therefore doubles from MAX_PATH until the count is less than its size.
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
  // With a buffer length of 0, LoadStringW stores a pointer to the resource's read-only text,
  // which is not null-terminated, and returns its length. The copy is therefore bounded by n.
  int n = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(id),
                      reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || !text) return UnicodeString();
  return UnicodeString(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(n));
}

int SystemMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
  // The flags go straight to MessageBoxW, and the answer is the id of the button pressed.
  return MessageBoxW(nullptr, W(text), W(caption), flags);
}

void SystemExit(int code) { ::ExitProcess(static_cast<UINT>(code)); }

void StartProgram(const UnicodeString& commandLine, bool hidden) {
  // CreateProcess rather than WinExec: WinExec waits until the new program
  // is idle, which a batch file never is, and the self-update's batch must
  // not find this process still running.
  std::wstring line(commandLine.begin(), commandLine.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = hidden ? SW_HIDE : SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command-line buffer, which is why the text was copied into a
  // writable wstring. hidden also adds CREATE_NO_WINDOW, so a console program gets no console. A
  // failed start is not reported.
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, hidden ? CREATE_NO_WINDOW : 0, nullptr, nullptr,
                     &si, &pi)) {
    // Nobody waits for it: both handles go at once.
    Handle process(pi.hProcess), thread(pi.hThread);
  }
}

void ShellOpen(const UnicodeString& address, void* ownerWindow) {
  // The owner window may be null. The result of ShellExecuteW is not passed on.
  ShellExecuteW(static_cast<HWND>(ownerWindow), L"open", W(address), nullptr, nullptr, SW_SHOW);
}

UnicodeString DesktopFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  // If the folder cannot be found, an empty string is returned.
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, buf)))
    return UnicodeString();
  return UnicodeString(reinterpret_cast<const char16_t*>(buf));
}
}  // namespace Impl

// Only a module already loaded in this process counts. This call loads nothing.
bool ModuleLoaded(const UnicodeString& path) { return GetModuleHandleW(W(path)) != nullptr; }

bool AddPrivateFont(const Bytes& font) {
  DWORD added = 0;
  // The font is added for this process only. The API takes a non-const pointer, hence the
  // const_cast. Success needs both a handle and at least one font added.
  HANDLE h = AddFontMemResourceEx(const_cast<uint8_t*>(font.data()), static_cast<DWORD>(font.size()), nullptr, &added);
  return h != nullptr && added > 0;
}

LinkResult WriteShellLink(const UnicodeString& linkPath, const UnicodeString& target,
                          const UnicodeString& workingDir, const UnicodeString& description) {
  ComPtr<IShellLinkW> link;
  // CoCreateInstance fails when COM is not initialised on the calling thread. Any failure throws,
  // with the HRESULT as eight upper-case hex digits.
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr) || !link)
    throw Exception(U("Cannot create the shell link object (COM error 0x") + [hr] {
      char buf[16];
      snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(hr));
      return U(buf);
    }() + u")");
  ComPtr<IPersistFile> file;
  // If the link offers no IPersistFile, file stays null and the result ends as SaveFailed.
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  link->SetDescription(W(description));
  link->SetPath(W(target));
  link->SetWorkingDirectory(W(workingDir));
  LinkResult result = LinkResult::Saved;
  // The icon is checked before saving. IconFailed therefore means no link file was written at all.
  if (FAILED(link->SetIconLocation(W(target), 0))) {
    result = LinkResult::IconFailed;
  } else if (!file || FAILED(file->Save(W(linkPath), FALSE))) {
    result = LinkResult::SaveFailed;
  }
  return result;
}

bool FileExists(const UnicodeString& path) {
  DWORD attrs = GetFileAttributesW(W(path));
  // A missing path gives INVALID_FILE_ATTRIBUTES, and directories are excluded.
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Bytes ReadFileHead(const UnicodeString& path, size_t maxBytes) {
  // Read and write sharing let this read a file that another process has open for writing.
  FileHandle h(CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) throw EFOpenError(ErrorText("Cannot open file", path));
  Bytes out(maxBytes);
  size_t got = 0;
  while (got < maxBytes) {
    DWORD n = 0;
    // Reads in pieces of 1 MiB. It stops at a failed read or at a read of zero bytes, and out
    // shrinks to what arrived. For example, maxBytes of 3 MiB on a 2.5 MiB file returns 2.5 MiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(maxBytes - got, 1u << 20));
    if (!ReadFile(h.get(), out.data() + got, chunk, &n, nullptr) || n == 0) break;
    got += n;
  }
  h.reset();
  out.resize(got);
  return out;
}

Bytes ReadWholeFile(const UnicodeString& path) {
  LARGE_INTEGER size{};
  {
    FileHandle h(CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw EFOpenError(ErrorText("Cannot open file", path));
    // The size comes from a first handle, closed at the end of this block, and ReadFileHead then
    // reads that many bytes. If GetFileSizeEx fails, size stays 0 and the result is empty.
    GetFileSizeEx(h.get(), &size);
  }
  return ReadFileHead(path, static_cast<size_t>(size.QuadPart));
}

void WriteWholeFile(const UnicodeString& path, const void* data, size_t size) {
  // No sharing plus CREATE_ALWAYS creates or truncates the file and holds it exclusively while it
  // is written.
  FileHandle h(CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) throw EFCreateError(ErrorText("Cannot create file", path));
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
    // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
    ok = WriteFile(h.get(), p + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  // The handle is closed before any throw, so the file is not left open while the exception
  // travels.
  h.reset();
  if (!ok) throw EFCreateError(ErrorText("Cannot write file", path));
}

}  // namespace Platform

namespace Platform {
UnicodeString AnsiToUnicode(std::string_view bytes) {
  if (bytes.empty()) return UnicodeString();
  // Works in two passes: the first asks for the length in UTF-16 units, and the second converts
  // into a buffer of that size. Empty input returns at once, because a length of 0 would make the
  // call fail.
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return UnicodeString(out.begin(), out.end());
}

std::string UnicodeToAnsi(const UnicodeString& text) {
  if (text.empty()) return std::string();
  // Uses the same two passes. A character with no form in the ANSI code page becomes the code
  // page's default character.
  const int n = WideCharToMultiByte(CP_ACP, 0, W(text), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, W(text), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int CompareTextIgnoreCase(const UnicodeString& a, const UnicodeString& b) {
  const int r = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, W(a), static_cast<int>(a.size()), W(b),
                               static_cast<int>(b.size()));
  // Comparison follows the user's locale rules, not code-unit order. CSTR_LESS_THAN and
  // CSTR_GREATER_THAN map to -1 and 1, and any other result maps to 0.
  return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

unsigned long LastErrorNumber() { return GetLastError(); }

File::File(const UnicodeString& path, Mode mode, bool shareWrite) {
  // Read mode shares read, write and delete, so others can still change, rename or remove the
  // file. Write mode replaces the file, lets others read it, and lets them write only when
  // shareWrite is set.
  HANDLE h = mode == Mode::Read
                 ? CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                 : CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ | (shareWrite ? FILE_SHARE_WRITE : 0), nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is stored as null, so a single null test serves Close, Read and Write.
  handle_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
}

File::~File() { Close(); }

void File::Close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

// ReadFile and WriteFile take 32-bit counts; a 64-bit size_t goes in pieces
// that fit.
constexpr size_t kMaxIo = 1u << 30;

long long File::Read(void* buffer, size_t size) {
  DWORD n = 0;
  // Makes one ReadFile call capped at kMaxIo, so a caller wanting more must loop. It returns -1
  // with no handle or on failure.
  if (!handle_ || !ReadFile(handle_, buffer, static_cast<DWORD>(std::min(size, kMaxIo)), &n, nullptr)) return -1;
  return n;
}

namespace {
// Bytes written, -1 on an error; a short write ends early and the caller
// reports it.
long long WriteAll(HANDLE h, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    // For example, 3 GiB goes out as three pieces of 1 GiB each.
    const DWORD piece = static_cast<DWORD>(std::min(size - done, kMaxIo));
    if (!h || !WriteFile(h, static_cast<const char*>(data) + done, piece, &n, nullptr)) return -1;
    done += n;
    // A short write ends the loop, and the bytes written so far are returned.
    if (n < piece) break;
  }
  return static_cast<long long>(done);
}
}  // namespace

long long File::Write(const void* data, size_t size) { return WriteAll(handle_, data, size); }

TempFile::TempFile(const UnicodeString& path, Life life, int64_t keepBytes) : path_(path) {
  // DELETE access is needed for the delete mark and for the rename through the handle. Continue
  // requires an existing file, while Fresh creates the file or truncates it.
  FileHandle h(CreateFileW(W(path), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           life == Life::Continue ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return;
  if (life == Life::Continue) {
    LARGE_INTEGER at;
    at.QuadPart = keepBytes;
    // Moves the file pointer to keepBytes and sets the end of file there. The file is cut to
    // keepBytes, and writes follow the kept bytes.
    if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get())) {
      // The error is saved across closing the handle, which may overwrite it, so LastErrorNumber
      // reports the step that failed.
      const DWORD error = GetLastError();
      h.reset();
      SetLastError(error);
      return;
    }
  }
  if (life == Life::Fresh) {
    // Deleted when its last handle closes, however the process ends, until
    // Commit takes the mark away again.
    FILE_DISPOSITION_INFO disposition{TRUE};
    // If the mark cannot be set, marked_ stays false, and Discard later removes the file by name
    // instead.
    marked_ = SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0;
  }
  // release hands the handle to handle_, so FileHandle no longer closes it.
  handle_ = h.release();
}

void TempFile::Keep() {
  // A marked file cannot be kept: Keep leaves it open, and the destructor's Discard deletes it.
  // Only an unmarked file is closed and forgotten.
  if (handle_ && !marked_) {
    CloseHandle(handle_);
    handle_ = nullptr;
    path_.clear();
  }
}

TempFile::~TempFile() { Discard(); }

long long TempFile::Write(const void* data, size_t size) { return WriteAll(handle_, data, size); }

namespace {
// Renames the file a handle (opened with DELETE access) refers to, whatever
// its name is by now, over target.
bool RenameByHandle(HANDLE h, const UnicodeString& target) {
  // Called with a size of 0, it returns the length in characters needed, terminator included.
  const DWORD length = GetFullPathNameW(W(target), 0, nullptr, nullptr);
  if (length == 0) return false;
  // The name ends the structure; the buffer holds it and its terminator.
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + length * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD written = GetFullPathNameW(W(target), length, info->FileName, nullptr);
  // The second call returns the count without the terminator. A count that is not less than length
  // means the full path no longer fits.
  if (written == 0 || written >= length) return false;
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  // FileNameLength is in bytes, terminator excluded. For example, "C:\d\f.txt" gives length 11,
  // written 10, and 20 bytes.
  info->FileNameLength = written * sizeof(wchar_t);
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}
}  // namespace

bool TempFile::Commit(const UnicodeString& target) {
  if (!handle_) return false;
  // Renamed through the handle that wrote it, still open: the folder may be
  // writable by others, and a name closed and then renamed could lead to
  // another file by then. The mark goes first (a file about to be deleted
  // cannot be renamed) and comes back if the rename fails.
  FILE_DISPOSITION_INFO keep{FALSE};
  if (SetFileInformationByHandle(handle_, FileDispositionInfo, &keep, sizeof keep) &&
      RenameByHandle(handle_, target)) {
    CloseHandle(handle_);
    handle_ = nullptr;
    path_.clear();
    return true;
  }
  // The rename's error is saved before the cleanup calls and restored after them.
  const DWORD error = GetLastError();
  FILE_DISPOSITION_INFO remove{TRUE};
  // The file is marked again, so closing its handle deletes it.
  SetFileInformationByHandle(handle_, FileDispositionInfo, &remove, sizeof remove);
  Discard();
  SetLastError(error);
  return false;
}

void TempFile::Discard() {
  if (handle_) CloseHandle(handle_);  // when still marked, the system deletes it
  // The file is deleted by name when there was no handle or no mark. Because path_ is cleared by
  // Keep and Commit, nothing is deleted after either of them.
  if ((!handle_ || !marked_) && !path_.empty()) DeleteFileW(W(path_));
  handle_ = nullptr;
  path_.clear();
}

bool SetCurrentFolder(const UnicodeString& path) { return SetCurrentDirectoryW(W(path)) != 0; }

bool DirectoryExists(const UnicodeString& path) {
  DWORD attrs = GetFileAttributesW(W(path));
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeDirectory(const UnicodeString& path) { return CreateDirectoryW(W(path), nullptr) != 0; }

bool ForceDirectories(const UnicodeString& path) {
  UnicodeString p = path;
  while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  // After stripping, "C:" is a drive root and counts as existing, so the recursion stops there.
  if (p.empty() || DirectoryExists(p) || (p.size() == 2 && p[1] == u':')) return true;
  const UnicodeString parent = FolderPart(p);
  if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
  // Checking DirectoryExists after a failed CreateDirectoryW accepts a folder created in the
  // meantime.
  return MakeDirectory(p) || DirectoryExists(p);
}

bool RemoveFile(const UnicodeString& path) { return DeleteFileW(W(path)) != 0; }

unsigned long ProcessId() { return GetCurrentProcessId(); }

unsigned ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // A reported count of 0 becomes 1.
  return info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
}

std::pair<int, int> SystemVersion() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The deprecation warning is silenced around this one call, and the fields are passed on as they
  // were filled.
  GetVersionExW(&v);
#pragma GCC diagnostic pop
  return {static_cast<int>(v.dwMajorVersion), static_cast<int>(v.dwMinorVersion)};
}
}  // namespace Platform
