// Many small entries in one request: a POST to download.php naming them in
// a bzip2-compressed list; the answer is their streams back to back.
#include "Units/Engine/DownloaderThread.h"

std::string CompressBuffer(const std::string& source, int blockSize100k, int verbosity, int workFactor) {
  unsigned int length = static_cast<unsigned int>(source.size() * 1.01 + 1) + 600;
  std::string out(length, '\0');
  const int r = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(source.data()),
                                         static_cast<unsigned int>(source.size()), blockSize100k, verbosity,
                                         workFactor);
  if (r != BZ_OK) throw Exception(u"Assertion failure: BZ2_bzBuffToBuffCompress (Units\\DownloaderThread)");
  out.resize(length);
  return out;
}

bool TDownloaderThread::SendBatch(std::vector<File>& list) {
  ResetShared();
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &TDownloaderThread::OnStreamData);
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  url_ = Platform::UnicodeToAnsi(settings_.address + u"download.php");
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  UnicodeString retryPath;
  size_t i = CurrentIndex(list);
  uint32_t sum = 0;
  std::string names, body;
  const size_t sentinel = list.size() - 1;
  for (;;) {
    if (i == sentinel) {
      // A file that arrived with another digest was written but is not
      // current: the phase has not succeeded and the state file stays.
      ShowStatus(mismatches_ ? 3 : 6);
      Flush();
      return mismatches_ == 0;
    }
    sum += static_cast<uint32_t>(list[i].size & 0xFFFFFFFF);
    names += ToUtf8(list[i].path) + ".bz2*";
    if (sum <= BatchSizeLimit && i + 1 != sentinel) {
      ++i;
      continue;
    }
    names.pop_back();
    const std::string compressed = CompressBuffer(names, 9, 0, 0);
    char* escaped = curl_escape(compressed.data(), static_cast<int>(compressed.size()));
    body = "files=" + std::string(escaped ? escaped : "");
    curl_free(escaped);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    const CURLcode result = curl_easy_perform(curl_);
    sum = 0;
    names.clear();
    if (result == CURLE_OK && CurrentIndex(list) > i) {
      ++i;
      continue;
    }
    if (result == CURLE_OK) {
      // The answer ended before every stream of the batch had come: the
      // next streams would land in the wrong files.
      CloseOutput();
      Platform::ShowMessageBox(current_->path, u"Unable to download...", Platform::mbOK | Platform::mbIconError);
      ShowStatus(3);
      Flush();
      return false;
    }
    if (lastBzResult_ == BZ_DATA_ERROR_MAGIC && current_->path != retryPath) {
      retryPath = current_->path;
      i = CurrentIndex(list);
      continue;
    }
    CloseOutput();
    UnicodeString message = serverMessage_;
    if (message.compare(0, 7, u"Missing") == 0)
      message = message.size() > 12 ? message.substr(8, message.size() - 12) : UnicodeString();
    Platform::ShowMessageBox(message + u"\n" + Text(17), u"Unable to download...",
                             Platform::mbOK | Platform::mbIconError);
    ShowStatus(3);
    Flush();
    return false;
  }
}
