// publish: turns a client folder into the folder the update server serves:
// one .bz2 per file, files.xml describing them (with the launcher as its
// self entry), and download.php for batch requests. Run it again after a
// change: files whose bytes did not change keep their .bz2 and their
// timestamp.
//
// Timestamps. The launcher's quick check trusts every non-critical file
// whose timestamp is not newer than the newest timestamp of the last update
// it applied. So a file whose bytes change must get a timestamp above every
// timestamp players may already hold: above each one the previous files.xml
// held (and any published before, kept in the state file), and at least
// the publish time. File dates play no part: a restored backup, `cp -p` or
// a wrong clock would otherwise hide a change from every player.
//
// Order of writing. Everything new is first written under a temporary name;
// only when every file packed do the .bz2 files take their names, then
// download.php, then the signature and files.xml last. A publish that fails
// leaves the folder as it was; one that succeeds replaces each file in one
// step.
//
// Static form (--static). Each file's .bz2 is an object named by the
// SHA-256 of its plain bytes, objects/<h0h1>/<sha256>.bz2, and files.xml
// names it in src. A name that changes with the bytes lets a CDN cache it
// forever, and no publish changes a file someone is fetching: objects are
// only added, and removed once neither the new list nor the previous one
// names them. No download.php: the list says fetch="get".
//
// Small files travel in bundles: their .bz2 streams back to back in
// bundles/<h0h1>/<sha256>.bz2 (named by the bundle's own bytes), each entry
// naming its bundle in src and where its stream starts in offset. A player
// fetches the streams he lacks by a Range, many files in one request: a
// request costs a static host or CDN far more than a few KiB of bytes. A
// bundle keeps serving the files of later publishes whose bytes did not
// change, as long as they fill at least half of it; changed and new small
// files go to new bundles, so a player who is one publish behind finds what
// he lacks together.
//
// Refusals. Every client path is checked with the launcher's own rules
// before anything is written: a list that names what launchers refuse
// would stop every player's update, so it is never published. Links that
// lead out of the client folder are refused too: publishing follows them,
// and what lies outside (a home folder, /etc) is not the operator's to
// hand out.
#include <bzlib.h>
#include <fcntl.h>
#include <time.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "PublishKeys.h"
#include "PublishRules.h"
#include "Units/Engine/ClientPath.h"

namespace fs = std::filesystem;

