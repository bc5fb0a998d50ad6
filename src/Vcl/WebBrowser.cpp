/*
 * Forwards each TWebBrowser setter and query to the backend handle made at construction; without a
 * handle setters only store their values and queries give 0 or an empty string.
 */
#include "Vcl/WebBrowser.h"

TWebBrowser::TWebBrowser(TComponent* owner, TForm* parentForm) : TComponent(owner) {
  // parentForm must be non-null; its handle is read here.
  impl_ = Ws::CreateBrowser(this, parentForm->Handle());
}

TWebBrowser::~TWebBrowser() {
  if (impl_) Ws::DestroyBrowser(impl_);
}

void TWebBrowser::SetBounds(TRect r) {
  bounds_ = r;
  if (impl_) Ws::BrowserSetBounds(impl_, r);
}

void TWebBrowser::SetVisible(bool v) {
  visible_ = v;
  if (impl_) Ws::BrowserShow(impl_, v);
}

void TWebBrowser::BringToFront() {
  if (impl_) Ws::BrowserBringToFront(impl_);
}

void TWebBrowser::Navigate(const UnicodeString& address) {
  if (impl_) Ws::BrowserNavigate(impl_, address);
}

int TWebBrowser::ReadyState() const { return impl_ ? Ws::BrowserReadyState(impl_) : 0; }

UnicodeString TWebBrowser::LocationURL() const { return impl_ ? Ws::BrowserLocation(impl_) : UnicodeString(); }
