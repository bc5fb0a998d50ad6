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
// download.php, and files.xml last. A publish that fails leaves the folder
// as it was; one that succeeds replaces each file in one step.
#include <bzlib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include <vector>
#include "PublishRules.h"

namespace fs = std::filesystem;

namespace {
const char* const kUsage =
    "usage: publish [options] CLIENT_DIR SERVER_DIR\n"
    "\n"
    "Writes SERVER_DIR/files.xml, one SERVER_DIR/<path>.bz2 per client file and\n"
    "SERVER_DIR/download.php. Files unchanged since the last run keep their .bz2\n"
    "and their timestamp; a changed or new file gets a timestamp above every one\n"
    "published before (at least the publish time).\n"
    "\n"
    "options:\n"
    "  --launcher NAME  the launcher's file in CLIENT_DIR, published as the self\n"
    "                   entry (default: launcher.exe; skipped when absent)\n"
    "  --no-self        publish no self entry\n"
    "  --rules FILE     lines \"critical PATTERN\" or \"once PATTERN\"; * and ? match\n"
    "                   within a path, / or \\ separate folders, # starts a comment\n"
    "  --php FILE       the download.php to copy (default: the one of this tool)\n"
    "  --jobs N         compression threads (default: every processor)\n"
    "  --quiet          no progress bar\n"
    "  --help           this text\n"
    "\n"
    "exit codes: 0 done, 1 failed, 2 wrong usage\n";

// Names of files being written; a run that was interrupted may leave some,
// and the next run removes them.
const char* const kTempSuffix = ".publish-tmp";

struct Options {
  fs::path client, server, rules, php = LAUNCHER_DEFAULT_PHP;
  std::string launcher = "launcher.exe";
  bool self = true, quiet = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

// What a file looked like when it was last published.
struct Seen {
  uint64_t size = 0, packedSize = 0;
  int64_t mtime = 0, ctime = -1;  // -1: not recorded (an older state file)
  std::string md5;
};

struct State {
  std::map<std::string, Seen> files;
  double mark = 0;  // the greatest timestamp ever published here
};

// The previous files.xml: each path's digest and timestamp.
struct Published {
  bool present = false;
  std::map<std::string, std::pair<std::string, double>> files;
  double newest = 0;
};

struct Entry {
  std::string path;  // with backslashes
  fs::path source, packed;
  uint64_t size = 0;
  int64_t mtime = 0, ctime = 0;
  std::string md5;
  uint64_t packedSize = 0;
  double timestamp = 0;
  bool critical = false, once = false;
  bool packedNow = false;  // a new .bz2 waits under its temporary name
  std::string error;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "publish: %s\n", message.c_str());
  std::exit(1);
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

fs::path TempOf(const fs::path& p) { return p.string() + kTempSuffix; }

// Compresses source into the temporary name of its .bz2 while computing the
// MD5 of the plain bytes.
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
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  bz_stream strm{};
  BZ2_bzCompressInit(&strm, 9, 0, 0);
  std::vector<char> inBuf(1 << 20), outBuf(1 << 20);
  bool eof = false;
  while (!eof) {
    in.read(inBuf.data(), static_cast<std::streamsize>(inBuf.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    eof = n < inBuf.size();
    EVP_DigestUpdate(md, inBuf.data(), n);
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
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  out.close();
  if (in.bad() || !out) {
    e.error = (in.bad() ? "cannot read " + e.source.string() : "cannot write " + temp.string());
    return;
  }
  e.md5 = Hex(digest, 16);
  e.packedSize = fs::file_size(temp, ec);
  e.packedNow = true;
}

std::optional<std::string> HashFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (in.bad()) return std::nullopt;
  return Hex(digest, 16);
}

// A file whose size and dates all match what was published keeps its .bz2
// unread. Any write changes the change time, which no tool can set back, so
// a file rewritten with its old size and modification time is still seen.
// Otherwise the file is hashed; bytes that did not change keep the old .bz2.
void PackIfChanged(Entry& e, const Seen* seen) {
  std::error_code ec;
  const bool packedThere = seen && fs::file_size(e.packed, ec) == seen->packedSize && !ec;
  if (packedThere && seen->size == e.size && seen->mtime == e.mtime && seen->ctime == e.ctime) {
    e.md5 = seen->md5, e.packedSize = seen->packedSize;
    return;
  }
  if (packedThere) {
    const auto md5 = HashFile(e.source);
    if (!md5) {
      e.error = "cannot read " + e.source.string();
      return;
    }
    if (*md5 == seen->md5) {
      e.md5 = *md5, e.packedSize = seen->packedSize;
      return;
    }
  }
  Pack(e);
}

// State file: a first line "publish-state 2 MARK", then one line per file
// "size mtime ctime md5 packedsize path". Files of the first form have no
// first line and no ctime.
State ReadState(const fs::path& file) {
  State state;
  std::ifstream in(file);
  std::string line;
  bool second = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (line.rfind("publish-state ", 0) == 0) {
      std::string tag, mark;
      int version = 0;
      words >> tag >> version >> mark;
      second = version == 2;
      if (auto t = TimestampFromHex(mark)) state.mark = *t;
      continue;
    }
    Seen s;
    long long mtime = 0, ctime = -1;
    unsigned long long size = 0, packed = 0;
    words >> size >> mtime;
    if (second) words >> ctime;
    words >> s.md5 >> packed;
    std::string path;
    std::getline(words >> std::ws, path);
    if (path.empty() || !words) continue;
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
  for (pugi::xml_node n : doc.document_element().children()) {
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

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "publish: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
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
    } else if (a == "--jobs") {
      o.jobs = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "publish: unknown option %s\n%s", a.c_str(), kUsage);
      std::exit(2);
    } else {
      positional.push_back(a);
    }
  }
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

void CheckFolders(const Options& o) {
  if (!fs::is_directory(o.client)) Fail("no client folder at " + o.client.string());
  std::error_code ec;
  fs::create_directories(o.server, ec);
  if (!fs::is_directory(o.server)) Fail("cannot create the server folder " + o.server.string());
  if (fs::equivalent(o.client, o.server)) Fail("the client and server folders must differ");
  if (!fs::is_regular_file(o.php)) Fail("no download.php at " + o.php.string());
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

// Every regular file of the client folder (the server folder left out when
// it lies inside), sorted by path; the launcher's own file last when it is
// published as the self entry.
std::vector<Entry> Collect(const Options& o, const std::vector<PublishRule>& rules, std::optional<size_t>& selfIndex) {
  const fs::path serverAbs = fs::weakly_canonical(o.server);
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(o.client); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && fs::weakly_canonical(it->path()) == serverAbs) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    Entry e;
    e.source = it->path();
    const std::string rel = fs::relative(it->path(), o.client).generic_string();
    e.path = WithBackslashes(rel);
    e.packed = o.server / (rel + ".bz2");
    struct stat st {};
    if (stat(e.source.c_str(), &st) != 0) Fail("cannot read " + e.source.string());
    e.size = static_cast<uint64_t>(st.st_size);
    e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    const PublishFlags flags = ClassifyPath(rules, e.path);
    e.critical = flags.critical, e.once = flags.once;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  selfIndex.reset();
  if (o.self)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].path == o.launcher) selfIndex = i;
  return entries;
}

