// One update run on a worker thread: fetch files.xml, read it, replace the
// updater when the manifest names another version of it, check the local
// files, download what is missing or out of date, record the newest
// timestamp, and enable Start and Full check again.
#pragma once
#include <bzlib.h>
#include <curl/curl.h>
#include <openssl/md5.h>
#include <memory>
#include <string>
#include <vector>
#include "Platform/Platform.h"
#include "Units/Engine/DisplayState.h"
#include "Units/Engine/file_utils.h"
#include "Vcl/Classes.h"
#include "Vcl/Threads.h"

constexpr int64_t SingleFileThreshold = 9437184;  // larger entries travel alone
constexpr uint32_t BatchSizeLimit = 18874368;     // a batch closes once its sizes pass this

// What the main form hands to each run: the controls and texts it reports
// to (the taskbar is given to the constructor on its own) and these.
struct DownloadSettings : DisplayTargets {
  UnicodeString address;    // base address, ends with "/"
  UnicodeString startPath;  // the game program, relative to the launcher's folder
  bool fullCheck = false;
};

class TDownloaderThread : public TThread {
public:
  // Built suspended; the creator starts it. An address without a final "/"
  // is reported and ends the process with exit code 1.
  TDownloaderThread(const DownloadSettings& settings, double* lastUpdate, TTaskbarProgress** taskbarList);
  ~TDownloaderThread() override;

  // The steps of a run, public so that tests can drive them one by one.
  bool FetchManifest();
  bool CheckPhase(std::vector<File>& list, int checkMode, double timestampThreshold);
  bool DownloadPhase(std::vector<File>& list);
  int SelfUpdate(const File& self);
  bool SendBatch(std::vector<File>& list);
  // Creates the folders of the listed paths; false after a folder that
  // could not be made (reported).
  bool CreateDirectories(const std::vector<File>& list);

  // libcurl callbacks.
  static size_t OnHeader(char* data, size_t size, size_t count, void* thread);
  static size_t OnManifestData(char* data, size_t size, size_t count, void* thread);
  static size_t OnStreamData(char* data, size_t size, size_t count, void* thread);

  TMemoryStream* ManifestBody() { return manifestBody_.get(); }
  int64_t BytesTotal() const { return bytesTotal_; }
  const std::string& Url() const { return url_; }
  // Moves the large entries (above SingleFileThreshold) to the front,
  // keeping their order; the sentinel stays last.
  static void LargeEntriesFirst(std::vector<File>& list);

protected:
  void Execute() override;

private:
  void Run();
  void EndSteps();
  void FetchFailed();
  void Flush();
  void ShowStatus(int id);
  void ShowLabels(bool download, bool speed);
  void SetTaskbarState(TTaskbarProgress::State state);
  void SetButtons(bool enabled);
  // Text id of the current language, read on the UI thread.
  UnicodeString Text(int id);
  void ManifestProgress();
  void StreamProgress();
  int64_t Counter() const;
  void ResetShared();
  bool SingleFile(std::vector<File>& list);
  // Opens the output of `current` and starts its MD5 and decoder.
  bool OpenOutput(bool firstOfSequence);
  void CloseOutput();
  size_t DecodeChunk(const char* data, size_t length);
  bool EntryDone(const std::vector<File>& list, size_t index) const;
  size_t CurrentIndex(const std::vector<File>& list) const { return static_cast<size_t>(current_ - list.begin()); }

  DownloadSettings settings_;
  double* lastUpdate_;
  DisplayState display_;
  bool buttonsEnabled_ = false;

  CURL* curl_ = nullptr;
  std::string url_;
  std::unique_ptr<TMemoryStream> manifestBody_;
  std::vector<File>::iterator current_;
  std::unique_ptr<Platform::File> file_;
  int lastBzResult_ = BZ_OK;
  int64_t bytesReceived_ = 0, bytesTotal_ = 0, bytesAtSample_ = 0;
  int64_t lastSample_ = 0, counterFrequency_ = 0;
  // The manifest's length: the Content-Length of the header step, or what
  // the total bar last had when the server sent none.
  int64_t manifestTotal_ = 0;
  // Decoding state of the entry being received.
  MD5_CTX md5_{};
  bz_stream strm_{};
  bool decoding_ = false;
  // Entries whose stream ended with a digest that did not match.
  int mismatches_ = 0;
  // The last answer of a server that was not bzip2 data (kept for the
  // process's life, like the decoder it comes from).
  static UnicodeString serverMessage_;
  // The launcher's own file name, for the ".new" rule.
  UnicodeString exeName_;
};

// MD5 of a whole file, streamed in 64 KiB blocks. A file that cannot be
// opened is reported (path, error number) and gives false.
bool HashFile(const UnicodeString& path, std::array<uint8_t, 16>& digest);
// One bzip2 stream of the whole buffer.
std::string CompressBuffer(const std::string& source, int blockSize100k, int verbosity, int workFactor);
