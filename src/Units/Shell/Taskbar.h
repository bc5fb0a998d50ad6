// The taskbar button's progress display of the main form's window.
#pragma once
#include <cstdint>
#include <vector>

// The taskbar button's progress (ITaskbarList3 on Windows 7 and later).
class TTaskbarProgress {
public:
  enum State { NoProgress, Normal };
  virtual ~TTaskbarProgress() = default;
  virtual void SetProgressState(State state) = 0;
  virtual void SetProgressValue(int64_t completed, int64_t total) = 0;
};

// The system's taskbar list for that window, or null when the system has
// none (before Windows 7) or it cannot be created. Starts with no progress.
TTaskbarProgress* CreateTaskbarProgress(void* mainWindow);

// The native build's stand-in: it records what it was told.
class RecordingTaskbar : public TTaskbarProgress {
public:
  void SetProgressState(State state) override { states.push_back(state); }
  void SetProgressValue(int64_t completed, int64_t total) override { values.push_back({completed, total}); }
  std::vector<State> states;
  std::vector<std::pair<int64_t, int64_t>> values;
};
