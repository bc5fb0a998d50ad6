// Setsmith: brands a copy of launcher.exe for an operator. It rewrites the
// embedded settings record, replaces or adds pictures of the image pack,
// sets the link and page addresses and the icon; what is not given keeps
// the value the source executable carries.
//
// It also embeds the operator's public keys and the mirror addresses. A
// launcher that fetches over plain http and checks no signature installs
// and starts whatever anyone on the network path sends it, so setsmith
// refuses to make one unless told that it is a test rig.
//
// Everything given is checked before anything is written: a picture the
// launcher would show misplaced or answer with its size-mismatch box, an
// icon file that is not one, an id that is no number. The result is built
// under a temporary name and takes the output's name only when complete, so
// a refusal or a failure leaves no output file.
#include <windows.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "Platform/Owners.h"
#include "Units/Shell/Links.h"
#include "Units/Shell/MainWnd.h"
#include "Units/Shell/Settings.h"
#include "Units/Skin/Pngpack.h"
#include "Vcl/Graphics.h"

namespace {
using FileHandle = Owned<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE
using Module = Owned<HMODULE, FreeLibrary>;

const wchar_t* const kUsage =
    L"usage: setsmith SOURCE.exe OUT.exe [options]\n"
    L"\n"
    L"Writes OUT.exe: a copy of SOURCE.exe with the given settings, pictures,\n"
    L"addresses and icon; everything not given keeps the value SOURCE.exe carries.\n"
    L"\n"
    L"settings:\n"
    L"  --url URL            address of the update server: http:// or https://,\n"
    L"                       ending with /, without user:password@; give it again\n"
    L"                       for mirrors, tried in that order after the first\n"
    L"  --public-key KEY.pub the operator's public key (what publish --new-key\n"
    L"                       writes): the launcher takes only a file list signed\n"
    L"                       with it; twice for the current and the next key\n"
    L"  --no-public-key      remove the public keys SOURCE.exe carries\n"
    L"  --allow-unsigned-http\n"
    L"                       let an address that is not https:// go without a\n"
    L"                       public key: unsafe, anyone on the network path can\n"
    L"                       make the launcher install anything (test rigs only)\n"
    L"  --shortcut NAME      name of the desktop shortcut (empty: none)\n"
    L"  --no-shortcut 0|1    1: never write the desktop shortcut\n"
    L"  --spare 0|1          the spare switch\n"
    L"  --start PATH         the game program, relative to the launcher's folder\n"
    L"  --reserved TEXT      the reserved text\n"
    L"pictures (PNG):\n"
    L"  --image ID=FILE.png  picture ID of the image pack:\n"
    L"                       -1       the skin: RGBA, 849x645\n"
    L"                       50-52    Full check disabled, released, under the\n"
    L"                                mouse: 121x16\n"
    L"                       53       Start disabled: 132x40\n"
    L"                       54-55    Start released, under the mouse: 132x40,\n"
    L"                                or a strip of 60 frames, 132x2400, RGB(A)\n"
    L"                       150-155  the same for the second language\n"
    L"addresses:\n"
    L"  --website URL  --account URL  --forum URL  --fb URL  --discord URL\n"
    L"  --page URL           the page shown in the browser strip (empty: none)\n"
    L"icon:\n"
    L"  --icon FILE.ico      the icon of the exe, its window and its shortcut\n"
    L"\n"
    L"exit codes: 0 written, 1 refused or failed (nothing written), 2 wrong usage\n";

using Bytes = std::vector<uint8_t>;

// The options that set a text, in one table: the settings record's six
// fields (by position), then the link addresses. --url may be repeated:
// the first is field 1, the others are the mirrors.
struct TextOption {
  const wchar_t* option;
  const wchar_t* what;
  int field;                              // 0-5: record field; -1: a link
  UnicodeString LinkSettings::*link;      // for links
};
const TextOption kTextOptions[] = {
    {L"--reserved", L"reserved text", 0, nullptr},
    {L"--url", L"server address", 1, nullptr},
    {L"--shortcut", L"shortcut name", 2, nullptr},
    {L"--no-shortcut", L"no-shortcut switch", 3, nullptr},
    {L"--spare", L"spare switch", 4, nullptr},
    {L"--start", L"game program", 5, nullptr},
    {L"--website", L"website address", -1, &LinkSettings::website},
    {L"--account", L"account address", -1, &LinkSettings::account},
    {L"--forum", L"forum address", -1, &LinkSettings::forum},
    {L"--fb", L"fb address", -1, &LinkSettings::fb},
    {L"--discord", L"discord address", -1, &LinkSettings::discord},
    {L"--page", L"browser strip page", -1, &LinkSettings::page},
};

struct Request {
  std::wstring source, target, icon;
  std::map<std::wstring, std::wstring> texts;  // option -> value
  std::vector<std::wstring> urls;               // the base address, then the mirrors
  std::vector<std::wstring> keyFiles;
  bool noPublicKey = false, allowUnsignedHttp = false;
  std::map<int32_t, std::wstring> images;
};

// A refusal: the message, then exit code 1 with nothing written.
struct Refusal {
  std::wstring message;
};

UnicodeString U16(const std::wstring& s) { return UnicodeString(s.begin(), s.end()); }
std::wstring W(const UnicodeString& s) { return std::wstring(s.begin(), s.end()); }

std::optional<int32_t> ParseId(const std::wstring& text) {
  size_t i = text.size() > 1 && text[0] == L'-' ? 1 : 0;
  if (i >= text.size() || text.size() - i > 10) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    value = value * 10 + (text[i] - L'0');
  }
  if (text[0] == L'-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Parses the command line; exits with code 0 or 2 for help and wrong usage.
Request ParseArguments(int argc, wchar_t** argv) {
  if (argc == 2 && (std::wstring(argv[1]) == L"--help" || std::wstring(argv[1]) == L"-h")) {
    fputws(kUsage, stdout);
    std::exit(0);
  }
  if (argc < 3) {
    fputws(kUsage, stderr);
    std::exit(2);
  }
  Request r;
  r.source = argv[1];
  r.target = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::wstring option = argv[i];
    if (option == L"--no-public-key" || option == L"--allow-unsigned-http") {
      (option == L"--no-public-key" ? r.noPublicKey : r.allowUnsignedHttp) = true;
      continue;
    }
    bool known = option == L"--image" || option == L"--icon" || option == L"--public-key";
    for (const TextOption& t : kTextOptions) known = known || option == t.option;
    if (!known) {
      fwprintf(stderr, L"setsmith: unknown option %ls\n%ls", option.c_str(), kUsage);
      std::exit(2);
    }
    if (i + 1 >= argc) {
      fwprintf(stderr, L"setsmith: %ls needs a value\n", option.c_str());
      std::exit(2);
    }
    const std::wstring value = argv[++i];
    if (option == L"--icon") {
      r.icon = value;
    } else if (option == L"--url") {
      r.urls.push_back(value);
    } else if (option == L"--public-key") {
      r.keyFiles.push_back(value);
    } else if (option == L"--image") {
      const auto eq = value.find(L'=');
      const auto id = eq == std::wstring::npos ? std::nullopt : ParseId(value.substr(0, eq));
      if (!id) throw Refusal{L"--image wants ID=FILE.png with a number for ID (such as -1 or 55), not " + value};
      r.images[*id] = value.substr(eq + 1);
    } else {
      r.texts[option] = value;
    }
  }
  if (r.noPublicKey && !r.keyFiles.empty()) {
    fwprintf(stderr, L"setsmith: --no-public-key and --public-key exclude each other\n");
    std::exit(2);
  }
  return r;
}

// A resource's type or name: a number or a string.
struct ResId {
  WORD number = 0;
  std::wstring text;
  static ResId Of(LPCWSTR id) {
    return IS_INTRESOURCE(id) ? ResId{static_cast<WORD>(reinterpret_cast<ULONG_PTR>(id)), {}} : ResId{0, id};
  }
  LPCWSTR Ptr() const { return text.empty() ? MAKEINTRESOURCEW(number) : text.c_str(); }
  bool operator==(const ResId& o) const { return number == o.number && text == o.text; }
};

struct Resource {
  ResId type, name;
  WORD language;
  Bytes data;
};

// Every resource of an executable. The output is written from this list
// alone (the old resource section dropped), so what is taken out of it,
// such as the images of a replaced icon, is really gone.
class Resources {
public:
  explicit Resources(HMODULE module) {
    EnumResourceTypesW(module, OnType, reinterpret_cast<LONG_PTR>(this));
  }
  Resource* Find(LPCWSTR type, LPCWSTR name) {
    for (Resource& r : list_)
      if (r.type == ResId::Of(type) && r.name == ResId::Of(name)) return &r;
    return nullptr;
  }
  // Replaces the data of the first language, or adds the resource in the
  // language of the executable's other resources.
  void Set(LPCWSTR type, LPCWSTR name, const Bytes& data) {
    if (Resource* r = Find(type, name)) {
      r->data = data;
      return;
    }
    list_.push_back({ResId::Of(type), ResId::Of(name), Language(), data});
  }
  void Remove(LPCWSTR type, LPCWSTR name) {
    std::erase_if(list_, [&](const Resource& r) { return r.type == ResId::Of(type) && r.name == ResId::Of(name); });
  }
  std::set<WORD> Numbers(LPCWSTR type) const {
    std::set<WORD> out;
    for (const Resource& r : list_)
      if (r.type == ResId::Of(type) && r.name.text.empty()) out.insert(r.name.number);
    return out;
  }
  WORD Language() const { return list_.empty() ? MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL) : list_.front().language; }
  bool WriteTo(const std::wstring& file) const {
    HANDLE update = BeginUpdateResourceW(file.c_str(), TRUE);
    if (!update) return false;
    bool ok = true;
    for (const Resource& r : list_)
      ok = ok && UpdateResourceW(update, r.type.Ptr(), r.name.Ptr(), r.language,
                                 const_cast<uint8_t*>(r.data.data()), static_cast<DWORD>(r.data.size()));
    return EndUpdateResourceW(update, !ok) && ok;
  }

private:
  static BOOL CALLBACK OnType(HMODULE module, LPWSTR type, LONG_PTR self) {
    EnumResourceNamesW(module, type, OnName, self);
    return TRUE;
  }
  static BOOL CALLBACK OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR self) {
    EnumResourceLanguagesW(module, type, name, OnLanguage, self);
    return TRUE;
  }
  static BOOL CALLBACK OnLanguage(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR self) {
    HRSRC info = FindResourceExW(module, type, name, language);
    const auto* p = info ? static_cast<const uint8_t*>(LockResource(LoadResource(module, info))) : nullptr;
    if (p)
      reinterpret_cast<Resources*>(self)->list_.push_back(
          {ResId::Of(type), ResId::Of(name), language, Bytes(p, p + SizeofResource(module, info))});
    return TRUE;
  }
  std::vector<Resource> list_;
};

