// Native (Linux) implementation, used by the tools and the fast tests. There
// is no resource section: resources come only from the test tables.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include "Platform/PlatformImpl.h"

namespace Platform {
namespace {
// Converts to UTF-8 and turns every backslash into a slash, so a path built with Windows
// separators such as "dir\\file.txt" opens as "dir/file.txt". Every file call below goes through
// it.
std::string NativePath(const UnicodeString& path) {
  std::string p = UnicodeToUtf8(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  return p;
}
}  // namespace

namespace Impl {
UnicodeString ModulePath() {
  char buf[4096];
  // readlink does not terminate the text, so its count n is the length. One byte of the buffer is
  // held back, so a longer path comes back cut at 4095 bytes. A failure, or a count of 0, gives an
  // empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return UnicodeString();
  return Utf8ToUnicode(std::string_view(buf, static_cast<size_t>(n)));
}
std::optional<Bytes> ModuleRcData(int) { return std::nullopt; }
std::optional<Bytes> ModuleRcData(const UnicodeString&) { return std::nullopt; }
UnicodeString ModuleString(int) { return UnicodeString(); }
int SystemMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned) {
  // Writes the caption and text to stderr and answers idOK whatever the flags ask for, so a caller
  // goes on as though the user had pressed OK.
  std::cerr << "[" << UnicodeToUtf8(caption) << "] " << UnicodeToUtf8(text) << std::endl;
  return idOK;
}
void SystemExit(int code) {
  // _Exit runs no atexit handlers and flushes no streams, so the C streams are flushed here first
  // or buffered output would be lost.
  std::fflush(nullptr);
  std::_Exit(code);
}
// The native build has no shell to hand programs and addresses to: it says
// what it would do, which is all a tool or test run can use.
void StartProgram(const UnicodeString& commandLine, bool hidden) {
  std::cerr << (hidden ? "start hidden: " : "start: ") << UnicodeToUtf8(commandLine) << std::endl;
}
void ShellOpen(const UnicodeString& address, void*) {
  std::cerr << "open: " << UnicodeToUtf8(address) << std::endl;
}
UnicodeString DesktopFolder() {
  const char* home = std::getenv("HOME");
  // HOME followed by "/Desktop", for example "/home/user/Desktop". An unset HOME gives an empty
  // string. The folder is not checked to exist.
  return home ? Utf8ToUnicode(std::string(home) + "/Desktop") : UnicodeString();
}
}  // namespace Impl

bool FileExists(const UnicodeString& path) {
  struct stat st;
  // stat follows symbolic links. Only a regular file counts, so a directory or a missing path
  // gives false.
  return stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Bytes ReadFileHead(const UnicodeString& path, size_t maxBytes) {
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) throw EFOpenError(u"Cannot open file \"" + path + u"\"");
  // The buffer is sized for maxBytes up front and then shrunk to the count gcount reports. A file
  // shorter than maxBytes therefore comes back whole, and an empty file comes back as no bytes.
  Bytes out(maxBytes);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(maxBytes));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

Bytes ReadWholeFile(const UnicodeString& path) {
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) throw EFOpenError(u"Cannot open file \"" + path + u"\"");
  // istreambuf_iterator copies raw bytes up to end of file and skips nothing.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const UnicodeString& path, const void* data, size_t size) {
  // trunc empties an existing file first. A file that cannot be opened throws before anything is
  // written.
  std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError(u"Cannot create file \"" + path + u"\"");
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The stream state after the write tells a failed write apart from a failed open, and each
  // throws its own message.
  if (!out) throw EFCreateError(u"Cannot write file \"" + path + u"\"");
}

bool ModuleLoaded(const UnicodeString&) { return false; }

