// Hosts the system's web-browser control (CLSID_WebBrowser) in a form's
// window: a minimal in-place OLE container plus a sink for its events.
#include <windows.h>
#include <exdisp.h>
#include <exdispid.h>
#include <ole2.h>
#include "Platform/Owners.h"
#include "Vcl/WebBrowser.h"

namespace {
using BString = Owned<BSTR, SysFreeString>;

// Serves as the browser object's client site, in-place site and frame, and as its
// DWebBrowserEvents2 sink through IDispatch; one object with a manual reference count.
class BrowserHost final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame, public IDispatch {
public:
  BrowserHost(TWebBrowser* owner, HWND parent) : owner_(owner), parent_(parent) {}

  // The client site is set before in-place activation so the object can call back
  // GetWindowContext; rect_ is still empty, so the control has no area until SetRect. Returns
  // false only without IWebBrowser2; a failed event hookup still succeeds but no events arrive.
  bool Create() {
    if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                reinterpret_cast<void**>(&ole_))))
      return false;
    ole_->SetClientSite(this);
    OleSetContainedObject(ole_.get(), TRUE);
    RECT rc = rect_;
    ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, this, 0, parent_, &rc);
    ole_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web_));
    if (ComPtr<IConnectionPointContainer> cpc;
        web_ && SUCCEEDED(web_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)))) {
      // The connection point keeps a reference to this host until Unadvise.
      if (SUCCEEDED(cpc->FindConnectionPoint(DIID_DWebBrowserEvents2, &cp_))) cp_->Advise(static_cast<IDispatch*>(this), &cookie_);
    }
    return web_.get() != nullptr;
  }

  // The event sink goes first, then the browser, then the object closes and
  // lets go of this site; the last reference to this host goes last.
  void Destroy() {
    // Cleared first so Invoke ignores events fired during teardown.
    owner_ = nullptr;
    if (cp_) {
      cp_->Unadvise(cookie_);
      cp_.reset();
    }
    web_.reset();
    if (ole_) {
      // Close and then SetClientSite(nullptr) make the object drop its references to this site
      // before ours goes.
      ole_->Close(OLECLOSE_NOSAVE);
      ole_->SetClientSite(nullptr);
      ole_.reset();
    }
    // Releases the creator's reference; the host is deleted here unless the object still holds
    // one.
    Release();
  }

  // Asked anew each time; null when the object is not in place, and then BrowserShow and
  // BrowserBringToFront do nothing.
  HWND ControlWindow() {
    HWND hwnd = nullptr;
    ComPtr<IOleInPlaceObject> ipo;
    if (ole_ && SUCCEEDED(ole_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&ipo))))
      ipo->GetWindow(&hwnd);
    return hwnd;
  }

  // rect_ is kept even without an object so GetWindowContext reports it later; position and clip
  // are the same rectangle.
  void SetRect(TRect r) {
    rect_ = RECT{r.Left, r.Top, r.Right, r.Bottom};
    ComPtr<IOleInPlaceObject> ipo;
    if (ole_ && SUCCEEDED(ole_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&ipo))))
      ipo->SetObjectRects(&rect_, &rect_);
  }

  IWebBrowser2* Web() { return web_.get(); }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    // Each interface id maps to the base that implements it; the event interface maps to IDispatch
    // because events arrive through Invoke.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite)
      *out = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite)
      *out = static_cast<IOleInPlaceSite*>(this);
    else if (riid == IID_IOleInPlaceUIWindow || riid == IID_IOleInPlaceFrame)
      *out = static_cast<IOleInPlaceFrame*>(this);
    else if (riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2)
      *out = static_cast<IDispatch*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // A successful QueryInterface hands out a new reference, as COM requires.
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&ref_)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = InterlockedDecrement(&ref_);
    // At zero the host deletes itself; no member may be touched after that.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP GetContainer(IOleContainer** c) override {
    *c = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (shared by the site and the frame)
  STDMETHODIMP GetWindow(HWND* h) override {
    *h = parent_;
    return S_OK;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos, LPRECT clip,
                                LPOLEINPLACEFRAMEINFO info) override {
    *frame = static_cast<IOleInPlaceFrame*>(this);
    // The frame pointer carries a reference for the caller to release; a null doc means no
    // separate document window.
    AddRef();
    *doc = nullptr;
    *pos = rect_;
    *clip = rect_;
    info->fMDIApp = FALSE;
    info->hwndFrame = parent_;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
  STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP DiscardUndoState() override { return E_NOTIMPL; }
  STDMETHODIMP DeactivateAndUndo() override { return E_NOTIMPL; }
  // The requested position is recorded but not passed to SetObjectRects.
  STDMETHODIMP OnPosRectChange(LPCRECT r) override {
    rect_ = *r;
    return S_OK;
  }

  // IOleInPlaceUIWindow / IOleInPlaceFrame
  STDMETHODIMP GetBorder(LPRECT) override { return E_NOTIMPL; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  STDMETHODIMP RemoveMenus(HMENU) override { return E_NOTIMPL; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE leaves the key to the browser.
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // IDispatch: the browser's events
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // Always returns S_OK; events after Destroy or without parameters are ignored.
    if (!owner_ || !p) return S_OK;
    try {
      switch (id) {
        case DISPID_BEFORENAVIGATE2:
          // IDispatch arguments arrive in reverse order: of BeforeNavigate2's seven, rgvarg[5] is
          // the URL and rgvarg[0] the by-reference Cancel.
          if (p->cArgs >= 7) {
            bool cancel = false;
            if (owner_->OnBeforeNavigate2) owner_->OnBeforeNavigate2(owner_, Text(p->rgvarg[5]), cancel);
            // Cancel is written back only when passed by reference; otherwise the handler's answer
            // is lost.
            if (cancel && (p->rgvarg[0].vt & VT_BYREF)) *p->rgvarg[0].pboolVal = VARIANT_TRUE;
          }
          break;
        case DISPID_NEWWINDOW2:
          if (p->cArgs >= 2) {
            bool cancel = false;
            if (owner_->OnNewWindow2) owner_->OnNewWindow2(owner_, cancel);
            // NewWindow2's Cancel is its last argument, so rgvarg[0].
            if (cancel && (p->rgvarg[0].vt & VT_BYREF)) *p->rgvarg[0].pboolVal = VARIANT_TRUE;
          }
          break;
        case DISPID_DOCUMENTCOMPLETE:
          // DocumentComplete's URL is its last argument, so rgvarg[0].
          if (p->cArgs >= 2 && owner_->OnDocumentComplete) owner_->OnDocumentComplete(owner_, Text(p->rgvarg[0]));
          break;
        default: break;
      }
    } catch (...) {
      // Handler exceptions must not cross the COM boundary; they go to Application, or are dropped
      // without one.
      if (Application) Application->HandleException();
    }
    return S_OK;
  }

private:
  static UnicodeString Text(const VARIANT& v) {
    // One level of VT_BYREF|VT_VARIANT is unwrapped; other by-reference types, non-BSTR values and
    // null BSTRs give an empty string.
    const VARIANT* x = (v.vt & VT_BYREF) && v.vt == (VT_BYREF | VT_VARIANT) ? v.pvarVal : &v;
    if (x->vt == VT_BSTR && x->bstrVal) return UnicodeString(reinterpret_cast<const char16_t*>(x->bstrVal));
    return UnicodeString();
  }

  // Starts at 1 for CreateBrowser's reference, which Destroy releases.
  LONG ref_ = 1;
  TWebBrowser* owner_;
  HWND parent_;
  RECT rect_{0, 0, 0, 0};
  ComPtr<IOleObject> ole_;
  ComPtr<IWebBrowser2> web_;
  ComPtr<IConnectionPoint> cp_;
  DWORD cookie_ = 0;
};

// Valid only for pointers returned by CreateBrowser and not yet destroyed.
BrowserHost* H(void* impl) { return static_cast<BrowserHost*>(impl); }
}  // namespace