Bytes ReadFileBytes(const std::wstring& path, int64_t limit = 256 << 20) {
  Bytes out;
  FileHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) throw Refusal{L"cannot read " + path};
  LARGE_INTEGER size{};
  GetFileSizeEx(h.get(), &size);
  if (size.QuadPart > limit) throw Refusal{path + L" is larger than any picture, icon or key the launcher carries"};
  out.resize(static_cast<size_t>(size.QuadPart));
  DWORD n = 0;
  const BOOL ok = ReadFile(h.get(), out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  h.reset();
  if (!ok || n != out.size()) throw Refusal{L"cannot read " + path};
  return out;
}

uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }

// An .ico file cut into what the executable carries: the group directory
// (ICONDIR with 14-byte entries that name RT_ICON ids) and one image each.
struct Icon {
  std::vector<Bytes> images;
  std::vector<std::array<uint8_t, 12>> entries;  // the directory entry less its offset
  std::wstring sizes;                            // "16x16, 32x32"
};

Icon ReadIcon(const std::wstring& path) {
  const Bytes b = ReadFileBytes(path);
  auto refuse = [&](const std::wstring& why) { return Refusal{path + L": " + why}; };
  if (b.size() < 6 || Le16(b, 0) != 0 || Le16(b, 2) != 1 || Le16(b, 4) == 0)
    throw refuse(L"not an icon file (.ico: reserved 0, type 1, at least one image)");
  const size_t count = Le16(b, 4);
  if (6 + 16 * count > b.size()) throw refuse(L"the icon's directory runs past the end of the file");
  Icon icon;
  for (size_t k = 0; k < count; ++k) {
    const size_t at = 6 + 16 * k;
    const uint64_t bytes = Le32(b, at + 8), offset = Le32(b, at + 12);
    const std::wstring which = L"image " + std::to_wstring(k + 1) + L" of " + std::to_wstring(count);
    if (bytes < 40 || offset + bytes > b.size()) throw refuse(which + L" lies outside the file");
    const Bytes data(b.begin() + static_cast<ptrdiff_t>(offset), b.begin() + static_cast<ptrdiff_t>(offset + bytes));
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    int width = b[at] ? b[at] : 256, height = b[at + 1] ? b[at + 1] : 256;
    if (std::equal(kPng, kPng + 8, data.begin())) {
      try {
        TPngImage png;
        png.LoadFromBytes(data.data(), data.size());
        width = png.Width(), height = png.Height();
      } catch (const std::exception&) {
        throw refuse(which + L" is a damaged PNG picture");
      }
    } else {
      const int32_t w = static_cast<int32_t>(Le32(data, 4)), h = static_cast<int32_t>(Le32(data, 8));
      const uint16_t bits = Le16(data, 14);
      const bool depth = bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
      if (Le32(data, 0) != 40 || w <= 0 || h <= 0 || h % 2 != 0 || !depth)
        throw refuse(which + L" is neither a PNG picture nor an icon bitmap");
    }
    std::array<uint8_t, 12> entry{};
    std::copy(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + 12), entry.begin());
    icon.entries.push_back(entry);
    icon.images.push_back(data);
    icon.sizes += (k ? L", " : L"") + std::to_wstring(width) + L"x" + std::to_wstring(height);
  }
  return icon;
}