namespace {
const char* const kUsage =
    "usage: publish [options] CLIENT_DIR SERVER_DIR\n"
    "       publish --new-key FILE\n"
    "\n"
    "Writes SERVER_DIR/files.xml, one SERVER_DIR/<path>.bz2 per client file and\n"
    "SERVER_DIR/download.php. Files unchanged since the last run keep their .bz2\n"
    "and their timestamp; a changed or new file gets a timestamp above every one\n"
    "published before (at least the publish time). Nothing is written when a\n"
    "client path is one the launcher refuses, a link leads out of CLIENT_DIR or\n"
    "two paths differ only in letter case.\n"
    "\n"
    "options:\n"
    "  --new-key FILE   write a new Ed25519 key pair: FILE (the private key, mode\n"
    "                   0600; keep it off the server) and FILE.pub (for setsmith\n"
    "                   --public-key); never overwrites\n"
    "  --key FILE       sign: files.xml gets a version and an expiry date, and\n"
    "                   SERVER_DIR/files.xml.sig its signature\n"
    "  --expires DAYS   the signed list expires DAYS days from now (default 30)\n"
    "  --launcher NAME  the launcher's file in CLIENT_DIR, published as the self\n"
    "                   entry (default: launcher.exe; skipped when absent)\n"
    "  --no-self        publish no self entry\n"
    "  --rules FILE     lines \"critical PATTERN\", \"once PATTERN\" or \"exclude\n"
    "                   PATTERN\"; * and ? match within a path, / or \\ separate\n"
    "                   folders, # starts a comment\n"
    "  --include-dot    publish dot-files and dot-folders (.git, .env), left out\n"
    "                   by default\n"
    "  --static         for a static host or CDN: objects/<h0h1>/<sha256>.bz2 named\n"
    "                   by each file's digest, files.xml with src and fetch=\"get\",\n"
    "                   no download.php\n"
    "  --php FILE       the download.php to copy (default: the one of this tool)\n"
    "  --jobs N         compression threads (default: every processor)\n"
    "  --quiet          no progress bar\n"
    "  --help           this text\n"
    "\n"
    "exit codes: 0 done, 1 failed or refused, 2 wrong usage\n";

// Names of files being written; a run that was interrupted may leave some,
// and the next run removes them.
const char* const kTempSuffix = ".publish-tmp";
// The longest validity a signed list may be given: far enough for any
// operator, near enough that the date arithmetic cannot overflow.
constexpr long kMaxExpiryDays = 36500;
// Versions count publishes; one far beyond any count comes from a damaged
// or forged list, and adding one to it must not overflow.
constexpr long long kMaxVersion = 1LL << 53;

struct Options {
  fs::path client, server, rules, php = LAUNCHER_DEFAULT_PHP, key, newKey;
  std::string launcher = "launcher.exe";
  bool self = true, quiet = false, includeDot = false, staticForm = false;
  long expiresDays = 30;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

// What a file looked like when it was last published.
struct Seen {
  uint64_t size = 0, packedSize = 0;
  int64_t mtime = 0, ctime = -1;  // -1: not recorded (an older state file)
  std::string md5, sha256;        // sha256 empty: not recorded (an older state file)
};

struct State {
  std::map<std::string, Seen> files;  // what the last list named
  double mark = 0;                    // the greatest timestamp ever published here
  long long version = 0;              // the version of the last signed list
  bool staticForm = false;            // the last list's files are objects
};

// The previous files.xml: each path's digest and timestamp.
struct Published {
  bool present = false, staticForm = false;
  std::map<std::string, std::pair<std::string, double>> files;
  std::vector<std::string> sources;  // the src of each entry that has one
  // Where each path's stream lay in a bundle: src, offset, size.
  std::map<std::string, std::tuple<std::string, int64_t, uint64_t>> bundled;
  double newest = 0;
  long long version = 0;
};

struct Entry {
  std::string path;  // with backslashes
  fs::path source;
  fs::path packed;  // its .bz2; in the static form, until packed, a name of its own beside the objects
  uint64_t size = 0;  // of the plain bytes, as last read (or seen)
  int64_t mtime = 0, ctime = 0;
  std::string md5, sha256;
  uint64_t packedSize = 0;
  double timestamp = 0;
  bool critical = false, once = false;
  bool packedNow = false;  // a new .bz2 waits under its temporary name
  // Its stream's place in a bundle: of the previous list, while its bytes
  // did not change (oldSrc empty: none), and of the new one (src empty:
  // its object).
  std::string oldSrc, src;
  int64_t oldOffset = -1, offset = -1;
  std::string error;
};

// A client file that may not be published, and why.
struct Refusal {
  std::string path, why;
};

// What the walk of the client folder found.
struct Tree {
  std::vector<Entry> entries;
  std::optional<size_t> self;
  std::vector<Refusal> refused;
  std::vector<std::string> dotted;  // dot-files and dot-folders left out
  size_t excluded = 0;              // files and folders left out by the rules
};

// The head of a signed list: its version and the end of its validity.
struct Signing {
  const SigningKey* key = nullptr;
  long long version = 0;
  std::string expires;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "publish: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "publish: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsHexDigest(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string TimestampHex(double t) {
  uint64_t bits;
  std::memcpy(&bits, &t, 8);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(bits));
  return buf;
}

std::optional<double> TimestampFromHex(const std::string& text) {
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  const uint64_t bits = std::strtoull(text.c_str(), nullptr, 16);
  double t;
  std::memcpy(&t, &bits, 8);
  if (!std::isfinite(t)) return std::nullopt;
  return t;
}

// A time as a day count since 1899-12-30 (larger is newer), the form the
// launcher compares.
double DayStamp(std::chrono::system_clock::time_point when) {
  const double seconds = std::chrono::duration<double>(when.time_since_epoch()).count();
  return seconds / 86400.0 + 25569.0;
}

// The end of a signed list's validity, in UTC.
std::string ExpiryDate(long days) {
  const time_t when = time(nullptr) + static_cast<time_t>(days) * 86400;
  struct tm utc {};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

fs::path TempOf(const fs::path& p) { return p.string() + kTempSuffix; }

// Objects (named by the SHA-256 of their file's bytes) and bundles (by
// that of their own) lie in folders of seven letters: <folder>/<h0h1>/
// <sha256>.bz2, relative to the list.
std::string SourceIn(const char* folder, const std::string& sha256) {
  return std::string(folder) + "/" + sha256.substr(0, 2) + "/" + sha256 + ".bz2";
}
// Whether a src names a file of that folder as this tool writes them.
bool IsSourceIn(const char* folder, const std::string& src) {
  if (src.size() != 8 + 3 + 64 + 4 || src[10] != '/') return false;
  const std::string sha256 = src.substr(11, 64);
  return IsHexDigest(sha256, 64) && src == SourceIn(folder, sha256);
}

std::string SourceOf(const std::string& sha256) { return SourceIn("objects", sha256); }
fs::path ObjectOf(const fs::path& server, const std::string& sha256) { return server / SourceOf(sha256); }
bool IsObjectSource(const std::string& src) { return IsSourceIn("objects", src); }
std::string BundleSourceOf(const std::string& sha256) { return SourceIn("bundles", sha256); }
bool IsBundleSource(const std::string& src) { return IsSourceIn("bundles", src); }

// MD5 for today's launchers and SHA-256 for the signed list, both from one
// read of the bytes.
class Hasher {
public:
  Hasher() : md5_(EVP_MD_CTX_new()), sha256_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha256_, EVP_sha256(), nullptr);
  }
  ~Hasher() {
    EVP_MD_CTX_free(md5_);
    EVP_MD_CTX_free(sha256_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const char* data, size_t n) {
    EVP_DigestUpdate(md5_, data, n);
    EVP_DigestUpdate(sha256_, data, n);
    length_ += n;
  }
  void Finish(Entry& e) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5_, digest, &len);
    e.md5 = Hex(digest, len);
    EVP_DigestFinal_ex(sha256_, digest, &len);
    e.sha256 = Hex(digest, len);
    e.size = length_;
  }

private:
  EVP_MD_CTX *md5_, *sha256_;
  uint64_t length_ = 0;
};

// Compresses source into the temporary name of its .bz2 while computing the
// digests of the plain bytes.
void Pack(Entry& e) {
  std::ifstream in(e.source, std::ios::binary);
  if (!in) {
    e.error = "cannot read " + e.source.string();
    return;
  }
  std::error_code ec;
  fs::create_directories(e.packed.parent_path(), ec);
  const fs::path temp = TempOf(e.packed);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) {
    e.error = "cannot write " + temp.string();
    return;
  }
  Hasher hasher;
  bz_stream strm{};
  BZ2_bzCompressInit(&strm, 9, 0, 0);
  std::vector<char> inBuf(1 << 20), outBuf(1 << 20);
  bool eof = false;
  while (!eof) {
    in.read(inBuf.data(), static_cast<std::streamsize>(inBuf.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    eof = n < inBuf.size();
    hasher.Update(inBuf.data(), n);
    strm.next_in = inBuf.data();
    strm.avail_in = static_cast<unsigned>(n);
    int r;
    do {
      strm.next_out = outBuf.data();
      strm.avail_out = static_cast<unsigned>(outBuf.size());
      r = BZ2_bzCompress(&strm, eof ? BZ_FINISH : BZ_RUN);
      out.write(outBuf.data(), static_cast<std::streamsize>(outBuf.size() - strm.avail_out));
    } while (eof ? r != BZ_STREAM_END : strm.avail_in > 0);
  }
  BZ2_bzCompressEnd(&strm);
  out.close();
  if (in.bad() || !out) {
    e.error = (in.bad() ? "cannot read " + e.source.string() : "cannot write " + temp.string());
    return;
  }
  hasher.Finish(e);
  e.packedSize = fs::file_size(temp, ec);
  e.packedNow = true;
}

bool HashFile(Entry& e) {
  std::ifstream in(e.source, std::ios::binary);
  if (!in) return false;
  Hasher hasher;
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    hasher.Update(buf.data(), static_cast<size_t>(in.gcount()));
  if (in.bad()) return false;
  hasher.Finish(e);
  return true;
}

// A file whose size and dates all match what was published keeps its .bz2
// unread. Any write changes the change time, which no tool can set back, so
// a file rewritten with its old size and modification time is still seen.
// Otherwise the file is hashed; bytes that did not change keep the old .bz2.
// A state file of an earlier form holds no SHA-256: its files are read once.
void PackIfChanged(Entry& e, const Seen* seen) {
  std::error_code ec;
  const bool packedThere = seen && fs::file_size(e.packed, ec) == seen->packedSize && !ec;
  if (packedThere && seen->size == e.size && seen->mtime == e.mtime && seen->ctime == e.ctime &&
      !seen->sha256.empty()) {
    e.md5 = seen->md5, e.sha256 = seen->sha256, e.packedSize = seen->packedSize;
    return;
  }
  if (packedThere) {
    if (!HashFile(e)) {
      e.error = "cannot read " + e.source.string();
      return;
    }
    if (e.md5 == seen->md5 && (seen->sha256.empty() || e.sha256 == seen->sha256)) {
      e.packedSize = seen->packedSize;
      return;
    }
  }
  Pack(e);
}

// The static form: a file whose size and dates match what was published
// keeps its object; one published before is hashed, and bytes an object
// already holds (unchanged, or back to earlier bytes) keep that object. The
// rest is packed; a new file at once, since it most likely is new bytes.
void PackIfChangedStatic(Entry& e, const Seen* seen, const fs::path& server, const Published& published) {
  std::error_code ec;
  // The previous list's bundle that holds this path's stream, if it is
  // still there and of the size the state recorded.
  bool inBundle = false;
  if (seen) {
    auto it = published.bundled.find(e.path);
    if (it != published.bundled.end()) {
      const auto& [src, offset, size] = it->second;
      const uintmax_t bundleSize = fs::file_size(server / src, ec);
      inBundle = !ec && size == seen->packedSize && static_cast<uintmax_t>(offset) + size <= bundleSize;
      if (inBundle) e.oldSrc = src, e.oldOffset = offset;
    }
  }
  const auto stored = [&](const std::string& sha256) {
    return (inBundle && sha256 == seen->sha256) ||
           (fs::file_size(ObjectOf(server, sha256), ec) == seen->packedSize && !ec);
  };
  if (seen && seen->size == e.size && seen->mtime == e.mtime && seen->ctime == e.ctime && !seen->sha256.empty() &&
      stored(seen->sha256)) {
    e.md5 = seen->md5, e.sha256 = seen->sha256, e.packedSize = seen->packedSize;
    return;
  }
  if (seen) {
    if (!HashFile(e)) {
      e.error = "cannot read " + e.source.string();
      return;
    }
    if (inBundle && e.sha256 == seen->sha256) {
      e.packedSize = seen->packedSize;
      return;
    }
    e.oldSrc.clear(), e.oldOffset = -1;
    const uint64_t packedSize = fs::file_size(ObjectOf(server, e.sha256), ec);
    if (!ec) {
      e.packedSize = packedSize;
      return;
    }
  }
  Pack(e);
}

// State file: a first line "publish-state 3 MARK VERSION FORM" (FORM php or
// static), then one line per file of the last list "size mtime ctime md5
// sha256 packedsize path". The second form has "publish-state 2 MARK" and no
// sha256; the first no first line and no ctime either.
State ReadState(const fs::path& file) {
  State state;
  std::ifstream in(file);
  std::string line;
  int form = 1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (line.rfind("publish-state ", 0) == 0) {
      std::string tag, mark, kind;
      long long version = 0;
      words >> tag >> form >> mark >> version >> kind;
      if (auto t = TimestampFromHex(mark)) state.mark = *t;
      state.version = std::max(0LL, version);
      state.staticForm = kind == "static";
      continue;
    }
    Seen s;
    long long mtime = 0, ctime = -1;
    unsigned long long size = 0, packed = 0;
    words >> size >> mtime;
    if (form >= 2) words >> ctime;
    words >> s.md5;
    if (form >= 3) words >> s.sha256;
    words >> packed;
    std::string path;
    std::getline(words >> std::ws, path);
    if (path.empty() || !words) continue;
    if (!IsHexDigest(s.sha256, 64)) s.sha256.clear();
    s.size = size, s.mtime = mtime, s.ctime = ctime, s.packedSize = packed;
    state.files[path] = s;
  }
  return state;
}

Published ReadPublished(const fs::path& file) {
  Published out;
  if (!fs::exists(file)) return out;
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_file(file.c_str());
  if (!r) {
    std::fprintf(stderr, "publish: warning: the previous %s is unreadable (%s): every file gets a new timestamp\n",
                 file.string().c_str(), r.description());
    return out;
  }
  out.present = true;
  out.version = std::max(0LL, doc.document_element().attribute("version").as_llong(0));
  out.staticForm = std::strcmp(doc.document_element().attribute("fetch").as_string(), "get") == 0;
  for (pugi::xml_node n : doc.document_element().children()) {
    const std::string src = n.attribute("src").as_string();
    if (!src.empty()) out.sources.push_back(src);
    const long long offset = n.attribute("offset").as_llong(-1), size = n.attribute("size").as_llong(-1);
    if (IsBundleSource(src) && offset >= 0 && size > 0 && std::strcmp(n.name(), "self") != 0)
      out.bundled[n.attribute("path").as_string()] = {src, offset, static_cast<uint64_t>(size)};
    if (std::strcmp(n.name(), "self") == 0) continue;
    const auto t = TimestampFromHex(n.attribute("timestamp").as_string());
    if (!t) continue;  // such an entry counts as changed
    out.files[n.attribute("path").as_string()] = {Lower(n.attribute("hash").as_string()), *t};
    out.newest = std::max(out.newest, *t);
  }
  return out;
}

void Progress(size_t done, size_t total, bool quiet) {
  if (quiet || !isatty(2)) return;
  const int width = 40;
  const int filled = total ? static_cast<int>(done * width / total) : width;
  std::fprintf(stderr, "\r[%s%s] %3d%% %zu/%zu files", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(width - filled), ' ').c_str(),
               total ? static_cast<int>(done * 100 / total) : 100, done, total);
  std::fflush(stderr);
}

