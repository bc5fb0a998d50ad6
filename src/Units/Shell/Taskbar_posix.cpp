#include "Platform/Platform.h"
#include "Units/Shell/Taskbar.h"

TTaskbarProgress* CreateTaskbarProgress(void*) {
  const auto [major, minor] = Platform::SystemVersion();
  // 6.0 and earlier get no taskbar list; 6.1 and later do.
  if (major < 6 || (major == 6 && minor == 0)) return nullptr;
  auto* t = new RecordingTaskbar;
  t->SetProgressState(TTaskbarProgress::NoProgress);
  return t;
}
