/*
 * Implements forms and the application object. A form creates its window on first use of Handle
 * and keeps its controls in paint order, first painted lowest. It turns window mouse input into
 * enter, leave, down, up and click calls on the topmost visible control under the pointer, in that
 * control's coordinates. TRegionMask keeps one bit per pixel and turns set pixels into rectangles.
 * The application runs the message loop and reports exceptions in a box titled with Title.
 */
#include "Vcl/Forms.h"
#include <algorithm>
#include "Platform/Platform.h"
#include "Vcl/WindowSystem.h"

TApplication* Application = nullptr;

// A colour with any bit of its top byte set is looked up as a system colour by its low byte; any
// other colour passes through.
TColor ColorToRGB(TColor c) { return (c & 0xFF000000u) ? Ws::SystemColor(static_cast<int>(c & 0xFF)) : c; }

// ---------------------------------------------------------------- TRegionMask

void TRegionMask::UnionRect(TRect r) {
  // Clipping first means a rectangle partly outside fills only its inside; e.g. (-5,0,10,2) on an
  // 8-wide mask sets columns 0 to 7 of rows 0 and 1.
  r.Left = std::max(r.Left, 0);
  r.Top = std::max(r.Top, 0);
  r.Right = std::min(r.Right, width_);
  r.Bottom = std::min(r.Bottom, height_);
  for (int y = r.Top; y < r.Bottom; ++y)
    std::fill_n(bits_.begin() + static_cast<ptrdiff_t>(y) * width_ + r.Left, std::max(r.Width(), 0), 1);
}

void TRegionMask::XorPixel(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  bits_[static_cast<size_t>(y) * width_ + x] ^= 1;
}

std::vector<TRect> TRegionMask::Rectangles() const {
  std::vector<TRect> out;
  for (int y = 0; y < height_; ++y) {
    int x = 0;
    while (x < width_) {
      while (x < width_ && !Contains(x, y)) ++x;
      int start = x;
      while (x < width_ && Contains(x, y)) ++x;
      // Each run of set pixels in a row becomes a one-pixel-high rectangle: row 0 with bits
      // 0110011 yields (1,0,3,1) and (5,0,7,1).
      if (x > start) out.push_back(Rect(start, y, x, y + 1));
    }
  }
  return out;
}

// ---------------------------------------------------------------- TForm

TForm::TForm(TComponent* owner) : TComponent(owner) {}

TForm::~TForm() {
  // Controls are owned by the form: they go first, the window after them.
  hover_ = pressed_ = nullptr;
  DestroyComponents();
  if (handle_) Ws::DestroyFormWindow(handle_);
  handle_ = nullptr;
  if (Application) Application->FormDestroyed(this);
}

int TForm::Left() const {
  TRect r;
  // Once the window exists, its live position wins over the stored one.
  return handle_ && Ws::GetWindowRect(handle_, r) ? r.Left : left_;
}

int TForm::Top() const {
  TRect r;
  return handle_ && Ws::GetWindowRect(handle_, r) ? r.Top : top_;
}

void TForm::SetBounds(int left, int top, int width, int height) {
  left_ = left, top_ = top, width_ = width, height_ = height;
  if (handle_) Ws::SetWindowBounds(handle_, Bounds(left, top, width, height));
}

void TForm::SetEnabled(bool e) {
  enabled_ = e;
  if (handle_) Ws::EnableFormWindow(handle_, e);
}

WindowHandle TForm::Handle() {
  if (!handle_) {
    // With the main form owning the taskbar button, every other form is an
    // owned window of the main form: above it, hidden and restored with it.
    WindowHandle owner = nullptr;
    if (Application && Application->MainFormOnTaskBar && Application->MainForm() &&
        Application->MainForm() != this)
      owner = Application->MainForm()->Handle();
    WindowHandle h = Ws::CreateFormWindow(this, owner);
    handle_ = h;
    // An earlier SetEnabled(false) only stored the flag, so it is applied to the new window here.
    if (!enabled_) Ws::EnableFormWindow(handle_, false);
  }
  return handle_;
}

void TForm::Show() {
  WindowHandle h = Handle();
  // Centring happens on the first Show only, so a form moved by the user stays put when shown
  // again.
  if (!shownOnce_ && Position == TPosition::poScreenCenter) {
    TRect screen = Ws::ScreenRect();
    SetBounds(screen.Left + (screen.Width() - width_) / 2, screen.Top + (screen.Height() - height_) / 2, width_,
              height_);
  }
  shownOnce_ = true;
  visible_ = true;
  Ws::ShowFormWindow(h, true);
}

void TForm::Hide() {
  visible_ = false;
  if (handle_) Ws::ShowFormWindow(handle_, false);
}

void TForm::Close() {
  // Closing the main form ends the application; its windows go with it.
  if (Application && Application->MainForm() == this)
    Application->Terminate();
  else
    Hide();
}

void TForm::AfterConstruction() {
  if (!OnCreate) return;
  // An exception from OnCreate is reported, not passed on, except an exit request, which
  // HandleException rethrows.
  try {
    OnCreate(this);
  } catch (...) {
    if (Application) Application->HandleException();
  }
}