long ParseDays(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    Usage("--expires takes a number of days");
  const long days = std::stol(text);
  if (days < 1 || days > kMaxExpiryDays) Usage("--expires takes 1 to " + std::to_string(kMaxExpiryDays) + " days");
  return days;
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  bool expiresGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--launcher") {
      o.launcher = value();
    } else if (a == "--no-self") {
      o.self = false;
    } else if (a == "--rules") {
      o.rules = value();
    } else if (a == "--php") {
      o.php = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--new-key") {
      o.newKey = value();
    } else if (a == "--expires") {
      o.expiresDays = ParseDays(value());
      expiresGiven = true;
    } else if (a == "--include-dot") {
      o.includeDot = true;
    } else if (a == "--static") {
      o.staticForm = true;
    } else if (a == "--jobs") {
      o.jobs = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (!o.newKey.empty()) {
    if (!positional.empty() || !o.key.empty()) Usage("--new-key writes a key and publishes nothing");
    return o;
  }
  if (expiresGiven && o.key.empty()) Usage("--expires needs --key: only a signed list carries an expiry date");
  if (positional.size() != 2) {
    std::fputs(kUsage, stderr);
    std::exit(2);
  }
  o.client = positional[0];
  o.server = positional[1];
  return o;
}

std::vector<PublishRule> LoadRules(const fs::path& file) {
  if (file.empty()) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("cannot read the rules file " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  RulesResult r = ParsePublishRules(bytes.str());
  if (r.errorLine) Fail(file.string() + ":" + std::to_string(r.errorLine) + ": " + r.error);
  return std::move(r.rules);
}

// Whether path lies in folder or is folder (both absolute and normal).
bool Within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// Checks only: a refused run must leave SERVER_DIR as it was, so nothing is
// created before every client file passed.
void CheckFolders(const Options& o) {
  if (!fs::is_directory(o.client)) Fail("no client folder at " + o.client.string());
  std::error_code ec;
  if (fs::exists(o.server, ec) && !fs::is_directory(o.server, ec))
    Fail("the server folder " + o.server.string() + " is not a folder");
  if (fs::weakly_canonical(o.client) == fs::weakly_canonical(o.server))
    Fail("the client and server folders must differ");
  if (!o.staticForm && !fs::is_regular_file(o.php)) Fail("no download.php at " + o.php.string());
}

// The private key never travels with what is published: inside the client
// folder it would reach every player, inside the server folder the web.
std::unique_ptr<SigningKey> LoadKey(const Options& o) {
  if (o.key.empty()) return nullptr;
  std::string error;
  std::unique_ptr<SigningKey> key = SigningKey::Load(o.key.string(), error);
  if (!key) Fail(error);
  const fs::path where = fs::canonical(o.key);
  if (Within(where, fs::weakly_canonical(o.client)))
    Fail("the private key " + o.key.string() + " lies in the client folder, which is published: move it out");
  if (Within(where, fs::weakly_canonical(o.server)))
    Fail("the private key " + o.key.string() + " lies in the server folder, which the web server serves: move it out");
  return key;
}

void MakeServerFolder(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.server, ec);
  if (!fs::is_directory(o.server)) Fail("cannot create the server folder " + o.server.string());
}

