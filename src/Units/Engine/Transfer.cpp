// Moving bytes from the server to the disk: the manifest into memory, and
// every listed entry as a bzip2 stream that is decoded, hashed and written
// in one pass.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include "Units/Engine/DownloaderThread.h"
#include "Units/Skin/ALProgressBar.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // OpenSSL 3 keeps MD5_* but deprecates them

UnicodeString TDownloaderThread::serverMessage_;

namespace {
constexpr size_t kBlock = 65536;

UnicodeString ChunkText(const char* data, size_t length) {
  return Platform::AnsiToUnicode(std::string_view(data, length));
}

UnicodeString ErrorCaption() { return IntToStr(static_cast<long long>(Platform::LastErrorNumber())); }
}  // namespace

void ApplyTransferDefaults(CURL* h) {
  // Every chunk libcurl delivers costs one flush on the UI thread: larger
  // chunks keep that cost small next to decoding.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
#ifdef _WIN32
  // OpenSSL knows no certificates of its own on Windows: verify against the
  // system's store instead.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

void TDownloaderThread::ResetShared() {
  curl_easy_reset(curl_);
  ApplyTransferDefaults(curl_);
}

// ------------------------------------------------------------ the manifest

bool TDownloaderThread::FetchManifest() {
  manifestBody_ = std::make_unique<TMemoryStream>();
  url_ = Platform::UnicodeToAnsi(settings_.address + u"files.xml");
  ResetShared();
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &TDownloaderThread::OnManifestData);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &TDownloaderThread::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  ShowLabels(true, true);
  display_.SetSpeedText(UnicodeString());
  Flush();
  Synchronize([this] { manifestTotal_ = settings_.totalBar->Max(); });
  lastSample_ = Counter();
  const CURLcode result = curl_easy_perform(curl_);
  ResetShared();
  return result == CURLE_OK;
}

size_t TDownloaderThread::OnHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<TDownloaderThread*>(p);
  const size_t length = size * count;
  const std::string line(data, length);
  if (line.find("Content-Length:") != std::string::npos) {
    long long value = 0;
    if (std::sscanf(line.c_str() + line.find(':') + 1, "%lld", &value) == 1) {
      t->manifestTotal_ = value;
      t->display_.SetFilePosition(0).SetFileMax(value).SetTotalPosition(0).SetTotalMax(value);
      t->Flush();
    }
  }
  return length;
}

size_t TDownloaderThread::OnManifestData(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<TDownloaderThread*>(p);
  const size_t length = size * count;
  t->manifestBody_->Write(data, static_cast<int64_t>(length));
  t->ManifestProgress();
  return length;
}

// ------------------------------------------------------------ the download phase

bool TDownloaderThread::CreateDirectories(const std::vector<File>& list) {
  std::set<UnicodeString> folders;
  for (const File& f : list)
    for (size_t at = f.path.find(u'\\'); at != UnicodeString::npos; at = f.path.find(u'\\', at + 1))
      folders.insert(f.path.substr(0, at));
  for (const UnicodeString& folder : folders) {
    if (folder.empty() || Platform::DirectoryExists(folder)) continue;
    if (!Platform::MakeDirectory(folder)) {
      Platform::ShowMessageBox(folder, ErrorCaption(), Platform::mbOK);
      return false;
    }
  }
  return true;
}

bool TDownloaderThread::DownloadPhase(std::vector<File>& list) {
  // A folder that cannot be made leaves its files nowhere to go: the phase
  // fails instead of reporting every file of it.
  if (!CreateDirectories(list)) {
    ShowStatus(3);
    Flush();
    return false;
  }
  if (list.empty()) {
    ShowStatus(7);
    Flush();
    return true;
  }
  if (!Platform::ForceDirectories(Platform::FolderPart(Platform::ExeFolder() + settings_.startPath)))
    Platform::ShowMessageBox(u"Nie utworzono dla run_custom", UnicodeString(), Platform::mbOK | Platform::mbIconError);
  SetTaskbarState(TTaskbarProgress::Normal);
  current_ = list.begin();
  bytesReceived_ = 0;
  mismatches_ = 0;
  display_.SetTotalPosition(0).SetTotalMax(bytesTotal_);
  Flush();
  lastSample_ = Counter();
  for (;;) {
    if (current_->size > SingleFileThreshold) {
      if (!SingleFile(list)) return false;
      continue;
    }
    return SendBatch(list);
  }
}

bool TDownloaderThread::SingleFile(std::vector<File>& list) {
  const size_t index = CurrentIndex(list);
  auto fail = [this] {
    CloseOutput();
    Platform::ShowMessageBox(current_->path, u"Unable to download...", Platform::mbOK | Platform::mbIconError);
    ShowStatus(3);
    Flush();
    return false;
  };
  CURL* h = curl_easy_init();
  if (!h) return fail();
  ApplyTransferDefaults(h);
  UnicodeString path = current_->path;
  std::replace(path.begin(), path.end(), u'\\', u'/');
  const std::string utf8 = ToUtf8(path);
  char* escaped = curl_easy_escape(h, utf8.c_str(), static_cast<int>(utf8.size()));
  const std::string address = Platform::UnicodeToAnsi(settings_.address) + (escaped ? escaped : "") + ".bz2";
  curl_free(escaped);
  url_.clear();
  for (size_t at = 0; at < address.size(); ++at) {
    if (address.compare(at, 3, "%2F") == 0) {
      url_ += '/';
      at += 2;
    } else {
      url_ += address[at];
    }
  }
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TDownloaderThread::OnStreamData);
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  const CURLcode result = curl_easy_perform(h);
  curl_easy_cleanup(h);
  // An answer that ends before the entry's stream did is a failure too:
  // asking again could go on for ever.
  if (result != CURLE_OK || !EntryDone(list, index)) return fail();
  return true;
}