std::wstring Describe(const TPngImage& png) {
  static const wchar_t* const kTypes[] = {L"grey", L"", L"RGB", L"palette", L"grey with alpha", L"", L"RGBA"};
  const unsigned t = png.GetColorType();
  return std::to_wstring(png.Width()) + L"x" + std::to_wstring(png.Height()) + L" " + (t < 7 ? kTypes[t] : L"");
}

// The given pictures, checked as the launcher will show them.
std::map<int32_t, Bytes> ReadPictures(const Request& r, std::vector<std::wstring>& changes) {
  std::map<int32_t, Bytes> out;
  for (const auto& [id, file] : r.images) {
    const std::wstring name = W(PackPictureName(id));
    if (name.empty())
      throw Refusal{file + L": " + std::to_wstring(id) +
                    L" is no picture id the launcher shows (-1, 50 to 55, 150 to 155)"};
    Bytes png = ReadFileBytes(file);
    TPngImage picture;
    try {
      picture.LoadFromBytes(png.data(), png.size());
    } catch (const std::exception&) {
      throw Refusal{file + L": not a PNG picture"};
    }
    const std::wstring need = W(PackPictureProblem(id, picture));
    if (!need.empty())
      throw Refusal{file + L": picture " + std::to_wstring(id) + L" (" + name + L") is " + Describe(picture) +
                    L"; it must be " + need};
    changes.push_back(L"picture " + std::to_wstring(id) + L" (" + name + L"): " + file + L", " + Describe(picture));
    out[id] = std::move(png);
  }
  return out;
}

