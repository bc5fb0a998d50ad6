// What the forms need from the window system. Forms_win.cpp implements it
// with real windows; Forms_posix.cpp with a headless model that tests inspect.
#pragma once
#include "Vcl/Forms.h"

namespace Ws {
WindowHandle CreateFormWindow(TForm* form, WindowHandle owner);
void DestroyFormWindow(WindowHandle h);
void DefaultHandler(TForm* form, TMessage& message);
void ShowFormWindow(WindowHandle h, bool show);
void SetWindowBounds(WindowHandle h, TRect r);
bool GetWindowRect(WindowHandle h, TRect& r);
// Moves without resizing and raises to the top of the Z order.
void MoveWindowToTop(WindowHandle h, int x, int y);
void EnableFormWindow(WindowHandle h, bool enable);
// Per-pixel alpha: the bitmap is 32-bit with premultiplied colours.
void AddLayeredStyle(WindowHandle h);
void UpdateLayered(WindowHandle h, const TBitmap& premultiplied);
void SetColorKey(WindowHandle h, TColor key);
void SetRegion(WindowHandle h, const TRegionMask& mask);
void InvalidateWindow(WindowHandle h, TRect r);
void MinimizeWindow(WindowHandle h);
TRect ScreenRect();
TColor SystemColor(int index);
// Text of labels: drawn by the system's text renderer onto the surface.
void PaintText(TBitmap& surface, TRect r, const UnicodeString& text, const TFont& font, TAlignment align);
// Runs until the application terminates; exceptions go to the handler.
void RunMessageLoop(TApplication& app);
void QuitMessageLoop();
// Prepares the calling thread as the UI thread of synchronised calls.
void InitMainThread();
}  // namespace Ws