bool IsTemp(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() > std::strlen(kTempSuffix) &&
         name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos, kTempSuffix) == 0;
}

void RemoveLeftovers(const fs::path& server) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(server, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && IsTemp(it->path())) stale.push_back(it->path());
  for (const fs::path& p : stale) fs::remove(p, ec);
}

// Walks the client folder. Links are followed only while they stay inside
// it, and a folder link that leads back to a folder it lies in is refused
// rather than walked forever.
class Walk {
public:
  Walk(const Options& o, const std::vector<PublishRule>& rules)
      : o_(o), rules_(rules), root_(fs::canonical(o.client)), server_(fs::weakly_canonical(o.server)) {}

  Tree Run() {
    std::vector<fs::path> chain{root_};
    Folder(o_.client, "", chain);
    return std::move(tree_);
  }

private:
  void Folder(const fs::path& folder, const std::string& rel, std::vector<fs::path>& chain) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      Item(it->path(), rel.empty() ? it->path().filename().string() : rel + "/" + it->path().filename().string(),
           chain);
    if (ec) Fail("cannot read the folder " + folder.string() + ": " + ec.message());
  }

  void Item(const fs::path& item, const std::string& rel, std::vector<fs::path>& chain) {
    if (item.filename().string()[0] == '.' && !o_.includeDot) {
      tree_.dotted.push_back(rel);
      return;
    }
    const std::string path = WithBackslashes(rel);
    std::error_code ec;
    fs::path target = item;
    if (fs::is_symlink(fs::symlink_status(item, ec))) {
      target = fs::canonical(item, ec);
      if (ec) {
        std::fprintf(stderr, "publish: warning: left out %s, a link to nothing\n", path.c_str());
        return;
      }
      if (!Within(target, root_))
        return Refuse(path, "a link that leads out of the client folder (to " + target.string() + ")");
    }
    const fs::file_status st = fs::status(target, ec);
    if (fs::is_directory(st)) {
      const fs::path real = fs::canonical(target, ec);
      if (ec || Within(real, server_)) return;  // the server folder inside the client folder
      if (ClassifyPath(rules_, path).excluded) return void(++tree_.excluded);
      if (std::find(chain.begin(), chain.end(), real) != chain.end())
        return Refuse(path, "a link back to a folder it lies in (a loop)");
      chain.push_back(real);
      Folder(item, rel, chain);
      chain.pop_back();
    } else if (fs::is_regular_file(st)) {
      File(item, path);
    }
  }

  void File(const fs::path& item, const std::string& path) {
    const PublishFlags flags = ClassifyPath(rules_, path);
    if (flags.excluded) return void(++tree_.excluded);
    Entry e;
    e.source = item;
    e.path = path;
    struct stat st {};
    if (stat(e.source.c_str(), &st) != 0) Fail("cannot read " + e.source.string());
    e.size = static_cast<uint64_t>(st.st_size);
    e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    e.critical = flags.critical, e.once = flags.once;
    tree_.entries.push_back(std::move(e));
  }

  void Refuse(const std::string& path, const std::string& why) { tree_.refused.push_back({path, why}); }

  const Options& o_;
  const std::vector<PublishRule>& rules_;
  const fs::path root_, server_;
  Tree tree_;
};

