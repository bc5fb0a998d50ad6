// Many small entries in one request: a POST to download.php naming them in
// a bzip2-compressed list; the answer is their streams back to back.
#include "Units/Engine/DownloaderThread.h"

bool TDownloaderThread::SendBatch(EntryReceiver& receiver) {
  const std::string url = Platform::UnicodeToAnsi(settings_.address + u"download.php");
  const std::vector<File>& list = receiver.List();
  size_t i = receiver.Cursor();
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
      ShowStatus(receiver.Mismatches() ? 3 : 6);
      Flush();
      return receiver.Mismatches() == 0;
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
    const EntryReceiver::Outcome outcome = receiver.Receive(TransferRequest{url, &body}, i, true);
    ShowMismatches(receiver);
    if (Terminated()) return false;
    if (outcome == EntryReceiver::Outcome::Complete) {
      ++i;
      continue;
    }
    if (outcome == EntryReceiver::Outcome::Transient) {
      if (receiver.Waiting().path != retryPath) attempt = 0;
      retryPath = receiver.Waiting().path;
      if (RetryAllowed(++attempt)) {
        i = receiver.Cursor();
        continue;
      }
    }
    ReportFailure(receiver.Failure(), true);
    return false;
  }
}