bool AddPrivateFont(const Bytes& font) {
  // No font system here: accept what a Windows font loader would, a
  // TrueType or OpenType file.
  if (font.size() < 12) return false;
  // The first four bytes are read big-endian into one tag. For example, 'O','T','T','O' gives
  // 0x4F54544F, which is accepted.
  const uint32_t tag = (uint32_t{font[0]} << 24) | (font[1] << 16) | (font[2] << 8) | font[3];
  return tag == 0x00010000 || tag == 0x74727565 /* true */ || tag == 0x4F54544F /* OTTO */;
}

LinkResult WriteShellLink(const UnicodeString& linkPath, const UnicodeString& target,
                          const UnicodeString& workingDir, const UnicodeString& description) {
  // A plain-text stand-in for the shell link, with the same fields.
  std::ofstream out(NativePath(linkPath), std::ios::binary | std::ios::trunc);
  if (!out) return LinkResult::SaveFailed;
  // The output is key=value lines. "icon" repeats the target with index 0, the same as the Windows
  // build's icon setting. This build never returns IconFailed.
  out << "target=" << UnicodeToUtf8(target) << "\nworkingDir=" << UnicodeToUtf8(workingDir)
      << "\ndescription=" << UnicodeToUtf8(description) << "\nicon=" << UnicodeToUtf8(target) << ",0\n";
  return out ? LinkResult::Saved : LinkResult::SaveFailed;
}

}  // namespace Platform

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <algorithm>
#include <thread>

namespace Platform {
UnicodeString AnsiToUnicode(std::string_view bytes) {
  UnicodeString out;
  out.reserve(bytes.size());
  // Each byte becomes the code unit of the same value, so 0xE9 gives U+00E9. No input byte is
  // invalid.
  for (unsigned char c : bytes) out.push_back(static_cast<char16_t>(c));
  return out;
}

std::string UnicodeToAnsi(const UnicodeString& text) {
  std::string out;
  // This is the reverse of AnsiToUnicode. Units below 256 go back to their byte, and every other
  // unit becomes '?'. For example, U+00E9 U+20AC gives 0xE9 '?'.
  for (char16_t c : text) out.push_back(c < 256 ? static_cast<char>(c) : '?');
  return out;
}

int CompareTextIgnoreCase(const UnicodeString& a, const UnicodeString& b) {
  auto fold = [](char16_t c) -> char16_t {
    // Only ASCII A–Z and 0xC0–0xDE, with 0xD7 left as is, fold to their +32 lowercase. Everything
    // else compares by its raw code unit.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
    return c;
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When the common prefix matches, the shorter string sorts first, so "ab" against "ABC" gives
  // -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {
// Each thread has its own value, like the system's last-error number. Failing calls below set it,
// and nothing clears it.
thread_local unsigned long lastError = 0;
}

unsigned long LastErrorNumber() { return lastError; }

File::File(const UnicodeString& path, Mode mode, bool) {
  // Write mode creates the file, or truncates an existing one, with mode 0644. The third argument
  // is ignored in this build.
  const int fd = mode == Mode::Read ? open(NativePath(path).c_str(), O_RDONLY)
                                    : open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    lastError = static_cast<unsigned long>(errno);
    return;
  }
  struct stat st;
  // On Linux, open with O_RDONLY succeeds on a directory. A directory is refused here and reported
  // as EISDIR.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    lastError = EISDIR;
    return;
  }
  // The descriptor is stored plus one, so descriptor 0 cannot be mistaken for the null "no handle"
  // value. Every use subtracts the one again.
  handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

File::~File() { Close(); }

void File::Close() {
  if (handle_) close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1));
  handle_ = nullptr;
}

// This is a single read call, so it may return fewer bytes than asked. It returns 0 at end of
// file, and -1 with no handle or on an error.
long long File::Read(void* buffer, size_t size) {
  if (!handle_) return -1;
  const ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1), buffer, size);
  if (n < 0) lastError = static_cast<unsigned long>(errno);
  return n;
}

long long File::Write(const void* data, size_t size) {
  if (!handle_) return -1;
  const ssize_t n = write(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1), data, size);
  if (n < 0) lastError = static_cast<unsigned long>(errno);
  return n;
}