// Windows keeps one of two names that differ only in letter case; its file
// systems compare names upper-cased, one UTF-16 unit at a time.
UnicodeString Folded(UnicodeString text) {
  for (char16_t& c : text)
    if (c < 0xD800 || c >= 0xE000) c = static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

// The launcher's own rules for each path (and for the self entry's name),
// names that are not UTF-8 (files.xml is), and names that Windows would
// take for the same file or for both a file and a folder.
void CheckNames(Tree& tree) {
  std::map<UnicodeString, std::string> files;
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const std::string& path = tree.entries[i].path;
    const UnicodeString text = Utf8ToUnicode(path);
    if (UnicodeToUtf8(text) != path) {
      tree.refused.push_back({path, "a name that is not UTF-8"});
      continue;
    }
    const UnicodeString problem = tree.self == i ? SelfNameProblem(text) : ClientPathProblem(text);
    if (!problem.empty()) tree.refused.push_back({path, UnicodeToUtf8(problem)});
    auto [it, fresh] = files.emplace(Folded(text), path);
    if (!fresh) tree.refused.push_back({path, "differs from " + it->second + " only in letter case"});
  }
  for (const auto& [folded, path] : files)
    for (size_t cut = folded.find(u'\\'); cut != UnicodeString::npos; cut = folded.find(u'\\', cut + 1)) {
      auto it = files.find(folded.substr(0, cut));
      if (it != files.end())
        tree.refused.push_back({path, "lies in a folder whose name differs from the file " + it->second +
                                          " only in letter case"});
    }
}

// Every regular file of the client folder (the server folder left out when
// it lies inside), sorted by path; refused and left-out names are kept to
// be reported.
Tree Collect(const Options& o, const std::vector<PublishRule>& rules) {
  Tree tree = Walk(o, rules).Run();
  std::sort(tree.entries.begin(), tree.entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    Entry& e = tree.entries[i];
    std::string rel = e.path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // An object's name is known once its bytes are: until then, one of its own.
    e.packed = o.server / (o.staticForm ? "objects/new-" + std::to_string(i) : rel + ".bz2");
    if (o.self && e.path == o.launcher) tree.self = i;
  }
  CheckNames(tree);
  return tree;
}

// Names every refused file (up to a screenful) before anything is written.
void ReportRefusals(Tree& tree, const Options& o) {
  if (tree.refused.empty()) return;
  std::sort(tree.refused.begin(), tree.refused.end(),
            [](const Refusal& a, const Refusal& b) { return a.path < b.path; });
  const size_t shown = std::min<size_t>(tree.refused.size(), 20);
  for (size_t i = 0; i < shown; ++i)
    std::fprintf(stderr, "publish: refused %s: %s\n", tree.refused[i].path.c_str(), tree.refused[i].why.c_str());
  if (shown < tree.refused.size()) std::fprintf(stderr, "publish: ... and %zu more\n", tree.refused.size() - shown);
  Fail(std::to_string(tree.refused.size()) + (tree.refused.size() == 1 ? " file" : " files") +
       " refused; nothing was written to " + o.server.string());
}

void ReportLeftOut(const Tree& tree) {
  if (!tree.dotted.empty()) {
    std::string names;
    for (size_t i = 0; i < std::min<size_t>(tree.dotted.size(), 3); ++i) names += (i ? ", " : "") + tree.dotted[i];
    std::printf("left out %zu dot-files and dot-folders (%s%s); --include-dot publishes them\n", tree.dotted.size(),
                names.c_str(), tree.dotted.size() > 3 ? ", ..." : "");
  }
  if (tree.excluded) std::printf("left out %zu files and folders by exclude rules\n", tree.excluded);
}

// Hashes and packs on every processor; a failure removes what this run
// wrote and ends it with the folder as it was.
size_t PackAll(std::vector<Entry>& entries, const State& previous, const Published& published, const Options& o) {
  std::atomic<size_t> next{0}, done{0};
  std::mutex progressLock;
  std::vector<std::thread> threads;
  Progress(0, entries.size(), o.quiet);
  for (unsigned t = 0; t < std::min<size_t>(o.jobs, std::max<size_t>(entries.size(), 1)); ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < entries.size();) {
        Entry& e = entries[i];
        auto found = previous.files.find(e.path);
        const Seen* seen = found == previous.files.end() ? nullptr : &found->second;
        if (o.staticForm)
          PackIfChangedStatic(e, seen, o.server, published);
        else
          PackIfChanged(e, seen);
        std::lock_guard g(progressLock);
        Progress(++done, entries.size(), o.quiet);
      }
    });
  for (auto& t : threads) t.join();
  if (!o.quiet && isatty(2) && !entries.empty()) std::fputc('\n', stderr);
  size_t packed = 0;
  for (const Entry& e : entries) {
    if (e.error.empty()) {
      packed += e.packedNow;
      continue;
    }
    std::error_code ec;
    for (const Entry& w : entries)
      if (w.packedNow) fs::remove(TempOf(w.packed), ec);
    Fail(e.error + " (nothing was changed in " + o.server.string() + ")");
  }
  return packed;
}

