// One update run on a worker thread: fetch files.xml, read it, replace the
// updater when the manifest names another version of it, check the local
// files, download what is missing or out of date, record the newest
// timestamp, and enable Start and Full check again.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "Platform/Platform.h"
#include "Units/Engine/DisplayState.h"
#include "Units/Engine/EntryWriter.h"
#include "Units/Engine/ListTrust.h"
#include "Units/Engine/StreamLanes.h"
#include "Units/Engine/Transport.h"
#include "Units/Engine/file_utils.h"
#include "Vcl/Classes.h"
#include "Vcl/Threads.h"

constexpr int64_t SingleFileThreshold = 9437184;  // larger entries travel alone
constexpr uint32_t BatchSizeLimit = 18874368;     // a batch closes once its sizes pass this

// What the main form hands to each run.
struct DownloadSettings {
  RunView* view = nullptr;  // what the run reports to; outlives the run
  UnicodeString address;    // base address, ends with "/"
  UnicodeString startPath;  // the game program, relative to the launcher's folder
  bool fullCheck = false;
  TransferLimits limits;
  TransportFactory transport;  // empty: libcurl
  unsigned decodeThreads = 0;  // threads that decode; 0: one per processor
  // The operator's keys: with any, only a list signed by one of them is
  // taken, and files are checked by SHA-256.
  std::vector<PublicKey> publicKeys;
};

class TDownloaderThread : public TThread {
public:
  // Built suspended; the creator starts it. An address without a final "/"
  // is reported and ends the process with exit code 1.
  TDownloaderThread(const DownloadSettings& settings, double* lastUpdate);
  ~TDownloaderThread() override;

  // The steps of a run, public so that tests can drive them one by one.
  // Each reports its own failures to the user.
  bool FetchManifest();
  // With keys: the list's signature fetched and checked, then (after the
  // list is read) its version and expiry; a refusal is shown. Without keys
  // every list passes.
  bool CheckSignature();
  bool AcceptList(const ListHeader& header);
  bool CheckPhase(std::vector<File>& list, int checkMode, double timestampThreshold);
  bool DownloadPhase(std::vector<File>& list);
  // 0: nothing to do; 1: the new version is in place and the process ends;
  // -1: it failed (reported).
  int SelfUpdate(const File& self);
  bool SendBatch(std::vector<File>& list);
  // Creates the folders of the listed paths; false after a folder that
  // could not be made (reported).
  bool CreateDirectories(const std::vector<File>& list);

  TMemoryStream* ManifestBody() { return manifestBody_.get(); }
  int64_t BytesTotal() const { return bytesTotal_; }
  const std::string& Url() const { return url_; }
  // Moves the large entries (above SingleFileThreshold) to the front,
  // keeping their order; the sentinel stays last.
  static void LargeEntriesFirst(std::vector<File>& list);

protected:
  void Execute() override;

private:
  class ManifestSink;
  class StreamSink;
  // Why a transfer of entries stopped early, when the sink stopped it.
  struct Failure {
    enum Kind { None, CannotCreate, CannotReplace, WriteFailed, Damaged, TooLong, NotBzip2, ExtraData } kind = None;
    UnicodeString path;
    unsigned long errorNumber = 0;
    int decoderResult = 0;
  };
  // What became of one request carrying entries.
  enum class Outcome { Complete, Transient, Failed };

  void Run();
  void EndSteps();
  void Flush();
  // Flushes a transfer's progress at most kFramesPerSecond times a second;
  // pending state changes go at once.
  void FlushProgress();
  void ShowStatus(int id);
  void SetButtons(bool enabled);
  // Text id of the current language, read on the UI thread.
  UnicodeString Text(int id);
  void ManifestProgress();
  void StreamProgress();
  int64_t Counter() const;
  bool SingleFile(std::vector<File>& list);

