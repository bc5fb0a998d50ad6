// The taskbar button's progress display of the main form's window.
#pragma once
#include <vector>
#include "Units/Engine/DisplayState.h"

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