// Hashes and packs on every processor; a failure removes what this run
// wrote and ends it with the folder as it was.
size_t PackAll(std::vector<Entry>& entries, const State& previous, const Options& o) {
  std::atomic<size_t> next{0}, done{0};
  std::mutex progressLock;
  std::vector<std::thread> threads;
  Progress(0, entries.size(), o.quiet);
  for (unsigned t = 0; t < std::min<size_t>(o.jobs, std::max<size_t>(entries.size(), 1)); ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < entries.size();) {
        Entry& e = entries[i];
        auto seen = previous.files.find(e.path);
        PackIfChanged(e, seen == previous.files.end() ? nullptr : &seen->second);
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

pugi::xml_document Manifest(const std::vector<Entry>& entries, std::optional<size_t> selfIndex) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("files");
  if (selfIndex) {
    const Entry& s = entries[*selfIndex];
    pugi::xml_node n = root.append_child("self");
    n.append_attribute("path") = s.path.c_str();
    n.append_attribute("hash") = s.md5.c_str();
    n.append_attribute("size") = static_cast<long long>(s.packedSize);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (selfIndex && i == *selfIndex) continue;
    const Entry& e = entries[i];
    pugi::xml_node n = root.append_child(e.critical ? "critical" : "normal");
    n.append_attribute("path") = e.path.c_str();
    n.append_attribute("hash") = e.md5.c_str();
    n.append_attribute("size") = static_cast<long long>(e.packedSize);
    n.append_attribute("timestamp") = TimestampHex(e.timestamp).c_str();
    if (e.once) n.append_attribute("once") = "once";
  }
  return doc;
}

void Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) Fail("cannot rename " + from.string() + " to " + to.string() + ": " + ec.message());
}

