// Many small entries in one request: a POST to download.php naming them in
// a bzip2-compressed list; the answer is their streams back to back.
#include "Units/Engine/DownloaderThread.h"

bool TDownloaderThread::SendBatch(std::vector<File>& list) {
  url_ = Platform::UnicodeToAnsi(settings_.address + u"download.php");
  size_t i = static_cast<size_t>(current_ - list.begin());
  const size_t sentinel = list.size() - 1;
  // Transient failures are retried from the entry that was waiting, as many
  // times as the limits allow; an entry that arrives starts the count anew.
  UnicodeString retryPath;
  int attempt = 0;
  uint32_t sum = 0;
  std::string names, body;
  for (;;) {
    if (i == sentinel) {
      // A file that arrived with another digest kept its old bytes: the
      // phase has not succeeded and the state file stays.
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
    body = "files=" + EscapeUrl(CompressBuffer(names, 9, 0, 0));
    sum = 0;
    names.clear();
    const Outcome outcome = ReceiveEntries(list, TransferRequest{url_, &body}, i);
    if (outcome == Outcome::Complete) {
      ++i;
      continue;
    }
    if (outcome == Outcome::Failed) return false;
    if (current_->path != retryPath) attempt = 0;
    retryPath = current_->path;
    if (!RetryAllowed(++attempt)) {
      ReportTransferFailure(UnicodeString(), true);
      return false;
    }
    i = static_cast<size_t>(current_ - list.begin());
  }
}
