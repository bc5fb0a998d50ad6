// Setsmith: brands a copy of launcher.exe for an operator. It rewrites the
// embedded settings record, replaces or adds pictures of the image pack and
// sets the link and page addresses; what is not given keeps the value the
// source executable carries.
#include <windows.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include "Units/Shell/Links.h"
#include "Units/Skin/Pngpack.h"
#include "Units/Shell/Settings.h"
#include "Vcl/Graphics.h"

namespace {
const wchar_t* const kUsage =
    L"usage: setsmith SOURCE.exe OUT.exe [options]\n"
    L"\n"
    L"Writes OUT.exe: a copy of SOURCE.exe with the given settings, pictures and\n"
    L"addresses; everything not given keeps the value SOURCE.exe carries.\n"
    L"\n"
    L"settings:\n"
    L"  --url URL            base address of the update server (must end with /)\n"
    L"  --shortcut NAME      name of the desktop shortcut (empty: none)\n"
    L"  --no-shortcut 0|1    1: never write the desktop shortcut\n"
    L"  --spare 0|1          the spare switch\n"
    L"  --start PATH         the game program, relative to the launcher's folder\n"
    L"  --reserved TEXT      the reserved text\n"
    L"pictures:\n"
    L"  --image ID=FILE.png  picture ID of the image pack (-1 skin, 50-55 and\n"
    L"                       150-155 the Full check and Start buttons)\n"
    L"addresses:\n"
    L"  --website URL  --account URL  --forum URL  --fb URL  --discord URL\n"
    L"  --page URL           the page shown in the browser strip (empty: none)\n"
    L"\n"
    L"exit codes: 0 written, 1 failed, 2 wrong usage\n";

using Bytes = std::vector<uint8_t>;

int Fail(const std::wstring& message) {
  fwprintf(stderr, L"setsmith: %ls\n", message.c_str());
  return 1;
}

UnicodeString U16(const std::wstring& s) { return UnicodeString(s.begin(), s.end()); }
std::wstring W(const UnicodeString& s) { return std::wstring(s.begin(), s.end()); }

// One RCDATA resource of a module loaded as data, with its language.
struct Found {
  Bytes data;
  WORD language = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
  bool present = false;
};

BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
  *reinterpret_cast<WORD*>(out) = language;
  return FALSE;
}

Found ReadResource(HMODULE module, LPCWSTR name) {
  Found f;
  EnumResourceLanguagesW(module, MAKEINTRESOURCEW(10), name, FirstLanguage, reinterpret_cast<LONG_PTR>(&f.language));
  HRSRC info = FindResourceExW(module, MAKEINTRESOURCEW(10), name, f.language);
  if (!info) return f;
  HGLOBAL h = LoadResource(module, info);
  const auto* p = static_cast<const uint8_t*>(LockResource(h));
  if (!p) return f;
  f.data.assign(p, p + SizeofResource(module, info));
  f.present = true;
  return f;
}

