// The native build's window system keeps each window as a record instead of
// showing it; tests read and drive those records.
#pragma once
#include <optional>
#include "Vcl/Forms.h"

namespace Headless {
struct Window {
  TForm* form = nullptr;
  WindowHandle owner = nullptr;
  TRect rect;
  bool visible = false, enabled = true, layered = false, minimized = false;
  std::optional<TColor> colorKey;
  std::optional<TRegionMask> region;
  TBitmap layeredImage;  // what UpdateLayered received
};
const Window* Find(WindowHandle h);
// Windows from the bottom of the Z order to the top.
std::vector<WindowHandle> ZOrder();
// Moves a window the way a drag does: the system moves it, then it gets
// WM_MOVE (only when the place changed).
void UserMove(WindowHandle h, int x, int y);
// Sends a message to the window's form and returns the result.
intptr_t Send(WindowHandle h, unsigned msg, uintptr_t wParam, intptr_t lParam);
// The screen size used for centring.
void SetScreen(TRect r);
}  // namespace Headless

// The headless browser control: what the form asked of it, and the ready
// state a test wants it to report.
class TWebBrowser;
namespace Headless {
struct Browser {
  WindowHandle parent = nullptr;
  TRect bounds;
  bool visible = true, onTop = false;
  std::vector<UnicodeString> navigations;
  int readyState = 0;
  UnicodeString location;
};
Browser* FindBrowser(const TWebBrowser* browser);
}  // namespace Headless