  // The answer of one request: the streams of the entries from current_
  // on. Complete when every entry up to index last has been received.
  Outcome ReceiveEntries(std::vector<File>& list, const TransferRequest& request, size_t last);
  // The same, tried again after transient failures as the limits allow;
  // never Transient.
  Outcome ReceiveWithRetries(std::vector<File>& list, const TransferRequest& request, size_t last);
  // Before attempt n (1, 2, ...) of a transient failure: false when the
  // retries are used up. Shows the status and pauses.
  bool RetryAllowed(int attempt);
  // The box of a failed transfer at current_, status text 3.
  void ReportTransferFailure(const UnicodeString& reason, bool batch);
  bool OnStreamData(const char* data, size_t length);
  // The entry after `it` that expects a stream of its own.
  std::vector<File>::iterator NextEntry(std::vector<File>::iterator it) const;
  // The name an entry's bytes are written under.
  UnicodeString WriteName(const File& f, bool firstOfSequence) const;
  // Replaces the entry's target with its whole, verified bytes; false when
  // the target cannot be replaced (the failure recorded).
  bool CommitEntry(EntryWriter& w, const UnicodeString& path);
  // Records why an entry's writer stopped; `head` is the start of what the
  // server sent for it, shown when it is not bzip2 data.
  void RecordWriterFailure(const EntryWriter& w, const UnicodeString& path, std::string_view head);
  void OpenWriter();
  // A batch answer: its streams decoded on the pool, settled in order.
  bool OnBatchData(const char* data, size_t length);
  bool OpenLane(size_t ordinal, StreamLanes::Target& target);
  // Commits or reports one stream of a batch; false when the transfer
  // cannot go on.
  bool SettleLane(StreamLanes::Settled& settled);
  DecodePool& Pool();
  void ShowMismatches();
  void Pause(long ms);
  void Refuse(ListVerdict verdict, const ListHeader& header, std::optional<uint64_t> floor);
  bool Keyed() const { return !settings_.publicKeys.empty(); }
  DigestKind Kind() const { return Keyed() ? DigestKind::Sha256 : DigestKind::Md5; }
  UnicodeString ListAddress() const { return settings_.address + u"files.xml"; }

  DownloadSettings settings_;
  double* lastUpdate_;
  DisplayState display_;
  bool buttonsEnabled_ = false;
  std::unique_ptr<Transport> transport_;

  std::string url_;
  std::unique_ptr<TMemoryStream> manifestBody_;
  std::vector<File>::iterator current_, end_;
  // Declared before what uses it: jobs end before the pool does.
  std::unique_ptr<DecodePool> pool_;
  std::unique_ptr<EntryWriter> writer_;
  std::unique_ptr<StreamLanes> lanes_;
  // The entry of each stream of a batch answer, by its place in the answer;
  // one more for where the list goes on after the last.
  std::vector<std::vector<File>::iterator> ordinals_;
  int64_t requestStart_ = 0;  // bytesReceived_ when the request began
  Failure failure_;
  TransferResult lastResult_;
  std::vector<UnicodeString> pendingMismatches_;  // shown once the transfer has returned
  int mismatches_ = 0;
  int64_t bytesReceived_ = 0, bytesTotal_ = 0, bytesAtSample_ = 0;
  int64_t entryStart_ = 0;  // bytesReceived_ when the current entry began
  int64_t lastSample_ = 0, counterFrequency_ = 0;
  int64_t lastFlush_ = 0;  // Counter() at the last flush
  // The manifest's length: the Content-Length of the header step, or what
  // the total bar last had when the server sent none.
  int64_t manifestTotal_ = 0;
  // The last answer of a server that was not bzip2 data, as text.
  UnicodeString serverMessage_;
  // The launcher's own file name, for the ".new" rule.
  UnicodeString exeName_;
};

// A server's answer shown to the user: only text (markup, control and
// non-text bytes dropped, blanks collapsed), at most a few hundred
// characters.
UnicodeString ReadableServerText(std::string_view bytes);