// Keeps the timestamp of each file whose bytes the previous files.xml
// already described; every other file gets one timestamp, above all that
// were published before and not below the publish time. Returns how many
// files got it.
size_t Stamp(std::vector<Entry>& entries, std::optional<size_t> selfIndex, const Published& published,
             const State& previous) {
  const double mark = std::max(published.newest, previous.mark);
  double fresh = DayStamp(std::chrono::system_clock::now());
  if (fresh <= mark) fresh = std::nextafter(mark, HUGE_VAL);
  size_t restamped = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (selfIndex && i == *selfIndex) continue;  // the self entry carries no timestamp
    Entry& e = entries[i];
    auto it = published.files.find(e.path);
    if (it != published.files.end() && it->second.first == e.md5) {
      e.timestamp = it->second.second;
    } else {
      e.timestamp = fresh;
      ++restamped;
    }
  }
  return restamped;
}

// Launchers read attributes by name: the ones older launchers do not know
// (version, expires, length, sha256) pass them by.
void Describe(pugi::xml_node n, const Entry& e) {
  n.append_attribute("path") = e.path.c_str();
  n.append_attribute("hash") = e.md5.c_str();
  n.append_attribute("size") = static_cast<long long>(e.packedSize);
}

void Digests(pugi::xml_node n, const Entry& e, bool staticForm) {
  n.append_attribute("length") = static_cast<unsigned long long>(e.size);
  n.append_attribute("sha256") = e.sha256.c_str();
  if (!staticForm) return;
  n.append_attribute("src") = (e.src.empty() ? SourceOf(e.sha256) : e.src).c_str();
  if (e.offset >= 0) n.append_attribute("offset") = static_cast<long long>(e.offset);
}

pugi::xml_document Manifest(const std::vector<Entry>& entries, std::optional<size_t> selfIndex,
                            const Signing& signing, bool staticForm) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("files");
  if (signing.key) {
    root.append_attribute("version") = signing.version;
    root.append_attribute("expires") = signing.expires.c_str();
  }
  // No batch endpoint: each file is fetched by its own address.
  if (staticForm) root.append_attribute("fetch") = "get";
  if (selfIndex) {
    pugi::xml_node n = root.append_child("self");
    Describe(n, entries[*selfIndex]);
    Digests(n, entries[*selfIndex], staticForm);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (selfIndex && i == *selfIndex) continue;
    const Entry& e = entries[i];
    pugi::xml_node n = root.append_child(e.critical ? "critical" : "normal");
    Describe(n, e);
    n.append_attribute("timestamp") = TimestampHex(e.timestamp).c_str();
    if (e.once) n.append_attribute("once") = "once";
    Digests(n, e, staticForm);
  }
  return doc;
}

std::string ManifestBytes(const pugi::xml_document& doc) {
  struct Writer : pugi::xml_writer {
    std::string bytes;
    void write(const void* data, size_t size) override { bytes.append(static_cast<const char*>(data), size); }
  } writer;
  doc.save(writer, "  ", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf8);
  return writer.bytes;
}

void Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) Fail("cannot rename " + from.string() + " to " + to.string() + ": " + ec.message());
}

// Writes a file's bytes and waits until they are on the disk.
void WriteSynced(const fs::path& file, std::string_view bytes) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot write " + file.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const bool ok = done == bytes.size() && fsync(fd) == 0;
  const std::string why = std::strerror(errno);
  close(fd);
  if (!ok) Fail("cannot write " + file.string() + ": " + why);
}

// What is written before files.xml is on the disk before files.xml names
// it, also after a power cut.
void SyncFolder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

void WriteState(const fs::path& file, const std::vector<Entry>& entries, double mark, long long version,
                bool staticForm) {
  const fs::path temp = TempOf(file);
  {
    std::ofstream state(temp, std::ios::trunc);
    state << "publish-state 3 " << TimestampHex(mark) << ' ' << version << ' ' << (staticForm ? "static" : "php")
          << '\n';
    for (const Entry& e : entries)
      state << e.size << ' ' << e.mtime << ' ' << e.ctime << ' ' << e.md5 << ' ' << e.sha256 << ' ' << e.packedSize
            << ' ' << e.path << '\n';
    if (!state) Fail("cannot write " + temp.string());
  }
  Rename(temp, file);
}

// files.xml and its signature: both under temporary names and on the disk
// before either takes its name; the signature first, so that a signed list
// never stands beside the signature of another for longer than one rename.
// A list published unsigned loses the signature of the one it replaces,
// which would no longer match.
void CommitManifest(const Options& o, const std::string& bytes, const Signing& signing) {
  const fs::path manifest = o.server / "files.xml", signature = o.server / "files.xml.sig";
  WriteSynced(TempOf(manifest), bytes);
  if (signing.key) {
    const std::string sig = signing.key->SignBase64(bytes);
    if (sig.empty()) Fail("cannot sign files.xml");
    WriteSynced(TempOf(signature), sig + "\n");
  }
  SyncFolder(o.server);
  if (signing.key) Rename(TempOf(signature), signature);
  Rename(TempOf(manifest), manifest);
  std::error_code ec;
  if (!signing.key && fs::remove(signature, ec))
    std::printf("removed files.xml.sig: this list is not signed, and launchers that carry a public key refuse it\n");
  SyncFolder(o.server);
}