void TForm::RemoveControl(TControl* c) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), c), controls_.end());
  // Clearing these keeps mouse routing from reaching a removed control.
  if (hover_ == c) hover_ = nullptr;
  if (pressed_ == c) pressed_ = nullptr;
  Invalidate();
}

void TForm::SendToBack(TControl* c) {
  auto it = std::find(controls_.begin(), controls_.end(), c);
  if (it == controls_.end()) return;
  controls_.erase(it);
  // The front of the list is painted first and hit-tested last, so the control ends up under all
  // others.
  controls_.insert(controls_.begin(), c);
  Invalidate();
}

void TForm::Dispatch(TMessage& message) { DefaultHandler(message); }

void TForm::DefaultHandler(TMessage& message) { Ws::DefaultHandler(this, message); }

void TForm::PaintTo(TBitmap& surface) {
  const TRect clip = surface.ClipRect();
  surface.FillRect(clip, Color);
  // Later controls paint over earlier ones; hidden controls and controls outside the clip are
  // skipped.
  for (TControl* c : controls_)
    if (c->Visible() && !Intersect(c->BoundsRect(), clip).Empty()) c->Paint(surface);
}

void TForm::Invalidate() { InvalidateRect(Rect(0, 0, width_, height_)); }

void TForm::InvalidateRect(TRect r) {
  if (handle_) Ws::InvalidateWindow(handle_, r);
}

TControl* TForm::ControlAt(int x, int y) const {
  // Searching from the back makes the topmost visible control win.
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it)
    if ((*it)->Visible() && (*it)->BoundsRect().Contains(x, y)) return *it;
  return nullptr;
}

void TForm::MouseMoveAt(int x, int y) {
  TControl* over = ControlAt(x, y);
  if (over == hover_) return;
  TControl* old = hover_;
  hover_ = over;
  // The old control hears MouseLeft before the new one hears MouseEntered.
  if (old) old->MouseLeft();
  if (over) over->MouseEntered();
}

void TForm::MouseLeftWindow() {
  TControl* old = hover_;
  hover_ = nullptr;
  if (old) old->MouseLeft();
}

void TForm::MouseDownAt(TMouseButton button, int x, int y) {
  TControl* c = ControlAt(x, y);
  if (!c || !c->Enabled()) return;
  if (button == TMouseButton::mbLeft) pressed_ = c;
  // Example: a press at (110,50) on a control at (100,40) reaches it as (10,10).
  c->MouseDown(button, x - c->Left(), y - c->Top());
}

void TForm::MouseUpAt(TMouseButton button, int x, int y) {
  // The control that took the press gets the release, wherever it happens.
  TControl* c = (button == TMouseButton::mbLeft && pressed_) ? pressed_ : ControlAt(x, y);
  // A click needs a left release routed back to the control that took the left press.
  bool clicked = button == TMouseButton::mbLeft && pressed_ == c;
  if (button == TMouseButton::mbLeft) pressed_ = nullptr;
  if (!c || !c->Enabled()) return;
  c->MouseUp(button, x - c->Left(), y - c->Top());
  // The handler of MouseUp may have destroyed or disabled the control.
  if (clicked && std::find(controls_.begin(), controls_.end(), c) != controls_.end() && c->Enabled() &&
      c->BoundsRect().Contains(x, y))
    c->Click();
}

// ---------------------------------------------------------------- TApplication

TApplication::~TApplication() {
  DestroyComponents();
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
  Ws::InitMainThread();
  if (Title.empty()) {
    UnicodeString exe = Platform::ExePath();
    exe = exe.substr(Platform::FolderPart(exe).size());
    auto dot = exe.rfind(u'.');
    // The folder and the last extension are cut from the exe path, so a path ending in
    // Launcher.exe gives the title Launcher.
    Title = dot == UnicodeString::npos ? exe : exe.substr(0, dot);
  }
}

void TApplication::Run() {
  // Without a main form, or after Terminate, no loop starts.
  if (!mainForm_ || terminated_) return;
  Ws::RunMessageLoop(*this);
}

void TApplication::Terminate() {
  terminated_ = true;
  Ws::QuitMessageLoop();
}

void TApplication::Minimize() {
  if (mainForm_) Ws::MinimizeWindow(mainForm_->Handle());
}

void TApplication::ShowException(const Exception& e) {
  UnicodeString text = e.Message();
  // The report ends a sentence with a full stop, as the system's own do.
  if (!text.empty() && text.back() > u'.') text += u'.';
  Platform::ShowMessageBox(text, Title, Platform::mbOK | Platform::mbIconError);
}

void TApplication::HandleException() {
  try {
    // Rethrowing the current exception sorts it by type, so this must be called from inside a
    // catch block.
    throw;
  } catch (const Platform::ExitRequest&) {
    throw;
  } catch (const Exception& e) {
    ShowException(e);
  } catch (const std::exception& e) {
    ShowException(Exception(Utf8ToUnicode(e.what())));
  } catch (...) {
    ShowException(Exception(UnicodeString()));
  }
}
