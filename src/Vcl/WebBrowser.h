// The system's web-browser control, hosted in a form's window. Natively it
// is a record of what the form asked of it; events are raised by tests.
#pragma once
#include "Vcl/Forms.h"

constexpr int READYSTATE_COMPLETE_VALUE = 4;

class TWebBrowser : public TComponent {
public:
  TWebBrowser(TComponent* owner, TForm* parentForm);
  ~TWebBrowser() override;
  void SetBounds(TRect r);
  TRect BoundsRect() const { return bounds_; }
  void SetVisible(bool v);
  bool Visible() const { return visible_; }
  void BringToFront();
  void Navigate(const UnicodeString& address);
  int ReadyState() const;
  UnicodeString LocationURL() const;
  // Whether the system's control exists (it may be unavailable).
  bool Available() const { return impl_ != nullptr; }

  std::function<void(TObject*, const UnicodeString& address)> OnDocumentComplete;
  std::function<void(TObject*, const UnicodeString& address, bool& cancel)> OnBeforeNavigate2;
  std::function<void(TObject*, bool& cancel)> OnNewWindow2;

private:
  void* impl_ = nullptr;
  TRect bounds_;
  bool visible_ = true;
};

namespace Ws {
void* CreateBrowser(TWebBrowser* browser, WindowHandle parent);
void DestroyBrowser(void* impl);
void BrowserSetBounds(void* impl, TRect r);
void BrowserShow(void* impl, bool show);
void BrowserBringToFront(void* impl);
void BrowserNavigate(void* impl, const UnicodeString& address);
int BrowserReadyState(void* impl);
UnicodeString BrowserLocation(void* impl);
}  // namespace Ws