// Objects and bundles this tool wrote (objects/<h0h1>/<sha256>.bz2,
// bundles/<h0h1>/<sha256>.bz2) that keep does not name, and the folders they
// leave empty. Nothing else: in the PHP form a client folder named
// "objects" has its .bz2 files there, which keep names.
void RemoveObjects(const fs::path& server, const std::set<fs::path>& keep, const std::string& folder = "objects",
                   bool (*ours)(const std::string&) = IsObjectSource) {
  const fs::path objects = server / folder;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(objects, ec))) return;
  std::vector<fs::path> gone, folders;
  for (auto dir = fs::directory_iterator(objects, ec); !ec && dir != fs::directory_iterator(); dir.increment(ec)) {
    const std::string prefix = dir->path().filename().string();
    if (!IsHexDigest(prefix, 2) || !dir->is_directory() || dir->is_symlink()) continue;
    folders.push_back(dir->path());
    std::error_code inner;
    for (auto f = fs::directory_iterator(dir->path(), inner); !inner && f != fs::directory_iterator();
         f.increment(inner)) {
      const std::string src = folder + "/" + prefix + "/" + f->path().filename().string();
      if (ours(src) && !keep.count(server / src)) gone.push_back(server / src);
    }
  }
  for (const fs::path& p : gone) fs::remove(p, ec);
  for (const fs::path& p : folders) fs::remove(p, ec);  // only when empty
  fs::remove(objects, ec);
}

// The .bz2 files that a list of the PHP form named by path and the new list
// no longer does. Only what this tool wrote: a state file edited by hand
// names nothing outside the folder.
void RemovePacked(const fs::path& server, const std::set<std::string>& paths, const std::set<fs::path>& keep) {
  std::error_code ec;
  for (const std::string& path : paths) {
    std::string rel = path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const fs::path gone = fs::path(rel).lexically_normal();
    if (gone.is_absolute() || gone.empty() || *gone.begin() == "..") continue;
    const fs::path packed = server / (gone.string() + ".bz2");
    if (!keep.count(packed)) fs::remove(packed, ec);
  }
}

// What a list of the PHP form named by path: the state's files when the
// last publish was of that form, and the previous files.xml's when it was.
std::set<std::string> PackedPaths(const State& previous, const Published& published) {
  std::set<std::string> paths;
  if (!previous.staticForm)
    for (const auto& [path, seen] : previous.files) paths.insert(path);
  if (published.present && !published.staticForm)
    for (const auto& [path, stamp] : published.files) paths.insert(path);
  return paths;
}

// The objects the previous list named, which players who fetched it may
// still be fetching.
std::set<fs::path> PreviousObjects(const fs::path& server, const State& previous, const Published& published) {
  std::set<fs::path> objects;
  if (previous.staticForm)
    for (const auto& [path, seen] : previous.files)
      if (!seen.sha256.empty()) objects.insert(ObjectOf(server, seen.sha256));
  for (const std::string& src : published.sources)
    if (IsObjectSource(src) || IsBundleSource(src)) objects.insert(server / src);
  return objects;
}

// The PHP form: the new .bz2 files take their names, then download.php,
// then files.xml. Then what the new list does not name goes: the .bz2 files
// of files that are gone, and the objects of a static list.
void CommitPhp(const Options& o, const Tree& tree, const State& previous, const Published& published,
               const Signing& signing) {
  for (const Entry& e : tree.entries)
    if (e.packedNow) Rename(TempOf(e.packed), e.packed);

  const fs::path php = o.server / "download.php";
  std::error_code ec;
  fs::copy_file(o.php, TempOf(php), fs::copy_options::overwrite_existing, ec);
  if (ec) Fail("cannot copy download.php: " + ec.message());
  Rename(TempOf(php), php);

  CommitManifest(o, ManifestBytes(Manifest(tree.entries, tree.self, signing, false)), signing);

  std::set<fs::path> keep;
  for (const Entry& e : tree.entries) keep.insert(e.packed);
  RemovePacked(o.server, PackedPaths(previous, published), keep);
  RemoveObjects(o.server, keep);
  RemoveObjects(o.server, keep, "bundles", IsBundleSource);
}

// Streams of at most kBundledMax bytes travel in bundles (the launcher
// holds streams that small whole in memory); a bundle is closed before it
// passes kBundleBytes.
constexpr uint64_t kBundledMax = 64 * 1024;
constexpr uint64_t kBundleBytes = 4 << 20;

// Appends count bytes of file from offset to out; false when it cannot.
bool ReadSlice(const fs::path& file, uint64_t offset, uint64_t count, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return false;
  const size_t at = out.size();
  out.resize(at + count);
  in.read(out.data() + at, static_cast<std::streamsize>(count));
  if (static_cast<uint64_t>(in.gcount()) == count) return true;
  out.resize(at);
  return false;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) Fail("SHA-256 failed");
  return Hex(digest, length);
}