std::wstring Shown(const UnicodeString& s) { return s.empty() ? L"(empty)" : W(s); }

void Change(std::vector<std::wstring>& changes, const wchar_t* what, const UnicodeString& was,
            const UnicodeString& now) {
  if (was != now) changes.push_back(std::wstring(what) + L": " + Shown(was) + L" -> " + Shown(now));
}

// The raw key of a PEM public key file, as publish --new-key writes it.
PublicKey ReadPublicKeyFile(const std::wstring& path) {
  const Bytes pem = ReadFileBytes(path, 64 << 10);
  // A private key in the launcher would let anyone who copies it sign
  // file lists, so even a file that also holds the public key is refused.
  if (std::string(pem.begin(), pem.end()).find("PRIVATE KEY") != std::string::npos)
    throw Refusal{path + L": this is a private key; only the .pub file beside it goes into the launcher "
                         L"(the private key stays on the machine that publishes)"};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key)
    throw Refusal{path + L": not a public key file (\"-----BEGIN PUBLIC KEY-----\", what publish --new-key writes)"};
  const bool ed25519 = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  const char* name = EVP_PKEY_get0_type_name(key);
  const std::string kind = name ? name : "unknown";
  PublicKey raw{};
  size_t size = raw.size();
  const bool ok = ed25519 && EVP_PKEY_get_raw_public_key(key, raw.data(), &size) == 1 && size == raw.size();
  EVP_PKEY_free(key);
  if (!ed25519)
    throw Refusal{path + L": the key is " + std::wstring(kind.begin(), kind.end()) +
                  L", not Ed25519; the launcher checks Ed25519 signatures only (publish --new-key)"};
  if (!ok) throw Refusal{path + L": the Ed25519 key cannot be read"};
  return raw;
}

