/*
 * Implements ownership, placement and painting of components and controls. Owners keep a list of
 * what they created and delete it when they go. A control's parent form holds it for painting and
 * mouse routing, and each change of bounds, visibility, enabled state or content invalidates the
 * control's rectangle on that form.
 */
#include "Vcl/Controls.h"
#include <algorithm>
#include "Vcl/Forms.h"
#include "Vcl/WindowSystem.h"

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
  // Each child is taken off the list and loses its owner before it is deleted, so its destructor
  // does not search this list again.
  while (!components_.empty()) {
    TComponent* c = components_.back();
    components_.pop_back();
    c->owner_ = nullptr;
    delete c;
  }
}

void TComponent::RemoveComponent(TComponent* c) {
  components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
}

TControl::TControl(TComponent* owner) : TComponent(owner) {}

// Leaving the parent's list keeps the form from painting or routing input to a deleted control.
TControl::~TControl() { SetParent(nullptr); }

void TControl::SetParent(TForm* parent) {
  if (parent_ == parent) return;
  if (parent_) parent_->RemoveControl(this);
  parent_ = parent;
  if (parent_) parent_->InsertControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  // Both the old and the new rectangles are repainted.
  Invalidate();
  left_ = left, top_ = top, width_ = width, height_ = height;
  Invalidate();
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  // Invalidate skips hidden controls, so hiding repaints the uncovered area directly.
  if (parent_) parent_->InvalidateRect(BoundsRect());
}

void TControl::SetEnabled(bool e) {
  if (e == enabled_) return;
  enabled_ = e;
  Invalidate();
}

void TControl::Invalidate() {
  if (parent_ && visible_) parent_->InvalidateRect(BoundsRect());
}

void TControl::MouseDown(TMouseButton button, int x, int y) {
  if (OnMouseDown) OnMouseDown(this, button, x, y);
}

void TControl::MouseUp(TMouseButton button, int x, int y) {
  if (OnMouseUp) OnMouseUp(this, button, x, y);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

void TControl::MouseEntered() {
  if (OnMouseEnter) OnMouseEnter(this);
}

void TControl::MouseLeft() {
  if (OnMouseLeave) OnMouseLeave(this);
}

void TImage::SetPicture(const TPicture& p) {
  picture_ = p;
  PictureChanged();
}

void TImage::SetPicture(const TPngImage& png) {
  picture_.Assign(png);
  PictureChanged();
}

void TImage::PictureChanged() {
  // With AutoSize, an empty picture keeps the current size.
  if (AutoSize && !picture_.Empty()) SetSize(picture_.Width(), picture_.Height());
  Invalidate();
}

void TImage::Paint(TBitmap& surface) { picture_.Draw(surface, Left(), Top()); }

void TLabel::SetCaption(const UnicodeString& c) {
  if (c == caption_) return;
  caption_ = c;
  Invalidate();
}

void TLabel::Paint(TBitmap& surface) {
  // A transparent label draws only its text over what lies below.
  if (!Transparent) surface.FillRect(BoundsRect(), Color);
  Ws::PaintText(surface, BoundsRect(), caption_, Font, Alignment);
}

void TPanel::Paint(TBitmap& surface) { surface.FillRect(BoundsRect(), Color); }