// What is written before files.xml is on the disk before files.xml names
// it, also after a power cut.
void SyncFolder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

void WriteState(const fs::path& file, const std::vector<Entry>& entries, double mark) {
  const fs::path temp = TempOf(file);
  {
    std::ofstream state(temp, std::ios::trunc);
    state << "publish-state 2 " << TimestampHex(mark) << '\n';
    for (const Entry& e : entries)
      state << e.size << ' ' << e.mtime << ' ' << e.ctime << ' ' << e.md5 << ' ' << e.packedSize << ' ' << e.path
            << '\n';
    if (!state) Fail("cannot write " + temp.string());
  }
  Rename(temp, file);
}

// The new .bz2 files take their names, then download.php, then files.xml;
// the .bz2 files of files that are gone go after files.xml stopped naming
// them.
void Commit(const Options& o, const std::vector<Entry>& entries, std::optional<size_t> selfIndex,
            const State& previous, const Published& published) {
  for (const Entry& e : entries)
    if (e.packedNow) Rename(TempOf(e.packed), e.packed);

  const fs::path php = o.server / "download.php";
  std::error_code ec;
  fs::copy_file(o.php, TempOf(php), fs::copy_options::overwrite_existing, ec);
  if (ec) Fail("cannot copy download.php: " + ec.message());
  Rename(TempOf(php), php);

  const fs::path manifest = o.server / "files.xml";
  if (!Manifest(entries, selfIndex)
           .save_file(TempOf(manifest).c_str(), "  ", pugi::format_default | pugi::format_write_bom,
                      pugi::encoding_utf8))
    Fail("cannot write " + TempOf(manifest).string());
  SyncFolder(o.server);
  Rename(TempOf(manifest), manifest);

  std::set<std::string> current;
  for (const Entry& e : entries) current.insert(e.path);
  for (const auto& [path, seen] : previous.files) {
    if (current.count(path)) continue;
    std::string rel = path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const fs::path gone = fs::path(rel).lexically_normal();
    // Only what this tool wrote: a state file edited by hand names nothing
    // outside the folder.
    if (gone.is_absolute() || gone.empty() || *gone.begin() == "..") continue;
    fs::remove(o.server / (gone.string() + ".bz2"), ec);
  }

  double mark = previous.mark;
  for (const Entry& e : entries) mark = std::max(mark, e.timestamp);
  WriteState(o.server / ".publish-state", entries, std::max(mark, published.newest));
}
}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  CheckFolders(o);
  const std::vector<PublishRule> rules = LoadRules(o.rules);
  RemoveLeftovers(o.server);
  const State previous = ReadState(o.server / ".publish-state");
  const Published published = ReadPublished(o.server / "files.xml");

  std::optional<size_t> selfIndex;
  std::vector<Entry> entries = Collect(o, rules, selfIndex);
  const size_t packed = PackAll(entries, previous, o);
  const size_t restamped = Stamp(entries, selfIndex, published, previous);
  Commit(o, entries, selfIndex, previous, published);

  std::printf("published %zu files (%zu packed, %zu unchanged, %zu with a new timestamp)%s to %s\n", entries.size(),
              packed, entries.size() - packed, restamped, selfIndex ? ", with the launcher as self entry" : "",
              o.server.string().c_str());
  return 0;
}
