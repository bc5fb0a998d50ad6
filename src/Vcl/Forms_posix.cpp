// Headless window system of the native build: windows are records that keep
// what the forms asked for, so shaping, moving and ownership can be tested
// without a display.
#include <map>
#include <memory>
#include "Vcl/HeadlessWindows.h"
#include "Vcl/WindowSystem.h"

namespace {
// Every headless window by handle. The map owns the records, so erasing an entry frees that window
// and Get then returns null for its handle.
std::map<WindowHandle, std::unique_ptr<Headless::Window>> windows;
// Stacking order with the topmost window last. Raise and DestroyFormWindow erase a handle before
// or instead of adding it, so each handle appears at most once.
std::vector<WindowHandle> zorder;
TRect screen = Rect(0, 0, 1280, 1024);
// Handles count upward from this value and are never reused, so a destroyed window's handle finds
// nothing afterwards.
uintptr_t nextHandle = 0x1000;

Headless::Window* Get(WindowHandle h) {
  auto it = windows.find(h);
  return it == windows.end() ? nullptr : it->second.get();
}

// Erasing and then appending moves h to the top from wherever it was. Only windows whose owner is
// h are lifted, not the windows they own in turn. Among those, map order decides: with owned
// handles 0x1001 and 0x1002, 0x1002 ends on top.
void Raise(WindowHandle h) {
  std::erase(zorder, h);
  zorder.push_back(h);
  // Owned windows stay above their owner.
  for (auto& [handle, w] : windows)
    if (w->owner == h) {
      std::erase(zorder, handle);
      zorder.push_back(handle);
    }
}

// The size is kept and only the corner moves. WM_MOVE goes to the form only when the corner really
// changed.
void MoveTo(WindowHandle h, int x, int y) {
  auto* w = Get(h);
  if (!w) return;
  // A window at (10,20) moved to (10,20) gets no WM_MOVE.
  bool moved = w->rect.Left != x || w->rect.Top != y;
  w->rect = Bounds(x, y, w->rect.Width(), w->rect.Height());
  if (moved && w->form) {
    TMessage m{WM_MOVE, 0, MakePointParam(x, y), 0};
    w->form->Dispatch(m);
  }
}
}  // namespace

namespace Headless {
const Window* Find(WindowHandle h) { return Get(h); }
std::vector<WindowHandle> ZOrder() { return zorder; }
void UserMove(WindowHandle h, int x, int y) { MoveTo(h, x, y); }
// An unknown handle, a window without a form and a form that left Result at 0 all return 0.
intptr_t Send(WindowHandle h, unsigned msg, uintptr_t wParam, intptr_t lParam) {
  auto* w = Get(h);
  if (!w || !w->form) return 0;
  TMessage m{msg, wParam, lParam, 0};
  w->form->Dispatch(m);
  return m.Result;
}
void SetScreen(TRect r) { screen = r; }
}  // namespace Headless

