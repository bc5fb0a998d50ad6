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

}  // namespace Platform
