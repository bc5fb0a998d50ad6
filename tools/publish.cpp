// publish: turns a client folder into the folder the update server serves:
// one .bz2 per file, files.xml describing them (with the launcher as its
// self entry), and download.php for batch requests. Run it again after a
// change: files that did not change keep their .bz2.
#include <bzlib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
const char* const kUsage =
    "usage: publish [options] CLIENT_DIR SERVER_DIR\n"
    "\n"
    "Writes SERVER_DIR/files.xml, one SERVER_DIR/<path>.bz2 per client file and\n"
    "SERVER_DIR/download.php. Files unchanged since the last run keep their .bz2.\n"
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

struct Options {
  fs::path client, server, rules, php = LAUNCHER_DEFAULT_PHP;
  std::string launcher = "launcher.exe";
  bool self = true, quiet = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

struct Rule {
  bool critical;  // else once
  std::string pattern;
};

struct Entry {
  std::string path;  // with backslashes
  fs::path source, packed;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string md5;
  uint64_t packedSize = 0;
  double timestamp = 0;
  bool critical = false, once = false, reused = false;
  std::string error;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "publish: %s\n", message.c_str());
  std::exit(1);
}

bool Match(const char* p, const char* s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      for (const char* t = s;; ++t) {
        if (Match(p + 1, t)) return true;
        if (!*t) return false;
      }
    }
    if (!*s || (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*s))))
      return false;
  }
  return !*s;
}

std::string Backslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::vector<Rule> ReadRules(const fs::path& file) {
  std::vector<Rule> rules;
  if (file.empty()) return rules;
  std::ifstream in(file);
  if (!in) Fail("cannot read the rules file " + file.string());
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::string kind, pattern;
    words >> kind >> pattern;
    if ((kind != "critical" && kind != "once") || pattern.empty())
      Fail(file.string() + ":" + std::to_string(number) + ": expected \"critical PATTERN\" or \"once PATTERN\"");
    rules.push_back({kind == "critical", Backslashes(pattern)});
  }
  return rules;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}

std::string TimestampHex(double t) {
  uint64_t bits;
  std::memcpy(&bits, &t, 8);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(bits));
  return buf;
}

// The file's modification time as a day count since 1899-12-30 (larger is
// newer), the form the launcher compares.
double DayStamp(int64_t unixNanos) { return static_cast<double>(unixNanos) / 1e9 / 86400.0 + 25569.0; }

