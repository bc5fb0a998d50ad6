// Forms, their windows' messages and the application object.
#pragma once
#include <cstdint>
#include <functional>
#include "Vcl/Controls.h"

using WindowHandle = void*;

// Window messages the forms dispatch; the values are the Windows ones.
// Where the Windows headers came first, their macros stand for the same values.
#ifndef WM_MOVE
constexpr unsigned WM_MOVE = 0x0003;
constexpr unsigned WM_NCHITTEST = 0x0084;
constexpr intptr_t HTNOWHERE = 0;
constexpr intptr_t HTCLIENT = 1;
constexpr intptr_t HTCAPTION = 2;
#endif

struct TMessage {
  unsigned Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};
// Screen position carried by WM_NCHITTEST (signed 16-bit halves).
inline int MessageX(const TMessage& m) { return static_cast<int16_t>(m.LParam & 0xFFFF); }
inline int MessageY(const TMessage& m) { return static_cast<int16_t>((m.LParam >> 16) & 0xFFFF); }
inline intptr_t MakePointParam(int x, int y) {
  return static_cast<intptr_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(x));
}

// A window shape: one bit per pixel of the window, so unions of rectangles
// and single-pixel toggles compose exactly; the backend turns it into the
// system's region.
class TRegionMask {
public:
  TRegionMask(int width, int height) : width_(width), height_(height), bits_(static_cast<size_t>(width) * height, 0) {}
  int Width() const { return width_; }
  int Height() const { return height_; }
  void UnionRect(TRect r);
  void XorPixel(int x, int y);
  bool Contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && bits_[static_cast<size_t>(y) * width_ + x];
  }
  // Runs of set pixels, row by row, as rectangles one pixel high.
  std::vector<TRect> Rectangles() const;
private:
  int width_, height_;
  std::vector<uint8_t> bits_;
};

enum class TFormBorderStyle { bsNone, bsSingle };
enum class TPosition { poDesigned, poScreenCenter };

class TForm : public TComponent {
public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  // Design properties.
  UnicodeString Caption;
  TFormBorderStyle BorderStyle = TFormBorderStyle::bsSingle;
  TPosition Position = TPosition::poDesigned;
  TColor Color = clBtnFace;
  bool TransparentColor = false;
  TColor TransparentColorValue = clWhite;
  bool DoubleBuffered = false;
  TFont Font;
  TNotifyEvent OnCreate;

  // The window's place on the screen once it exists (the user may have
  // dragged it), the designed one before.
  int Left() const;
  int Top() const;
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);
  void SetClientSize(int width, int height) { SetBounds(Left(), Top(), width, height); }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool e);

  // The window, created on first use.
  WindowHandle Handle();
  // The window system reports the new window before its first message, so
  // that messages sent during creation find it.
  void AttachWindow(WindowHandle h) { handle_ = h; }
  void Show();
  void Hide();
  // Closes the form; closing the application's main form ends the message loop.
  void Close();

  // Runs the creation handler: an exception escaping it is reported by the
  // application and ends only the handler.
  void AfterConstruction();

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int i) const { return controls_.at(static_cast<size_t>(i)); }
  void InsertControl(TControl* c) { controls_.push_back(c); Invalidate(); }
  void RemoveControl(TControl* c);
  // Moves a control to the bottom of the painting order.
  void SendToBack(TControl* c);

  // Every message of the window comes here; forms override it for their
  // message map and hand the rest to the inherited dispatcher.
  virtual void Dispatch(TMessage& message);
  void DefaultHandler(TMessage& message);

  // Draws the form's colour and its visible controls in creation order,
  // within the surface's clip rectangle.
  void PaintTo(TBitmap& surface);
  void Invalidate();
  void InvalidateRect(TRect r);

  // Mouse input from the window, in client coordinates.
  void MouseDownAt(TMouseButton button, int x, int y);
  void MouseUpAt(TMouseButton button, int x, int y);
  void MouseMoveAt(int x, int y);
  void MouseLeftWindow();
  TControl* ControlAt(int x, int y) const;

private:
  std::vector<TControl*> controls_;
  WindowHandle handle_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = false, enabled_ = true, shownOnce_ = false;
  TControl* hover_ = nullptr;
  TControl* pressed_ = nullptr;
};

class TApplication : public TComponent {
public:
  TApplication() : TComponent(nullptr) {}
  ~TApplication() override;
  bool MainFormOnTaskBar = false;
  UnicodeString Title;
  TForm* MainForm() const { return mainForm_; }

  void Initialize();
  // Creates a form: the reference is set before its creation handler runs,
  // as the handler may ask which form it is. The first form becomes the
  // main form; a visible form is shown once created.
  template <class T>
  void CreateForm(T*& reference) {
    T* form = new T(this);
    reference = form;
    form->AfterConstruction();
    if (!mainForm_) mainForm_ = form;
    if (form->Visible()) form->Show();
  }
  // The message loop; an exception out of a handler is reported and the
  // loop goes on.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  void Minimize();
  // The standard exception report: a message box with the exception's text.
  void ShowException(const Exception& e);
  // Reports the exception being handled (call from a catch block).
  void HandleException();
  void FormDestroyed(TForm* form) {
    if (form == mainForm_) mainForm_ = nullptr;
  }

private:
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
};

extern TApplication* Application;