namespace Ws {
// The record takes the form's designed bounds and goes to the top of the stacking order.
WindowHandle CreateFormWindow(TForm* form, WindowHandle owner) {
  auto w = std::make_unique<Headless::Window>();
  w->form = form;
  w->owner = owner;
  w->rect = Bounds(form->Left(), form->Top(), form->Width(), form->Height());
  auto h = reinterpret_cast<WindowHandle>(nextHandle++);
  windows[h] = std::move(w);
  Raise(h);
  return h;
}

void DestroyFormWindow(WindowHandle h) {
  windows.erase(h);
  std::erase(zorder, h);
}

// A form that does not answer WM_NCHITTEST itself is client area everywhere. Every other message
// keeps Result 0.
void DefaultHandler(TForm*, TMessage& m) {
  if (m.Msg == WM_NCHITTEST) m.Result = HTCLIENT;
}

// Showing clears the minimized flag; hiding leaves it as it was.
void ShowFormWindow(WindowHandle h, bool show) {
  if (auto* w = Get(h)) {
    w->visible = show;
    if (show) w->minimized = false;
  }
}

void SetWindowBounds(WindowHandle h, TRect r) {
  auto* w = Get(h);
  if (!w) return;
  // The new size is applied at the old corner first, so MoveTo sees the old position and sends
  // WM_MOVE only if the corner changes. Example: a rect of (0,0,100,50) given Bounds(5,5,200,80)
  // becomes (0,0,200,80), then (5,5,205,85), with WM_MOVE carrying (5,5).
  w->rect = Rect(w->rect.Left, w->rect.Top, w->rect.Left + r.Width(), w->rect.Top + r.Height());
  MoveTo(h, r.Left, r.Top);
}

bool GetWindowRect(WindowHandle h, TRect& r) {
  auto* w = Get(h);
  if (!w) return false;
  r = w->rect;
  return true;
}

// The window is raised before the move, so the WM_MOVE handler already sees it on top.
void MoveWindowToTop(WindowHandle h, int x, int y) {
  Raise(h);
  MoveTo(h, x, y);
}

void EnableFormWindow(WindowHandle h, bool enable) {
  if (auto* w = Get(h)) w->enabled = enable;
}

void AddLayeredStyle(WindowHandle h) {
  if (auto* w = Get(h)) w->layered = true;
}

void UpdateLayered(WindowHandle h, const TBitmap& bmp) {
  if (auto* w = Get(h)) w->layeredImage = bmp;
}

// A colour key also marks the window layered.
void SetColorKey(WindowHandle h, TColor key) {
  if (auto* w = Get(h)) {
    w->layered = true;
    w->colorKey = key;
  }
}

void SetRegion(WindowHandle h, const TRegionMask& mask) {
  if (auto* w = Get(h)) w->region = mask;
}

void InvalidateWindow(WindowHandle, TRect) {}

// Only the window and the windows it directly owns are minimized.
void MinimizeWindow(WindowHandle h) {
  for (auto& [handle, w] : windows)
    if (handle == h || w->owner == h) w->minimized = true;
}

TRect ScreenRect() { return screen; }

// Any index not listed returns black.
TColor SystemColor(int index) {
  // The colours of the classic Windows scheme that the forms use.
  switch (index) {
    case 15: return RGB(240, 240, 240);  // button face
    case 5: return RGB(255, 255, 255);   // window
    default: return RGB(0, 0, 0);
  }
}

// No text is drawn, so painted surfaces carry no label text.
void PaintText(TBitmap&, TRect, const UnicodeString&, const TFont&, TAlignment) {}

// Returns at once; messages arrive only through Send and UserMove.
void RunMessageLoop(TApplication&) {}
void QuitMessageLoop() {}
}  // namespace Ws

// Timers of the native build tick only when a test says so.
#include <set>
#include "Vcl/ExtCtrls.h"
namespace {
// StartTimer returns the timer itself as its id, so StopTimer can erase it by that id. Starting
// the same timer twice keeps one entry.
std::set<TTimer*> timers;
}
namespace Ws {
void* StartTimer(TTimer* timer, unsigned) {
  timers.insert(timer);
  return timer;
}
void StopTimer(void* id) { timers.erase(static_cast<TTimer*>(id)); }
}  // namespace Ws

#include "Vcl/WebBrowser.h"
namespace {
// Records are keyed by the TWebBrowser. The handle given back to the control holds only that key.
std::map<const TWebBrowser*, std::unique_ptr<Headless::Browser>> browsers;
struct BrowserImpl {
  const TWebBrowser* owner;
};
// Returns null when the browser has no record.
Headless::Browser* B(void* impl) {
  auto it = browsers.find(static_cast<BrowserImpl*>(impl)->owner);
  return it == browsers.end() ? nullptr : it->second.get();
}
}  // namespace
namespace Headless {
Browser* FindBrowser(const TWebBrowser* browser) {
  auto it = browsers.find(browser);
  return it == browsers.end() ? nullptr : it->second.get();
}
}  // namespace Headless
namespace Ws {
// A second call for the same browser replaces the record, and both returned handles then reach the
// new one.
void* CreateBrowser(TWebBrowser* browser, WindowHandle parent) {
  auto b = std::make_unique<Headless::Browser>();
  b->parent = parent;
  browsers[browser] = std::move(b);
  return new BrowserImpl{browser};
}
// The key is read from impl, so the erase must come before the delete.
void DestroyBrowser(void* impl) {
  browsers.erase(static_cast<BrowserImpl*>(impl)->owner);
  delete static_cast<BrowserImpl*>(impl);
}
void BrowserSetBounds(void* impl, TRect r) { B(impl)->bounds = r; }
void BrowserShow(void* impl, bool show) { B(impl)->visible = show; }
void BrowserBringToFront(void* impl) { B(impl)->onTop = true; }
// Every address is logged in order; location holds the last one.
void BrowserNavigate(void* impl, const UnicodeString& address) {
  B(impl)->navigations.push_back(address);
  B(impl)->location = address;
}
int BrowserReadyState(void* impl) { return B(impl)->readyState; }
UnicodeString BrowserLocation(void* impl) { return B(impl)->location; }
}  // namespace Ws

// Natively the test's loop runs the synchronised calls; nothing to wake.
namespace Ws {
void InitMainThread() {}
void WakeMainThread() {}
}  // namespace Ws
