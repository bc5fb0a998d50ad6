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
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return UnicodeString();
  return Utf8ToUnicode(std::string_view(buf, static_cast<size_t>(n)));
}
std::optional<Bytes> ModuleRcData(int) { return std::nullopt; }
std::optional<Bytes> ModuleRcData(const UnicodeString&) { return std::nullopt; }
UnicodeString ModuleString(int) { return UnicodeString(); }
int SystemMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned) {
  std::cerr << "[" << UnicodeToUtf8(caption) << "] " << UnicodeToUtf8(text) << std::endl;
  return idOK;
}
void SystemExit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
// The native build has no shell to hand programs and addresses to: it says
// what it would do, which is all a tool or test run can use.
void StartProgram(const UnicodeString& commandLine) {
  std::cerr << "start: " << UnicodeToUtf8(commandLine) << std::endl;
}
void ShellOpen(const UnicodeString& address, void*) {
  std::cerr << "open: " << UnicodeToUtf8(address) << std::endl;
}
UnicodeString DesktopFolder() {
  const char* home = std::getenv("HOME");
  return home ? Utf8ToUnicode(std::string(home) + "/Desktop") : UnicodeString();
}
}  // namespace Impl

bool FileExists(const UnicodeString& path) {
  struct stat st;
  return stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Bytes ReadFileHead(const UnicodeString& path, size_t maxBytes) {
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) throw EFOpenError(u"Cannot open file \"" + path + u"\"");
  Bytes out(maxBytes);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(maxBytes));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

Bytes ReadWholeFile(const UnicodeString& path) {
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) throw EFOpenError(u"Cannot open file \"" + path + u"\"");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const UnicodeString& path, const void* data, size_t size) {
  std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError(u"Cannot create file \"" + path + u"\"");
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw EFCreateError(u"Cannot write file \"" + path + u"\"");
}

bool ModuleLoaded(const UnicodeString&) { return false; }

bool AddPrivateFont(const Bytes& font) {
  // No font system here: accept what a Windows font loader would, a
  // TrueType or OpenType file.
  if (font.size() < 12) return false;
  const uint32_t tag = (uint32_t{font[0]} << 24) | (font[1] << 16) | (font[2] << 8) | font[3];
  return tag == 0x00010000 || tag == 0x74727565 /* true */ || tag == 0x4F54544F /* OTTO */;
}

LinkResult WriteShellLink(const UnicodeString& linkPath, const UnicodeString& target,
                          const UnicodeString& workingDir, const UnicodeString& description) {
  // A plain-text stand-in for the shell link, with the same fields.
  std::ofstream out(NativePath(linkPath), std::ios::binary | std::ios::trunc);
  if (!out) return LinkResult::SaveFailed;
  out << "target=" << UnicodeToUtf8(target) << "\nworkingDir=" << UnicodeToUtf8(workingDir)
      << "\ndescription=" << UnicodeToUtf8(description) << "\nicon=" << UnicodeToUtf8(target) << ",0\n";
  return out ? LinkResult::Saved : LinkResult::SaveFailed;
}

}  // namespace Platform
