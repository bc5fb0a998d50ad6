// The parallel check of local files: one worker per logical processor, all
// taking entries from one shared index under one lock.
#pragma once
#include <atomic>
#include <vector>
#include "Units/Engine/Codecs.h"
#include "Units/Engine/file_utils.h"
#include "Vcl/Threads.h"

class RunView;

class TCheckerThread : public TThread {
public:
  // Starts running at once. Progress goes to the view's total bar.
  TCheckerThread(RunView* view, TMutex* mutex, int* checkIndex, std::vector<File>* list,
                 int checkMode, double timestampThreshold, DigestKind kind = DigestKind::Md5);
  ~TCheckerThread() override;

protected:
  void Execute() override;

private:
  RunView* view_;
  TMutex* mutex_;
  int* checkIndex_;
  std::vector<File>* list_;
  int checkMode_;
  double timestampThreshold_;
  DigestKind kind_;
  std::atomic<int64_t> currentIndex_{0};
};

// The digest of a whole file, streamed in 64 KiB blocks. A file that
// cannot be opened is reported (path, error number) and gives false.
bool HashFile(const UnicodeString& path, DigestKind kind, ContentDigest& digest);
bool HashFile(const UnicodeString& path, Digest& md5);