namespace Ws {
void* CreateBrowser(TWebBrowser* browser, WindowHandle parent) {
  auto* host = new BrowserHost(browser, static_cast<HWND>(parent));
  if (!host->Create()) {
    // No browser control on this system: the strip stays empty.
    host->Destroy();
    return nullptr;
  }
  return host;
}

void DestroyBrowser(void* impl) { H(impl)->Destroy(); }

void BrowserSetBounds(void* impl, TRect r) { H(impl)->SetRect(r); }

void BrowserShow(void* impl, bool show) {
  if (HWND h = H(impl)->ControlWindow()) ShowWindow(h, show ? SW_SHOWNA : SW_HIDE);
}

void BrowserBringToFront(void* impl) {
  if (HWND h = H(impl)->ControlWindow()) SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void BrowserNavigate(void* impl, const UnicodeString& address) {
  IWebBrowser2* web = H(impl)->Web();
  if (!web) return;
  // BString frees the URL's BSTR on return; the VT_EMPTY variant passes no flags, target frame,
  // post data or headers.
  const BString url(SysAllocString(reinterpret_cast<const OLECHAR*>(address.c_str())));
  VARIANT empty;
  VariantInit(&empty);
  web->Navigate(url.get(), &empty, &empty, &empty, &empty);
}

int BrowserReadyState(void* impl) {
  // Stays READYSTATE_UNINITIALIZED (0) when there is no browser or the query fails.
  READYSTATE state = READYSTATE_UNINITIALIZED;
  if (IWebBrowser2* web = H(impl)->Web()) web->get_ReadyState(&state);
  return static_cast<int>(state);
}

UnicodeString BrowserLocation(void* impl) {
  UnicodeString out;
  BString url;
  // put() lets the browser fill the BString, which then frees it; failure or a null URL leaves out
  // empty.
  if (IWebBrowser2* web = H(impl)->Web(); web && SUCCEEDED(web->get_LocationURL(url.put())) && url)
    out = reinterpret_cast<const char16_t*>(url.get());
  return out;
}
}  // namespace Ws
