// The component tree: owners free what they own; controls draw themselves
// into their form's off-screen surface.
#pragma once
#include <vector>
#include "Vcl/Graphics.h"

class TForm;

class TComponent : public TObject {
public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int i) const { return components_.at(static_cast<size_t>(i)); }
  // Frees every owned component, the last created first.
  void DestroyComponents();
  UnicodeString Name;
  int Tag = 0;
private:
  void RemoveComponent(TComponent* c);
  TComponent* owner_;
  std::vector<TComponent*> components_;
};

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

class TControl : public TComponent {
public:
  explicit TControl(TComponent* owner);
  ~TControl() override;
  TForm* Parent() const { return parent_; }
  void SetParent(TForm* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
  virtual void SetBounds(int left, int top, int width, int height);
  void SetSize(int width, int height) { SetBounds(left_, top_, width, height); }
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool e);

  // Draws the control at its place on the parent's surface.
  virtual void Paint(TBitmap& surface) { (void)surface; }
  void Invalidate();

  // Mouse input, in the control's own coordinates.
  virtual void MouseDown(TMouseButton button, int x, int y);
  virtual void MouseUp(TMouseButton button, int x, int y);
  virtual void Click();
  void MouseEntered();
  void MouseLeft();

  TNotifyEvent OnClick, OnMouseEnter, OnMouseLeave;
  std::function<void(TObject*, TMouseButton, int, int)> OnMouseDown, OnMouseUp;
  TColor Color = clBtnFace;
  TFont Font;

private:
  TForm* parent_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true, enabled_ = true;
};

class TGraphicControl : public TControl {
public:
  using TControl::TControl;
};

// Shows a picture at its top-left corner; with AutoSize it takes the
// picture's size whenever the picture changes.
class TImage : public TGraphicControl {
public:
  using TGraphicControl::TGraphicControl;
  TPicture& Picture() { return picture_; }
  const TPicture& Picture() const { return picture_; }
  // Replaces the shown picture (a copy) and repaints.
  void SetPicture(const TPicture& p);
  void SetPicture(const TPngImage& png);
  bool AutoSize = false;
  void Paint(TBitmap& surface) override;
private:
  void PictureChanged();
  TPicture picture_;
};

class TLabel : public TGraphicControl {
public:
  using TGraphicControl::TGraphicControl;
  const UnicodeString& Caption() const { return caption_; }
  void SetCaption(const UnicodeString& c);
  TAlignment Alignment = TAlignment::taLeftJustify;
  bool Transparent = false;
  void Paint(TBitmap& surface) override;
private:
  UnicodeString caption_;
};

class TPanel : public TControl {
public:
  using TControl::TControl;
  bool Bevel = true;
  void Paint(TBitmap& surface) override;
};
