// Owners of system handles and COM pointers: each gives back what it holds
// when it goes out of scope, on every path out of a function, thrown or not.
//
// They are templates over the handle's type and the function that gives it
// back, and include no system header: headers here never include Windows
// headers, and the same templates then serve the native unit tests with
// stand-in handles. Each *_win.cpp names the owners it needs, e.g.
//   using FileHandle = Owned<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE
//   using GdiObject = Owned<HGDIOBJ, DeleteObject>;
//   using WindowDc = OwnedIn<HWND, HDC, ReleaseDC>;
//   using GdiSelection = Selection<HDC, HGDIOBJ, SelectObject>;
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

// A handle and the function that closes it. Invalid is the value that holds
// nothing, as a number: 0 for most handles, -1 for INVALID_HANDLE_VALUE.
template <class H, auto Close, intptr_t Invalid = 0>
class Owned {
public:
  Owned() = default;
  explicit Owned(H h) : h_(h) {}
  Owned(Owned&& other) noexcept : h_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  static H invalid() {
    if constexpr (std::is_pointer_v<H>)
      return reinterpret_cast<H>(Invalid);
    else
      return static_cast<H>(Invalid);
  }
  H get() const { return h_; }
  explicit operator bool() const { return h_ != invalid(); }
  // Gives the handle up without closing it.
  H release() { return std::exchange(h_, invalid()); }
  // Closes the handle held, then holds h.
  void reset(H h = invalid()) {
    const H old = std::exchange(h_, h);
    if (old != invalid()) Close(old);
  }
  // For a function that hands a new handle back through a pointer: the
  // handle held is closed first, so none leaks.
  H* put() {
    reset();
    return &h_;
  }

private:
  H h_ = invalid();
};

// A handle that goes back to where it came from, as a window's DC goes back
// to that window: Release(context, handle). Null holds nothing.
template <class Context, class H, auto Release>
class OwnedIn {
public:
  OwnedIn() = default;
  OwnedIn(Context context, H h) : context_(context), h_(h) {}
  OwnedIn(OwnedIn&& other) noexcept
      : context_(other.context_), h_(std::exchange(other.h_, H{})) {}
  OwnedIn& operator=(OwnedIn&& other) noexcept {
    if (this != &other) {
      reset();
      context_ = other.context_;
      h_ = std::exchange(other.h_, H{});
    }
    return *this;
  }
  OwnedIn(const OwnedIn&) = delete;
  OwnedIn& operator=(const OwnedIn&) = delete;
  ~OwnedIn() { reset(); }

  H get() const { return h_; }
  explicit operator bool() const { return h_ != H{}; }
  void reset() {
    if (const H old = std::exchange(h_, H{})) Release(context_, old);
  }

private:
  Context context_{};
  H h_{};
};

// A COM interface pointer that holds one reference and releases it. Taking
// its address (for the out-parameter of CoCreateInstance, QueryInterface…)
// releases what it held first.
template <class T>
class ComPtr {
public:
  ComPtr() = default;
  // Takes over a reference the caller holds.
  explicit ComPtr(T* p) : p_(p) {}
  ComPtr(ComPtr&& other) noexcept : p_(other.Detach()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    Attach(other.Detach());
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** operator&() {
    reset();
    return &p_;
  }
  // Releases the reference held, then takes over p's.
  void Attach(T* p) {
    if (T* old = std::exchange(p_, p)) old->Release();
  }
  // Gives the reference up without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }
  void reset() { Attach(nullptr); }

private:
  T* p_ = nullptr;
};

// An object selected into a DC for one scope; the one it replaced goes back
// at the end, so an owner of the object declared before the selection can
// then delete it (a DC must never hold a deleted object). A failed
// selection (null) puts nothing back.
template <class Dc, class Obj, auto Select>
class Selection {
public:
  Selection(Dc dc, Obj obj) : dc_(dc), previous_(Select(dc, obj)) {}
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  ~Selection() {
    if (previous_) Select(dc_, previous_);
  }
  explicit operator bool() const { return previous_ != Obj{}; }

private:
  Dc dc_;
  Obj previous_;
};
