// ITaskbarList3 on the main form's window (Windows 7 and later).
#include <windows.h>
#include <shobjidl.h>
#include "Platform/Owners.h"
#include "Platform/Platform.h"
#include "Units/Shell/Taskbar.h"

namespace {
// Forwards the two calls to the system list for one window. The list's reference is held for the
// object's lifetime.
class SystemTaskbar final : public TTaskbarProgress {
public:
  SystemTaskbar(ComPtr<ITaskbarList3> list, HWND window) : list_(std::move(list)), window_(window) {}
  void SetProgressState(State state) override {
    // Any state other than Normal clears the progress.
    list_->SetProgressState(window_, state == Normal ? TBPF_NORMAL : TBPF_NOPROGRESS);
  }
  void SetProgressValue(int64_t completed, int64_t total) override {
    // Negative values become 0 before the conversion to unsigned, where they would otherwise wrap
    // to huge numbers.
    list_->SetProgressValue(window_, static_cast<ULONGLONG>(completed < 0 ? 0 : completed),
                            static_cast<ULONGLONG>(total < 0 ? 0 : total));
  }
private:
  ComPtr<ITaskbarList3> list_;
  HWND window_;
};
}  // namespace

TTaskbarProgress* CreateTaskbarProgress(void* mainWindow) {
  const auto [major, minor] = Platform::SystemVersion();
  // Version 6.0 and earlier have no ITaskbarList3.
  if (major < 6 || (major == 6 && minor == 0)) return nullptr;
  ComPtr<ITaskbarList3> list;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&list))) || !list)
    return nullptr;
  // The list is unusable until HrInit succeeds, so a failure here also gives null.
  if (FAILED(list->HrInit())) return nullptr;
  // Created with new; the returned pointer is the only reference, and every failure path before it
  // returns null.
  auto* t = new SystemTaskbar(std::move(list), static_cast<HWND>(mainWindow));
  t->SetProgressState(TTaskbarProgress::NoProgress);
  return t;
}