// The given key files as the record's keys: the same key given twice is
// one key, and a launcher carries at most two.
std::vector<UnicodeString> ReadPublicKeys(const std::vector<std::wstring>& files) {
  std::vector<UnicodeString> keys;
  for (const std::wstring& file : files) {
    const UnicodeString hex = PublicKeyHex(ReadPublicKeyFile(file));
    if (std::find(keys.begin(), keys.end(), hex) == keys.end()) keys.push_back(hex);
  }
  if (keys.size() > kMaxPublicKeys)
    throw Refusal{std::to_wstring(keys.size()) + L" different public keys given; a launcher carries at most " +
                  std::to_wstring(kMaxPublicKeys) + L" (the current key and the next one)"};
  return keys;
}

// Keys are shown by their first 16 hexadecimal digits, enough to tell
// them apart.
UnicodeString ShownKeys(const std::vector<UnicodeString>& keys) {
  UnicodeString out;
  for (const UnicodeString& key : keys) out += (out.empty() ? u"" : u" ") + key.substr(0, 16) + u"...";
  return out;
}

UnicodeString Joined(const std::vector<UnicodeString>& words) {
  UnicodeString out;
  for (const UnicodeString& w : words) out += (out.empty() ? u"" : u" ") + w;
  return out;
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (towlower(text[i]) != prefix[i]) return false;
  return true;
}

bool IsHttps(const UnicodeString& url) { return StartsWithNoCase(W(url), L"https://"); }