bool TDownloaderThread::EntryDone(const std::vector<File>& list, size_t index) const {
  return CurrentIndex(list) > index;
}

// ------------------------------------------------------------ the decoder

bool TDownloaderThread::OpenOutput(bool firstOfSequence) {
  UnicodeString name = current_->path;
  if (firstOfSequence && name == exeName_) name += u".new";  // the running updater cannot be replaced in place
  file_ = std::make_unique<Platform::File>(name, Platform::File::Mode::Write, firstOfSequence);
  if (!file_->IsOpen()) {
    file_.reset();
    return false;
  }
  if (!MD5_Init(&md5_)) throw Exception(u"Assertion failure: MD5_Init (Units\\DownloaderThread)");
  if (decoding_) BZ2_bzDecompressEnd(&strm_);
  // A new decoder for the new entry; the input not yet decoded stays.
  char* const nextIn = strm_.next_in;
  const unsigned availIn = strm_.avail_in;
  strm_ = bz_stream{};
  if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK)
    throw Exception(u"Assertion failure: BZ2_bzDecompressInit (Units\\DownloaderThread)");
  strm_.next_in = nextIn;
  strm_.avail_in = availIn;
  decoding_ = true;
  return true;
}

void TDownloaderThread::CloseOutput() { file_.reset(); }

size_t TDownloaderThread::OnStreamData(char* data, size_t size, size_t count, void* p) {
  return static_cast<TDownloaderThread*>(p)->DecodeChunk(data, size * count);
}

size_t TDownloaderThread::DecodeChunk(const char* data, size_t length) {
  if (bytesReceived_ == 0) {
    if (!OpenOutput(true)) {
      Platform::ShowMessageBox(Text(16), ErrorCaption(), Platform::mbOK | Platform::mbIconError);
      return 0;
    }
    ShowLabels(true, true);
    display_.SetStatus(-4, current_->path).SetFilePosition(0).SetFileMax(current_->size).SetSpeedText(UnicodeString());
    Flush();
    bytesAtSample_ = 0;
  }
  strm_.next_in = const_cast<char*>(data);
  strm_.avail_in = static_cast<unsigned>(length);
  char buffer[kBlock];
  bool outputFull = false;
  // A call that fills the whole output block may hold more decoded bytes
  // back: keep calling until it does not, even when the input is used up,
  // or the last bytes of a stream would wait for a chunk that never comes.
  while (strm_.avail_in > 0 || outputFull) {
    const unsigned before = strm_.avail_in;
    strm_.next_out = buffer;
    strm_.avail_out = kBlock;
    const int r = BZ2_bzDecompress(&strm_);
    lastBzResult_ = r;
    const size_t n = kBlock - strm_.avail_out;
    outputFull = strm_.avail_out == 0;
    if (r == BZ_OK || r == BZ_STREAM_END) {
      if (n > 0 && !MD5_Update(&md5_, buffer, n)) throw Exception(u"Assertion failure: MD5_Update (Units\\DownloaderThread)");
      const long long written = n > 0 && file_ ? file_->Write(buffer, n) : 0;
      if (written != static_cast<long long>(n)) {
        const UnicodeString caption = ErrorCaption();
        Platform::ShowMessageBox(u"n = " + IntToStr(written < 0 ? 0 : written) +
                                     u", sizeof(buffer) - strm.avail_out = " + IntToStr(static_cast<long long>(n)),
                                 caption, Platform::mbOK | Platform::mbIconError);
        CloseOutput();
        return 0;
      }
      if (r == BZ_OK) {
        if (n == 0 && before == strm_.avail_in) break;  // no progress possible without more input
        continue;
      }
      outputFull = false;
      std::array<uint8_t, 16> md{};
      MD5_Final(md.data(), &md5_);
      CloseOutput();
      BZ2_bzDecompressEnd(&strm_);
      decoding_ = false;
      if (md != current_->hash) {
        ++mismatches_;
        Platform::ShowMessageBox(u"Hashes mismatch!", current_->path, Platform::mbOK | Platform::mbIconError);
      }
      ++current_;
      while (current_->size == 0 && !current_->path.empty()) ++current_;
      if (current_->path.empty() && current_->size == 0) continue;  // the sentinel: more input is an error
      if (!OpenOutput(false)) {
        // No place for the next entry's bytes: stop here, the phase fails.
        Platform::ShowMessageBox(current_->path, ErrorCaption(), Platform::mbOK);
        return 0;
      }
      display_.SetStatus(-4, current_->path).SetFilePosition(0).SetFileMax(current_->size);
      continue;
    }
    if (r == BZ_DATA_ERROR_MAGIC) {
      BZ2_bzDecompressEnd(&strm_);
      serverMessage_ = ChunkText(data, length);
      strm_ = bz_stream{};
      if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK) throw Exception(u"309");
      bytesReceived_ += static_cast<int64_t>(length - before);
      return 0;
    }
    CloseOutput();
    BZ2_bzDecompressEnd(&strm_);
    decoding_ = false;
    Platform::ShowMessageBox(ChunkText(data, length), u"BZ_Error: " + IntToStr(r), Platform::mbOK);
    return 0;
  }
  bytesReceived_ += static_cast<int64_t>(length);
  StreamProgress();
  return length;
}
