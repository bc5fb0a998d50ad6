// One update run on a worker thread: fetch files.xml, read it, replace the
// updater when the manifest names another version of it, check the local
// files, download what is missing or out of date, record the newest
// timestamp, and enable Start and Full check again.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "Platform/Platform.h"
#include "Units/Engine/DisplayState.h"
#include "Units/Engine/EntryReceiver.h"
#include "Units/Engine/ListTrust.h"
#include "Units/Engine/StreamLanes.h"
#include "Units/Engine/Transport.h"
#include "Units/Engine/file_utils.h"
#include "Vcl/Classes.h"
#include "Vcl/Threads.h"

constexpr int64_t SingleFileThreshold = 9437184;  // larger entries travel alone
// A large entry travels alone, by a request of its own; one that lies in a
// bundle comes with the others of its bundle, whatever its size.
inline bool TravelsAlone(const File& f) { return f.size > SingleFileThreshold && f.offset < 0; }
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
  // Further base addresses, tried in order when the one before them cannot
  // be reached: every file is checked against the list, so they need no
  // trust of their own.
  std::vector<UnicodeString> mirrors;
};

class TDownloaderThread : public TThread, private ReceiverEvents {
public:
  // Built suspended; the creator starts it. An address without a final "/"
  // is reported and ends the process with exit code 1.
  TDownloaderThread(const DownloadSettings& settings, double* lastUpdate);
  ~TDownloaderThread() override;

  // The steps of a run, public so that tools can drive them one by one.
  // Each reports its own failures to the user.
  bool FetchManifest();
  // With keys: the list's signature fetched and checked, then (after the
  // list is read) its version and expiry; a refusal is shown. Without keys
  // every list passes.
  bool CheckSignature();
  // The signature of the list as fetched: Accepted, Unsigned or BadSignature.
  ListVerdict SignatureVerdict();
  bool AcceptList(const ListHeader& header);
  bool CheckPhase(std::vector<File>& list, int checkMode, double timestampThreshold);
  bool DownloadPhase(std::vector<File>& list);
  // 0: nothing to do; 1: the new version is in place and the process ends;
  // -1: it failed (reported).
  int SelfUpdate(const File& self);
  // Creates the folders of the listed paths; false after a folder that
  // could not be made (reported).
  bool CreateDirectories(const std::vector<File>& list);

  // Moves the entries that travel alone to the front,
  // keeping their order; the sentinel stays last.
  static void LargeEntriesFirst(std::vector<File>& list);

protected:
  void Execute() override;

private:
  class ManifestSink;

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
  int64_t Counter() const;

  // The requests of a download phase: one entry alone (its own GET), or the
  // rest in batches through download.php.
  bool SingleFile(EntryReceiver& receiver);
  bool SendBatch(EntryReceiver& receiver);
  // One request (attempt makes it), tried again after transient failures
  // as the limits allow; a failure is shown.
  bool Request(EntryReceiver& receiver, const std::function<EntryReceiver::Outcome()>& attempt, bool batch);
  // Before attempt n (1, 2, ...) of a transient failure: false when the
  // retries are used up. Shows the status and pauses.
  bool RetryAllowed(int attempt);
  // The box of a failed request, and status text 3.
  void ReportFailure(const ReceiveFailure& failure, bool batch);
  void ShowMismatches(EntryReceiver& receiver);
  // ReceiverEvents: what the window shows while entries arrive.
  void EntryStarted(const File& entry, bool first) override;
  void Progress(int64_t received, int64_t entryBytes) override;
  void Resumed(const File& entry, int64_t offset) override;
  DecodePool& Pool();
  void Pause(long ms);
  void Refuse(ListVerdict verdict, const ListHeader& header, std::optional<uint64_t> floor);
  bool Keyed() const { return !settings_.publicKeys.empty(); }
  DigestKind Kind() const { return Keyed() ? DigestKind::Sha256 : DigestKind::Md5; }
  UnicodeString ListAddress() const { return Base() + u"files.xml"; }
  // The base address in use: the first, or the mirror that replaced it.
  const UnicodeString& Base() const { return bases_[base_]; }
  // After a failure of the address in use that another may not have (no
  // connection, no answer in time, a 5xx): the next address, if there is
  // one; it stays for the rest of the run.
  bool SwitchBase(const TransferResult& result);
  // A status that ends the run (6 or 7), naming the mirror that served it
  // when one did.
  void ShowDone(int id);
  // Where an entry's stream is: its static name, or its path and ".bz2".
  std::string EntryUrl(const File& entry) const;
  // The entries of a list without a batch endpoint: each by a GET of its own.
  bool SendEach(EntryReceiver& receiver);

  DownloadSettings settings_;
  double* lastUpdate_;
  DisplayState display_;
  bool buttonsEnabled_ = false;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<TMemoryStream> manifestBody_;
  // Declared before what uses it: jobs end before the pool does.
  std::unique_ptr<DecodePool> pool_;
  int64_t bytesTotal_ = 0, bytesAtSample_ = 0;
  int64_t lastSample_ = 0, counterFrequency_ = 0;
  int64_t lastFlush_ = 0;  // Counter() at the last flush
  // The manifest's length: the Content-Length of the header step, or what
  // the total bar last had when the server sent none.
  int64_t manifestTotal_ = 0;
  // The launcher's own file name, for the ".new" rule.
  UnicodeString exeName_;
  std::vector<UnicodeString> bases_;
  size_t base_ = 0;
  bool getOnly_ = false;  // the list's server has no batch endpoint
};