// Why a given server address cannot be one; empty when it can. The record
// keeps the mirrors separated by spaces, and a password in it would be
// readable to every player.
std::wstring AddressProblem(const std::wstring& url) {
  const bool https = StartsWithNoCase(url, L"https://");
  if (!https && !StartsWithNoCase(url, L"http://")) return L"must start with http:// or https://";
  for (wchar_t c : url)
    if (c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return L"holds a space or a control character";
  if (url.back() != L'/') return L"must end with \"/\"";
  const size_t host = https ? 8 : 7;
  const std::wstring authority = url.substr(host, url.find_first_of(L"/?#", host) - host);
  if (authority.empty()) return L"names no server";
  if (authority.find(L'@') != std::wstring::npos)
    return L"holds a user name or password (user:password@); the launcher carries its settings readable to "
           L"anyone, so no secret goes into it";
  return {};
}

// The given addresses replace the source's base address and mirrors.
void SetAddresses(const Request& r, SettingsRecord& record, std::vector<std::wstring>& changes) {
  for (const std::wstring& url : r.urls)
    if (const std::wstring problem = AddressProblem(url); !problem.empty())
      throw Refusal{L"--url " + url + L": the server address " + problem};
  if (r.urls.empty()) return;
  std::vector<UnicodeString> mirrors;
  for (size_t k = 1; k < r.urls.size(); ++k) mirrors.push_back(U16(r.urls[k]));
  Change(changes, L"server address", record[1], U16(r.urls[0]));
  Change(changes, L"mirror addresses", Joined(record.mirrorUrls), Joined(mirrors));
  record[1] = U16(r.urls[0]);
  record.mirrorUrls = std::move(mirrors);
}

// The keys the result carries: the given ones, none, or the source's.
void SetPublicKeys(const Request& r, SettingsRecord& record, std::vector<std::wstring>& changes) {
  std::vector<UnicodeString> keys = record.publicKeys;
  if (r.noPublicKey) keys.clear();
  if (!r.keyFiles.empty()) keys = ReadPublicKeys(r.keyFiles);
  Change(changes, L"public keys", ShownKeys(record.publicKeys), ShownKeys(keys));
  record.publicKeys = std::move(keys);
}

// Without a key the launcher installs whatever list it receives; over
// plain http anyone on the network path can send it one. Returns the
// warning to print when a test rig is let through.
std::wstring UnsignedHttpWarning(const Request& r, const SettingsRecord& record) {
  if (!record.publicKeys.empty()) return {};
  std::vector<UnicodeString> urls = record.mirrorUrls;
  urls.insert(urls.begin(), record[1]);
  for (const UnicodeString& url : urls) {
    if (IsHttps(url)) continue;
    const std::wstring what = L"the launcher would fetch from " + W(url) + L" without https and without a public key";
    if (!r.allowUnsignedHttp)
      throw Refusal{what + L": a network attacker could replace the files it installs and starts. Give "
                           L"--public-key KEY.pub (publish --new-key writes it), or use https:// addresses"};
    return L"warning: " + what + L" (--allow-unsigned-http): this is unsafe, anyone on the network path can "
                                  L"make it install and start anything; use it for test rigs only";
  }
  return {};
}

// Replaces icon group 1, the one the launcher's window class loads and
// Explorer shows (the only group): the images the old group named go, the
// new ones take ids no other icon image uses.
void SetIcon(Resources& res, const Icon& icon) {
  if (const Resource* old = res.Find(RT_GROUP_ICON, MAKEINTRESOURCEW(1))) {
    const Bytes g = old->data;
    for (size_t k = 0, n = g.size() >= 6 ? Le16(g, 4) : 0; k < n && 6 + 14 * k + 14 <= g.size(); ++k)
      res.Remove(RT_ICON, MAKEINTRESOURCEW(Le16(g, 6 + 14 * k + 12)));
  }
  const std::set<WORD> used = res.Numbers(RT_ICON);
  Bytes group = {0, 0, 1, 0, static_cast<uint8_t>(icon.images.size()), static_cast<uint8_t>(icon.images.size() >> 8)};
  WORD next = 1;
  for (size_t k = 0; k < icon.images.size(); ++k) {
    while (used.count(next)) ++next;
    const WORD id = next++;
    res.Set(RT_ICON, MAKEINTRESOURCEW(id), icon.images[k]);
    group.insert(group.end(), icon.entries[k].begin(), icon.entries[k].end());
    group.push_back(static_cast<uint8_t>(id));
    group.push_back(static_cast<uint8_t>(id >> 8));
  }
  res.Set(RT_GROUP_ICON, MAKEINTRESOURCEW(1), group);
}

int Brand(const Request& r) {
  Module module(LoadLibraryExW(r.source.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) throw Refusal{L"cannot read " + r.source + L" as an executable"};
  Resources res(module.get());
  module.reset();  // copied out: the source file is let go before anything is written
  const Resource* settings = res.Find(RT_RCDATA, MAKEINTRESOURCEW(SettingsResourceId));
  const Resource* pack = res.Find(RT_RCDATA, MAKEINTRESOURCEW(PackResourceId));
  const Resource* links = res.Find(RT_RCDATA, L"LINKS");
  std::vector<std::wstring> changes;

  // Settings and addresses: the source's, with the given ones replaced.
  SettingsRecord record{u"", u"", u"", u"0", u"0", u"game.exe"};
  if (settings) {
    auto old = ReadSettingsRecord(settings->data);
    if (!old) throw Refusal{L"the settings record of " + r.source + L" is damaged"};
    record = *old;
  }
  LinkSettings l = links ? ParseLinks(links->data) : LinkSettings{};
  for (const TextOption& t : kTextOptions) {
    auto given = r.texts.find(t.option);
    if (given == r.texts.end()) continue;
    UnicodeString& slot = t.field >= 0 ? record[static_cast<size_t>(t.field)] : l.*t.link;
    Change(changes, t.what, slot, U16(given->second));
    slot = U16(given->second);
  }
  SetAddresses(r, record, changes);
  SetPublicKeys(r, record, changes);
  if (record[1].empty() || record[1].back() != u'/') throw Refusal{L"the server address must end with \"/\""};
  for (size_t k : {size_t{3}, size_t{4}})
    if (record[k] != u"0" && record[k] != u"1") throw Refusal{L"switches take 0 or 1"};

  // Pictures: the source's pack with the given ids replaced or added.
  auto pictures = pack ? ReadPngPack(pack->data) : decltype(ReadPngPack(Bytes{})){};
  if (pack && pictures.empty()) throw Refusal{L"the image pack of " + r.source + L" is damaged"};
  for (auto& [id, png] : ReadPictures(r, changes)) {
    bool replaced = false;
    for (auto& [pid, bytes] : pictures)
      if (pid == id) bytes = png, replaced = true;
    if (!replaced) pictures.emplace_back(id, png);
  }

  if (!r.icon.empty()) {
    const Icon icon = ReadIcon(r.icon);
    changes.push_back(L"icon: " + r.icon + L", " + std::to_wstring(icon.images.size()) + L" images: " + icon.sizes);
    SetIcon(res, icon);
  }
  const std::wstring warning = UnsignedHttpWarning(r, record);
  res.Set(RT_RCDATA, MAKEINTRESOURCEW(SettingsResourceId), WriteSettingsRecord(record));
  res.Set(RT_RCDATA, MAKEINTRESOURCEW(PackResourceId), WritePngPack(pictures));
  res.Set(RT_RCDATA, L"LINKS", EncodeLinks(l));

  // Built beside the output under a name of its own, then renamed.
  const std::wstring temp = r.target + L".setsmith-tmp";
  auto fail = [&](const std::wstring& why) {
    DeleteFileW(temp.c_str());
    return Refusal{why};
  };
  if (!CopyFileW(r.source.c_str(), temp.c_str(), FALSE)) throw fail(L"cannot write " + temp);
  if (!res.WriteTo(temp)) throw fail(L"cannot write the resources of " + temp);
  if (!MoveFileExW(temp.c_str(), r.target.c_str(), MOVEFILE_REPLACE_EXISTING)) throw fail(L"cannot write " + r.target);

  wprintf(L"setsmith: wrote %ls from %ls; %ls\n", r.target.c_str(), r.source.c_str(),
          changes.empty() ? L"nothing changed" : L"changed:");
  for (const std::wstring& c : changes) wprintf(L"  %ls\n", c.c_str());
  if (!warning.empty()) fwprintf(stderr, L"setsmith: %ls\n", warning.c_str());
  return 0;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return Brand(ParseArguments(argc, argv));
  } catch (const Refusal& refusal) {
    fwprintf(stderr, L"setsmith: %ls\n", refusal.message.c_str());
    return 1;
  }
}
