// The parallel check of local files: one worker per logical processor, all
// taking entries from one shared index under one lock.
#pragma once
#include <atomic>
#include <vector>
#include "Units/Engine/file_utils.h"
#include "Vcl/Threads.h"

class TALProgressBar;

class TCheckerThread : public TThread {
public:
  // Starts running at once.
  TCheckerThread(TALProgressBar* bar, TMutex* mutex, int* checkIndex, std::vector<File>* list, int checkMode,
                 double timestampThreshold);
  ~TCheckerThread() override;

protected:
  void Execute() override;

private:
  // Shows the index this worker took last on the total bar (UI thread).
  void ShowCheckProgress(int64_t index);
  TALProgressBar* bar_;
  TMutex* mutex_;
  int* checkIndex_;
  std::vector<File>* list_;
  int checkMode_;
  double timestampThreshold_;
  std::atomic<int64_t> currentIndex_{0};
};