// Puts the small files' streams in bundles (see the top of this file): a
// bundle of the previous list stays while its unchanged streams fill at
// least half of it; every other small stream goes to a new bundle, in path
// order, files of equal bytes sharing one stream. Returns how many bundles
// were written.
size_t Bundle(Tree& tree, const Options& o) {
  std::vector<size_t> small;
  std::map<std::string, uint64_t> live;  // bytes of each previous bundle that the new list still uses
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const Entry& e = tree.entries[i];
    if (tree.self == i || e.packedSize == 0 || e.packedSize > kBundledMax) continue;
    small.push_back(i);
    if (!e.oldSrc.empty()) live[e.oldSrc] += e.packedSize;
  }
  std::error_code ec;
  std::set<std::string> kept;
  for (const auto& [src, bytes] : live) {
    const uintmax_t size = fs::file_size(o.server / src, ec);
    if (!ec && bytes * 2 >= size) kept.insert(src);
  }
  size_t written = 0;
  std::string bytes;
  std::vector<size_t> members;
  std::map<std::string, int64_t> placed;  // the streams of the bundle being filled, by their file's SHA-256
  const auto close = [&] {
    if (bytes.empty()) return;
    const std::string src = BundleSourceOf(Sha256Hex(bytes));
    const fs::path file = o.server / src;
    if (!fs::exists(file, ec)) {
      fs::create_directories(file.parent_path(), ec);
      WriteSynced(TempOf(file), bytes);
      Rename(TempOf(file), file);
      ++written;
    }
    for (size_t i : members) tree.entries[i].src = src;
    bytes.clear(), members.clear(), placed.clear();
  };
  for (size_t i : small) {
    Entry& e = tree.entries[i];
    if (kept.count(e.oldSrc)) {
      e.src = e.oldSrc, e.offset = e.oldOffset;
      continue;
    }
    auto same = placed.find(e.sha256);
    if (same == placed.end()) {
      if (bytes.size() + e.packedSize > kBundleBytes) close();
      const int64_t at = static_cast<int64_t>(bytes.size());
      const bool read = e.packedNow           ? ReadSlice(TempOf(e.packed), 0, e.packedSize, bytes)
                        : !e.oldSrc.empty()   ? ReadSlice(o.server / e.oldSrc, static_cast<uint64_t>(e.oldOffset),
                                                          e.packedSize, bytes)
                                              : ReadSlice(ObjectOf(o.server, e.sha256), 0, e.packedSize, bytes);
      if (!read) Fail("cannot read the packed bytes of " + e.path);
      same = placed.emplace(e.sha256, at).first;
    }
    e.offset = same->second;
    members.push_back(i);
  }
  close();
  for (size_t i : small) {
    Entry& e = tree.entries[i];
    if (e.packedNow) fs::remove(TempOf(e.packed), ec);
    e.packedNow = false;
    e.packed = o.server / e.src;
  }
  return written;
}

// The static form: each new object takes its name (one that exists already
// holds the same bytes and stays as it is), then files.xml. Then what only
// the PHP form used goes (download.php, the .bz2 files named by path), and
// the objects neither the new list nor the previous one names.
void CommitStatic(const Options& o, Tree& tree, const State& previous, const Published& published,
                  const Signing& signing) {
  const size_t bundles = Bundle(tree, o);
  if (bundles) std::printf("wrote %zu %s of small files\n", bundles, bundles == 1 ? "bundle" : "bundles");
  std::error_code ec;
  for (Entry& e : tree.entries) {
    if (!e.src.empty()) continue;  // in a bundle
    const fs::path object = ObjectOf(o.server, e.sha256);
    if (e.packedNow) {
      fs::create_directories(object.parent_path(), ec);
      if (fs::exists(object, ec))
        fs::remove(TempOf(e.packed), ec);
      else
        Rename(TempOf(e.packed), object);
    }
    e.packed = object;
  }

  CommitManifest(o, ManifestBytes(Manifest(tree.entries, tree.self, signing, true)), signing);

  std::set<fs::path> keep = PreviousObjects(o.server, previous, published);
  for (const Entry& e : tree.entries) keep.insert(e.packed);
  if (fs::remove(o.server / "download.php", ec)) std::printf("removed download.php: a static list needs none\n");
  RemovePacked(o.server, PackedPaths(previous, published), keep);
  RemoveObjects(o.server, keep);
  RemoveObjects(o.server, keep, "bundles", IsBundleSource);
}

int NewKey(const Options& o) {
  std::string error;
  if (!WriteNewKeyPair(o.newKey.string(), error)) Fail(error);
  std::printf(
      "wrote the private key to %s (mode 0600) and the public key to %s.pub\n"
      "Keep %s private and off the server: publish --key %s signs with it.\n"
      "Brand launchers with the public key: setsmith.exe ... --public-key %s.pub\n",
      o.newKey.c_str(), o.newKey.c_str(), o.newKey.c_str(), o.newKey.c_str(), o.newKey.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  // Letter case is folded as Windows folds it, beyond ASCII too.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const Options o = Parse(argc, argv);
  if (!o.newKey.empty()) return NewKey(o);
  CheckFolders(o);
  const std::unique_ptr<SigningKey> key = LoadKey(o);
  const std::vector<PublishRule> rules = LoadRules(o.rules);
  Tree tree = Collect(o, rules);
  ReportRefusals(tree, o);
  ReportLeftOut(tree);

  MakeServerFolder(o);
  RemoveLeftovers(o.server);
  const State previous = ReadState(o.server / ".publish-state");
  const Published published = ReadPublished(o.server / "files.xml");
  Signing signing;
  if (key) {
    const long long last = std::max(previous.version, published.version);
    if (last >= kMaxVersion) Fail("the previous list's version " + std::to_string(last) + " is out of range");
    signing = {key.get(), last + 1, ExpiryDate(o.expiresDays)};
  }

  std::vector<Entry>& entries = tree.entries;
  const size_t packed = PackAll(entries, previous, published, o);
  const size_t restamped = Stamp(entries, tree.self, published, previous);
  if (o.staticForm)
    CommitStatic(o, tree, previous, published, signing);
  else
    CommitPhp(o, tree, previous, published, signing);
  double mark = std::max(previous.mark, published.newest);
  for (const Entry& e : entries) mark = std::max(mark, e.timestamp);
  WriteState(o.server / ".publish-state", entries, mark, std::max({previous.version, published.version, signing.version}),
             o.staticForm);

  std::printf("published %zu files (%zu packed, %zu unchanged, %zu with a new timestamp)%s to %s%s\n",
              entries.size(), packed, entries.size() - packed, restamped,
              tree.self ? ", with the launcher as self entry" : "", o.server.string().c_str(),
              o.staticForm ? " as static objects" : "");
  if (key) std::printf("signed: version %lld, expires %s\n", signing.version, signing.expires.c_str());
  return 0;
}