TempFile::TempFile(const UnicodeString& path, Life life, int64_t keepBytes) : path_(path) {
  // Continue opens a file that must already exist and creates nothing. Fresh creates the file or
  // truncates an existing one.
  const int fd = life == Life::Continue ? open(NativePath(path).c_str(), O_WRONLY)
                                        : open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Continue cuts the file to keepBytes and moves to its end, so writes follow the kept bytes. For
  // example, keepBytes 4096 on a 10000-byte file leaves 4096 bytes, and writing starts at offset
  // 4096.
  if (fd < 0 || (life == Life::Continue && (ftruncate(fd, keepBytes) != 0 || lseek(fd, 0, SEEK_END) < 0))) {
    lastError = static_cast<unsigned long>(errno);
    if (fd >= 0) close(fd);
    if (life == Life::Continue) path_.clear();  // not ours to remove
    return;
  }
  handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

void TempFile::Keep() {
  // Closes the file and forgets the path, so the destructor's Discard leaves the file in place.
  // Without a handle it does nothing.
  if (!handle_) return;
  close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1));
  handle_ = nullptr;
  path_.clear();
}

TempFile::~TempFile() { Discard(); }

long long TempFile::Write(const void* data, size_t size) {
  if (!handle_) return -1;
  size_t done = 0;
  // Loops until every byte is written. A write returning 0 ends the loop, and the short count is
  // returned.
  while (done < size) {
    const ssize_t n = write(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1),
                            static_cast<const char*>(data) + done, size - done);
    if (n < 0) {
      lastError = static_cast<unsigned long>(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

bool TempFile::Commit(const UnicodeString& target) {
  if (!handle_) return false;
  // The descriptor is closed before the rename. A failed close skips the rename and goes to the
  // failure path.
  const bool closed = close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1)) == 0;
  handle_ = nullptr;
  // rename replaces an existing target in one step when both names are on the same file system.
  if (closed && rename(NativePath(path_).c_str(), NativePath(target).c_str()) == 0) {
    path_.clear();
    return true;
  }
  lastError = static_cast<unsigned long>(errno);
  // On failure the temporary file is unlinked, and lastError keeps the errno from the close or the
  // rename.
  Discard();
  return false;
}

void TempFile::Discard() {
  if (handle_) close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1));
  handle_ = nullptr;
  // path_ is empty after Keep, after Commit, and after a failed Continue open, so in those cases
  // the file stays.
  if (!path_.empty()) unlink(NativePath(path_).c_str());
  path_.clear();
}

bool SetCurrentFolder(const UnicodeString& path) { return chdir(NativePath(path).c_str()) == 0; }

bool DirectoryExists(const UnicodeString& path) {
  struct stat st;
  return stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const UnicodeString& path) {
  if (mkdir(NativePath(path).c_str(), 0755) == 0) return true;
  lastError = static_cast<unsigned long>(errno);
  return false;
}

bool ForceDirectories(const UnicodeString& path) {
  UnicodeString p = path;
  while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  // Trailing separators are dropped first, so "a/b/" is tested as "a/b". A path that becomes
  // empty, such as "/", counts as made.
  if (p.empty() || DirectoryExists(p)) return true;
  const UnicodeString parent = FolderPart(p);
  // The check parent != p stops the recursion when FolderPart returns the path unchanged.
  if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
  // Checking DirectoryExists after a failed mkdir accepts a folder that another process created in
  // the meantime.
  return MakeDirectory(p) || DirectoryExists(p);
}

bool RemoveFile(const UnicodeString& path) { return unlink(NativePath(path).c_str()) == 0; }

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

// hardware_concurrency may report 0 when the count is unknown, so the result is at least 1.
unsigned ProcessorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

std::pair<int, int> SystemVersion() { return {6, 1}; }
}  // namespace Platform