int64_t MTime(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Compresses source into packed while computing the MD5 of the plain bytes.
void Pack(Entry& e) {
  std::ifstream in(e.source, std::ios::binary);
  if (!in) {
    e.error = "cannot read " + e.source.string();
    return;
  }
  fs::create_directories(e.packed.parent_path());
  const fs::path temp = e.packed.string() + ".tmp";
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
  if (!out) {
    e.error = "cannot write " + temp.string();
    return;
  }
  fs::rename(temp, e.packed);
  e.md5 = Hex(digest, 16);
  e.packedSize = fs::file_size(e.packed);
}

// What the last run published: path -> size, mtime, md5, packed size.
std::map<std::string, Entry> ReadState(const fs::path& file) {
  std::map<std::string, Entry> state;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Entry e;
    long long mtime = 0;
    unsigned long long size = 0, packed = 0;
    words >> size >> mtime >> e.md5 >> packed;
    std::getline(words >> std::ws, e.path);
    if (e.path.empty()) continue;
    e.size = size, e.mtime = mtime, e.packedSize = packed;
    state[e.path] = e;
  }
  return state;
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
}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!fs::is_directory(o.client)) Fail("no client folder at " + o.client.string());
  std::error_code ec;
  fs::create_directories(o.server, ec);
  if (!fs::is_directory(o.server)) Fail("cannot create the server folder " + o.server.string());
  if (fs::equivalent(o.client, o.server)) Fail("the client and server folders must differ");
  if (!fs::is_regular_file(o.php)) Fail("no download.php at " + o.php.string());
  const std::vector<Rule> rules = ReadRules(o.rules);

  const fs::path stateFile = o.server / ".publish-state";
  std::map<std::string, Entry> previous = ReadState(stateFile);
  const fs::path serverAbs = fs::weakly_canonical(o.server);

  std::vector<Entry> entries;
  std::optional<Entry> self;
  for (auto it = fs::recursive_directory_iterator(o.client); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && fs::weakly_canonical(it->path()) == serverAbs) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    Entry e;
    e.source = it->path();
    const std::string rel = fs::relative(it->path(), o.client).generic_string();
    e.path = Backslashes(rel);
    e.packed = o.server / (rel + ".bz2");
    e.size = it->file_size();
    e.mtime = MTime(it->path());
    e.timestamp = DayStamp(e.mtime);
    for (const Rule& r : rules)
      if (Match(r.pattern.c_str(), e.path.c_str())) (r.critical ? e.critical : e.once) = true;
    if (o.self && e.path == o.launcher)
      self = e;
    else
      entries.push_back(e);
  }
  if (self) entries.push_back(*self);  // packed like the others, listed as the self entry
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::vector<Entry*> work;
  for (Entry& e : entries) {
    auto it = previous.find(e.path);
    if (it != previous.end() && it->second.size == e.size && it->second.mtime == e.mtime &&
        fs::exists(e.packed) && fs::file_size(e.packed) == it->second.packedSize) {
      e.md5 = it->second.md5;
      e.packedSize = it->second.packedSize;
      e.reused = true;
    } else {
      work.push_back(&e);
    }
  }

  std::atomic<size_t> next{0}, done{0};
  std::mutex progressLock;
  std::vector<std::thread> threads;
  Progress(0, work.size(), o.quiet);
  for (unsigned t = 0; t < std::min<size_t>(o.jobs, std::max<size_t>(work.size(), 1)); ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < work.size();) {
        Pack(*work[i]);
        std::lock_guard g(progressLock);
        Progress(++done, work.size(), o.quiet);
      }
    });
  for (auto& t : threads) t.join();
  if (!o.quiet && isatty(2) && !work.empty()) std::fputc('\n', stderr);
  for (const Entry& e : entries)
    if (!e.error.empty()) Fail(e.error);

  // Remove what the last run published for files that are gone.
  for (const auto& [path, old] : previous) {
    if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; })) {
      std::string rel = path;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      fs::remove(o.server / (rel + ".bz2"), ec);
    }
  }

  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("files");
  if (self) {
    const Entry& s = *std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == self->path; });
    pugi::xml_node n = root.append_child("self");
    n.append_attribute("path") = s.path.c_str();
    n.append_attribute("hash") = s.md5.c_str();
    n.append_attribute("size") = static_cast<long long>(s.packedSize);
  }
  for (const Entry& e : entries) {
    if (self && e.path == self->path) continue;
    pugi::xml_node n = root.append_child(e.critical ? "critical" : "normal");
    n.append_attribute("path") = e.path.c_str();
    n.append_attribute("hash") = e.md5.c_str();
    n.append_attribute("size") = static_cast<long long>(e.packedSize);
    n.append_attribute("timestamp") = TimestampHex(e.timestamp).c_str();
    if (e.once) n.append_attribute("once") = "once";
  }
  // The manifest goes last and in one step: a client never sees it name a
  // .bz2 that is not there yet.
  const fs::path temp = o.server / "files.xml.tmp";
  if (!doc.save_file(temp.c_str(), "  ", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf8))
    Fail("cannot write " + temp.string());
  fs::rename(temp, o.server / "files.xml");
  fs::copy_file(o.php, o.server / "download.php", fs::copy_options::overwrite_existing, ec);
  if (ec) Fail("cannot copy download.php: " + ec.message());

  std::ofstream state(stateFile, std::ios::trunc);
  for (const Entry& e : entries)
    state << e.size << ' ' << e.mtime << ' ' << e.md5 << ' ' << e.packedSize << ' ' << e.path << '\n';
  if (!state) Fail("cannot write " + stateFile.string());

  size_t reused = 0;
  for (const Entry& e : entries) reused += e.reused;
  std::printf("published %zu files (%zu packed, %zu unchanged)%s to %s\n", entries.size(), work.size(), reused,
              self ? ", with the launcher as self entry" : "", o.server.string().c_str());
  return 0;
}
