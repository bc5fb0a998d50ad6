// Win32 backend of the forms: one top-level window per form, painted from
// the form's software surface; layered windows for per-pixel alpha and for
// the colour-keyed foreground.
#include <windows.h>
#include <windowsx.h>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include "Platform/Owners.h"
#include "Vcl/WindowSystem.h"

namespace {
using GdiObject = Owned<HGDIOBJ, DeleteObject>;
using MemoryDc = Owned<HDC, DeleteDC>;
using WindowDc = OwnedIn<HWND, HDC, ReleaseDC>;
using GdiSelection = Selection<HDC, HGDIOBJ, SelectObject>;
// EndPaint gives the paint DC back to its window and shows the caret again.
using Painting = OwnedIn<HWND, const PAINTSTRUCT*, EndPaint>;

const wchar_t kClassName[] = L"TLauncherForm";

const wchar_t* W(const UnicodeString& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
HWND H(WindowHandle h) { return static_cast<HWND>(h); }

TForm* FormOf(HWND hwnd) { return reinterpret_cast<TForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// A 32-bit top-down DIB section, for GDI to draw into and to read back.
struct DibSurface {
  // In this order, so that the bitmap leaves the DC before it is deleted,
  // and the DC goes last.
  MemoryDc dc;
  GdiObject bitmap;
  std::optional<GdiSelection> selected;
  uint8_t* bits = nullptr;
  int width = 0, height = 0;
  DibSurface(int w, int h) : width(w), height(h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dc.reset(CreateCompatibleDC(nullptr));
    void* p = nullptr;
    bitmap.reset(CreateDIBSection(dc.get(), &bi, DIB_RGB_COLORS, &p, nullptr, 0));
    bits = static_cast<uint8_t*>(p);
    if (bitmap) selected.emplace(dc.get(), bitmap.get());
  }
  bool Ok() const { return bits != nullptr; }
};

// Each form's surfaces, kept from paint to paint: a window repaints often
// (a progress bar moves many times a second during a download), and a fresh
// whole-window bitmap each time costs far more, in clearing and in mapping
// memory, than drawing the few controls that changed.
struct PaintSurfaces {
  TBitmap surface;
  std::unique_ptr<DibSurface> dib;
};
std::map<HWND, PaintSurfaces> paintSurfaces;

void Paint(HWND hwnd, TForm* form) {
  // The parts the system asks for, one by one: two progress bars that move
  // together would otherwise drag every control between them (labels drawn
  // by GDI) into each repaint. Many parts (a whole window) go as one.
  std::vector<RECT> parts;
  if (const GdiObject region(CreateRectRgn(0, 0, 0, 0)); region) {
    const auto rgn = static_cast<HRGN>(region.get());
    if (GetUpdateRgn(hwnd, rgn, FALSE) > NULLREGION) {
      const DWORD size = GetRegionData(rgn, 0, nullptr);
      std::vector<uint8_t> data(size);
      auto* rd = reinterpret_cast<RGNDATA*>(data.data());
      if (size && GetRegionData(rgn, size, rd) && rd->rdh.nCount <= 8) {
        const auto* r = reinterpret_cast<const RECT*>(rd->Buffer);
        parts.assign(r, r + rd->rdh.nCount);
      }
    }
  }
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  const Painting painting(hwnd, &ps);
  if (parts.empty()) parts.push_back(ps.rcPaint);
  RECT rc;
  GetClientRect(hwnd, &rc);
  PaintSurfaces& p = paintSurfaces[hwnd];
  if (p.surface.Width() != rc.right || p.surface.Height() != rc.bottom ||
      p.surface.PixelFormat() != TPixelFormat::pf32bit) {
    p.surface = TBitmap(rc.right, rc.bottom, TPixelFormat::pf32bit);
    p.dib.reset();
  }
  if (!p.dib || !p.dib->Ok()) p.dib = std::make_unique<DibSurface>(rc.right, rc.bottom);
  for (const RECT& part : parts) {
    // Only what is asked for is drawn and shown; the rest of the surface
    // keeps the previous paint.
    p.surface.SetClip(Rect(part.left, part.top, part.right, part.bottom));
    const TRect clip = p.surface.ClipRect();
    if (clip.Empty() || !p.dib->Ok()) continue;
    form->PaintTo(p.surface);
    for (int y = clip.Top; y < clip.Bottom; ++y)
      memcpy(p.dib->bits + (static_cast<size_t>(y) * p.dib->width + clip.Left) * 4, p.surface.ScanLine(y) + clip.Left * 4,
             static_cast<size_t>(clip.Width()) * 4);
    BitBlt(dc, clip.Left, clip.Top, clip.Width(), clip.Height(), p.dib->dc.get(), clip.Left, clip.Top, SRCCOPY);
  }
}

TMouseButton ButtonOf(UINT msg) {
  switch (msg) {
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: return TMouseButton::mbRight;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: return TMouseButton::mbMiddle;
    default: return TMouseButton::mbLeft;
  }
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<TForm*>(cs->lpCreateParams)->AttachWindow(hwnd);
  }
  TForm* form = FormOf(hwnd);
  if (!form) return DefWindowProcW(hwnd, msg, wParam, lParam);
  // Exceptions must not unwind through the system's frames: report them here.
  try {
    TMessage m{msg, wParam, lParam, 0};
    form->Dispatch(m);
    return m.Result;
  } catch (...) {
    if (Application) Application->HandleException();
    return 0;
  }
}

void RegisterClassOnce() {
  static bool done = false;
  if (done) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // The executable's icon group 1: the large picture for Alt+Tab, the
  // small one drawn for its size rather than shrunk.
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  wc.hIconSm = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  done = true;
}
}  // namespace

namespace Ws {
WindowHandle CreateFormWindow(TForm* form, WindowHandle owner) {
  RegisterClassOnce();
  DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
  DWORD exStyle = owner ? 0 : WS_EX_APPWINDOW;
  HWND hwnd = CreateWindowExW(exStyle, kClassName, W(form->Caption), style, form->Left(), form->Top(), form->Width(),
                              form->Height(), H(owner), nullptr, GetModuleHandleW(nullptr), form);
  return hwnd;
}

void DestroyFormWindow(WindowHandle h) {
  paintSurfaces.erase(H(h));
  SetWindowLongPtrW(H(h), GWLP_USERDATA, 0);
  DestroyWindow(H(h));
}

void DefaultHandler(TForm* form, TMessage& m) {
  HWND hwnd = H(form->Handle());
  switch (m.Msg) {
    case WM_PAINT: Paint(hwnd, form); return;
    case WM_ERASEBKGND: m.Result = 1; return;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      SetCapture(hwnd);
      form->MouseDownAt(ButtonOf(m.Msg), GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
      return;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      if (GetCapture() == hwnd) ReleaseCapture();
      form->MouseUpAt(ButtonOf(m.Msg), GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
      return;
    case WM_MOUSEMOVE: {
      TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd, 0};
      TrackMouseEvent(&tme);
      form->MouseMoveAt(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
      return;
    }
    case WM_MOUSELEAVE: form->MouseLeftWindow(); return;
    case WM_CLOSE: form->Close(); return;
    default: m.Result = DefWindowProcW(hwnd, m.Msg, m.WParam, m.LParam);
  }
}

void ShowFormWindow(WindowHandle h, bool show) {
  ShowWindow(H(h), show ? SW_SHOWNORMAL : SW_HIDE);
  if (show) UpdateWindow(H(h));
}

void SetWindowBounds(WindowHandle h, TRect r) {
  SetWindowPos(H(h), nullptr, r.Left, r.Top, r.Width(), r.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

bool GetWindowRect(WindowHandle h, TRect& r) {
  RECT rc;
  if (!::GetWindowRect(H(h), &rc)) return false;
  r = Rect(rc.left, rc.top, rc.right, rc.bottom);
  return true;
}

void MoveWindowToTop(WindowHandle h, int x, int y) { SetWindowPos(H(h), HWND_TOP, x, y, 0, 0, SWP_NOSIZE); }

void EnableFormWindow(WindowHandle h, bool enable) { EnableWindow(H(h), enable); }

void AddLayeredStyle(WindowHandle h) {
  SetWindowLongW(H(h), GWL_EXSTYLE, GetWindowLongW(H(h), GWL_EXSTYLE) | WS_EX_LAYERED);
}

void UpdateLayered(WindowHandle h, const TBitmap& bmp) {
  DibSurface dib(bmp.Width(), bmp.Height());
  if (!dib.Ok()) return;
  for (int y = 0; y < bmp.Height(); ++y)
    memcpy(dib.bits + static_cast<size_t>(y) * bmp.Width() * 4, bmp.ScanLine(y), static_cast<size_t>(bmp.Width()) * 4);
  const WindowDc screen(nullptr, GetDC(nullptr));
  SIZE size{bmp.Width(), bmp.Height()};
  POINT src{0, 0};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  UpdateLayeredWindow(H(h), screen.get(), nullptr, &size, dib.dc.get(), &src, 0, &blend, ULW_ALPHA);
}

void SetColorKey(WindowHandle h, TColor key) {
  AddLayeredStyle(h);
  SetLayeredWindowAttributes(H(h), ColorToRGB(key), 255, LWA_COLORKEY);
}

void SetRegion(WindowHandle h, const TRegionMask& mask) {
  std::vector<TRect> rects = mask.Rectangles();
  std::vector<uint8_t> buffer(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  data->rdh.dwSize = sizeof(RGNDATAHEADER);
  data->rdh.iType = RDH_RECTANGLES;
  data->rdh.nCount = static_cast<DWORD>(rects.size());
  data->rdh.nRgnSize = static_cast<DWORD>(rects.size() * sizeof(RECT));
  data->rdh.rcBound = RECT{0, 0, mask.Width(), mask.Height()};
  auto* out = reinterpret_cast<RECT*>(data->Buffer);
  for (size_t i = 0; i < rects.size(); ++i) out[i] = RECT{rects[i].Left, rects[i].Top, rects[i].Right, rects[i].Bottom};
  GdiObject rgn(ExtCreateRegion(nullptr, static_cast<DWORD>(buffer.size()), data));
  // Once set, the region is the system's; one it refused is still ours.
  if (rgn && SetWindowRgn(H(h), static_cast<HRGN>(rgn.get()), TRUE)) rgn.release();
}

void InvalidateWindow(WindowHandle h, TRect r) {
  RECT rc{r.Left, r.Top, r.Right, r.Bottom};
  ::InvalidateRect(H(h), &rc, FALSE);
}

void MinimizeWindow(WindowHandle h) { ShowWindow(H(h), SW_MINIMIZE); }

TRect ScreenRect() { return Rect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)); }

TColor SystemColor(int index) { return GetSysColor(index); }

void PaintText(TBitmap& surface, TRect r, const UnicodeString& text, const TFont& font, TAlignment align) {
  r.Left = std::max(r.Left, 0);
  r.Top = std::max(r.Top, 0);
  r.Right = std::min(r.Right, surface.Width());
  r.Bottom = std::min(r.Bottom, surface.Height());
  if (text.empty() || r.Width() <= 0 || r.Height() <= 0 || surface.PixelFormat() != TPixelFormat::pf32bit) return;
  DibSurface dib(r.Width(), r.Height());
  if (!dib.Ok()) return;
  for (int y = 0; y < r.Height(); ++y)
    memcpy(dib.bits + static_cast<size_t>(y) * r.Width() * 4, surface.ScanLine(r.Top + y) + r.Left * 4,
           static_cast<size_t>(r.Width()) * 4);
  {
    const GdiObject hf(CreateFontW(font.Height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                   OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                   font.ClearType ? CLEARTYPE_QUALITY : DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                   W(font.Name)));
    const GdiSelection selected(dib.dc.get(), hf.get());
    SetBkMode(dib.dc.get(), TRANSPARENT);
    SetTextColor(dib.dc.get(), ColorToRGB(font.Color));
    RECT rc{0, 0, r.Width(), r.Height()};
    // Labels hold one line. A text too long for its label loses characters
    // from its middle, before the last backslash, so a path keeps its file
    // name: "Downloading data\ma...\world.pak".
    UINT format = DT_NOPREFIX | DT_EXPANDTABS | DT_SINGLELINE | DT_PATH_ELLIPSIS;
    if (align == TAlignment::taRightJustify) format |= DT_RIGHT;
    if (align == TAlignment::taCenter) format |= DT_CENTER;
    ::DrawTextW(dib.dc.get(), W(text), static_cast<int>(text.size()), &rc, format);
    GdiFlush();
  }  // the font leaves the DC, then goes
  for (int y = 0; y < r.Height(); ++y)
    memcpy(surface.ScanLine(r.Top + y) + r.Left * 4, dib.bits + static_cast<size_t>(y) * r.Width() * 4,
           static_cast<size_t>(r.Width()) * 4);
}

void RunMessageLoop(TApplication& app) {
  MSG msg;
  while (!app.Terminated()) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r <= 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void QuitMessageLoop() { PostQuitMessage(0); }
}  // namespace Ws

#include "Vcl/ExtCtrls.h"
namespace {
std::map<UINT_PTR, TTimer*> timers;

void CALLBACK TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  auto it = timers.find(id);
  if (it == timers.end()) return;
  try {
    it->second->Tick();
  } catch (...) {
    if (Application) Application->HandleException();
  }
}
}  // namespace

namespace Ws {
void* StartTimer(TTimer* timer, unsigned ms) {
  UINT_PTR id = SetTimer(nullptr, 0, ms, TimerProc);
  if (!id) return nullptr;
  timers[id] = timer;
  return reinterpret_cast<void*>(id);
}

void StopTimer(void* id) {
  auto key = reinterpret_cast<UINT_PTR>(id);
  KillTimer(nullptr, key);
  timers.erase(key);
}
}  // namespace Ws

// The UI thread's wake-up for synchronised calls: a hidden window, so that
// modal loops (message boxes, window drags) run the calls too.
#include "Vcl/Threads.h"
namespace {
HWND syncWindow = nullptr;
constexpr UINT kSyncMessage = WM_APP + 1;

LRESULT CALLBACK SyncProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kSyncMessage) {
    try {
      TThread::CheckSynchronize();
    } catch (...) {
      if (Application) Application->HandleException();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}
}  // namespace

namespace Ws {
void InitMainThread() {
  if (syncWindow) return;
  TThread::SetMainThread();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SyncProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TLauncherSync";
  RegisterClassExW(&wc);
  syncWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

void WakeMainThread() {
  if (syncWindow) PostMessageW(syncWindow, kSyncMessage, 0, 0);
}
}  // namespace Ws