Bytes ReadFileBytes(const std::wstring& path) {
  Bytes out;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  LARGE_INTEGER size{};
  GetFileSizeEx(h, &size);
  out.resize(static_cast<size_t>(size.QuadPart));
  DWORD n = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(h);
  out.resize(n);
  return out;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && (std::wstring(argv[1]) == L"--help" || std::wstring(argv[1]) == L"-h")) {
    fputws(kUsage, stdout);
    return 0;
  }
  if (argc < 3) {
    fputws(kUsage, stderr);
    return 2;
  }
  const std::wstring source = argv[1], target = argv[2];
  std::map<std::wstring, std::wstring> fields;
  std::map<int32_t, std::wstring> images;
  static const wchar_t* const kFieldOptions[] = {L"--reserved", L"--url",   L"--shortcut", L"--no-shortcut",
                                                 L"--spare",    L"--start", L"--website",  L"--account",
                                                 L"--forum",    L"--fb",    L"--discord",  L"--page"};
  for (int i = 3; i < argc; ++i) {
    const std::wstring option = argv[i];
    if (i + 1 >= argc) {
      fwprintf(stderr, L"setsmith: %ls needs a value\n", option.c_str());
      return 2;
    }
    const std::wstring value = argv[++i];
    if (option == L"--image") {
      const auto eq = value.find(L'=');
      if (eq == std::wstring::npos) return Fail(L"--image wants ID=FILE.png, not " + value);
      images[_wtoi(value.substr(0, eq).c_str())] = value.substr(eq + 1);
      continue;
    }
    bool known = false;
    for (const wchar_t* o : kFieldOptions) known = known || option == o;
    if (!known) {
      fwprintf(stderr, L"setsmith: unknown option %ls\n%ls", option.c_str(), kUsage);
      return 2;
    }
    fields[option] = value;
  }

  HMODULE module = LoadLibraryExW(source.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return Fail(L"cannot read " + source + L" as an executable");
  const Found settings = ReadResource(module, MAKEINTRESOURCEW(SettingsResourceId));
  const Found pack = ReadResource(module, MAKEINTRESOURCEW(1));
  const Found links = ReadResource(module, L"LINKS");
  FreeLibrary(module);

  // Settings: the source's record with the given fields replaced.
  std::array<UnicodeString, 6> record{u"", u"", u"", u"0", u"0", u"game.exe"};
  if (settings.present) {
    auto old = ReadSettingsRecord(settings.data);
    if (!old) return Fail(L"the settings record of " + source + L" is damaged");
    record = *old;
  }
  const wchar_t* const kRecordOptions[] = {L"--reserved", L"--url", L"--shortcut", L"--no-shortcut", L"--spare",
                                           L"--start"};
  for (size_t k = 0; k < 6; ++k)
    if (fields.count(kRecordOptions[k])) record[k] = U16(fields[kRecordOptions[k]]);
  if (record[1].empty() || record[1].back() != u'/') return Fail(L"the server address must end with \"/\"");
  for (size_t k : {size_t{3}, size_t{4}})
    if (record[k] != u"0" && record[k] != u"1") return Fail(L"switches take 0 or 1");

  // Pictures: the source's pack with the given ids replaced or added.
  auto pictures = pack.present ? ReadPngPack(pack.data) : decltype(ReadPngPack(pack.data)){};
  if (pack.present && pictures.empty()) return Fail(L"the image pack of " + source + L" is damaged");
  for (const auto& [id, file] : images) {
    Bytes png = ReadFileBytes(file);
    if (png.empty()) return Fail(L"cannot read " + file);
    try {
      TPngImage check;
      check.LoadFromBytes(png.data(), png.size());
      if (id == -1 && check.GetColorType() != TPngImage::ctRGBA)
        return Fail(L"the skin picture must be an RGB picture with an alpha channel: " + file);
    } catch (const std::exception&) {
      return Fail(L"not a PNG picture: " + file);
    }
    bool replaced = false;
    for (auto& [pid, bytes] : pictures)
      if (pid == id) bytes = png, replaced = true;
    if (!replaced) pictures.emplace_back(id, png);
  }

  // Addresses.
  LinkSettings l = links.present ? ParseLinks(links.data) : LinkSettings{};
  const std::pair<const wchar_t*, UnicodeString LinkSettings::*> kLinks[] = {
      {L"--website", &LinkSettings::website}, {L"--account", &LinkSettings::account},
      {L"--forum", &LinkSettings::forum},     {L"--fb", &LinkSettings::fb},
      {L"--discord", &LinkSettings::discord}, {L"--page", &LinkSettings::page}};
  for (const auto& [option, member] : kLinks)
    if (fields.count(option)) l.*member = U16(fields[option]);

  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) return Fail(L"cannot write " + target);
  HANDLE update = BeginUpdateResourceW(target.c_str(), FALSE);
  if (!update) return Fail(L"cannot update the resources of " + target);
  const Bytes settingsBytes = WriteSettingsRecord(record);
  const Bytes packBytes = WritePngPack(pictures);
  const Bytes linkBytes = EncodeLinks(l);
  bool ok = UpdateResourceW(update, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(SettingsResourceId), settings.language,
                            const_cast<uint8_t*>(settingsBytes.data()), static_cast<DWORD>(settingsBytes.size()));
  ok = ok && UpdateResourceW(update, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(1), pack.language,
                             const_cast<uint8_t*>(packBytes.data()), static_cast<DWORD>(packBytes.size()));
  ok = ok && UpdateResourceW(update, MAKEINTRESOURCEW(10), L"LINKS", links.language,
                             const_cast<uint8_t*>(linkBytes.data()), static_cast<DWORD>(linkBytes.size()));
  if (!EndUpdateResourceW(update, !ok) || !ok) return Fail(L"cannot write the resources of " + target);
  wprintf(L"branded %ls: server %ls, %zu pictures\n", target.c_str(), W(record[1]).c_str(), pictures.size());
  return 0;
}
