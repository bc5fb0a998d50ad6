// Pictures of the component layer, drawn in software: bitmaps with
// addressable rows, the PNG codec (libpng) and the picture holder.
#pragma once
#include <array>
#include <cstdint>
#include <variant>
#include <vector>
#include "Vcl/Classes.h"

struct TPoint {
  int x = 0, y = 0;
};

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(int x, int y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
  bool Empty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TRect&) const = default;
};
inline TRect Intersect(TRect a, TRect b) {
  return TRect{a.Left > b.Left ? a.Left : b.Left, a.Top > b.Top ? a.Top : b.Top,
               a.Right < b.Right ? a.Right : b.Right, a.Bottom < b.Bottom ? a.Bottom : b.Bottom};
}
inline TRect Rect(int l, int t, int r, int b) { return TRect{l, t, r, b}; }
inline TRect Bounds(int l, int t, int w, int h) { return TRect{l, t, l + w, t + h}; }

// 0x00BBGGRR like the Windows COLORREF; values with the top byte 0xFF name a
// system colour whose index is in the low byte.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBtnFace = 0xFF00000F;
// The Windows headers define the same helpers as macros with the same meaning.
#ifndef RGB
constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}
inline int GetRValue(TColor c) { return c & 0xFF; }
inline int GetGValue(TColor c) { return (c >> 8) & 0xFF; }
inline int GetBValue(TColor c) { return (c >> 16) & 0xFF; }
#endif
// Resolves system colours (the window backend knows the real ones).
TColor ColorToRGB(TColor c);

enum class TPixelFormat { pf8bit, pf24bit, pf32bit };

// Top-down rows; 24 bits are B, G, R; 32 bits are B, G, R, A; 8 bits are one
// grey value per pixel. Rows are padded to 4 bytes like a device-independent
// bitmap, so a backend can show them without copying.
class TBitmap {
public:
  TBitmap() = default;
  TBitmap(int width, int height, TPixelFormat format) : format_(format) { SetSize(width, height); }
  void SetSize(int width, int height);
  void SetPixelFormat(TPixelFormat format);
  TPixelFormat PixelFormat() const { return format_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }
  int BytesPerPixel() const;
  int Stride() const { return stride_; }
  uint8_t* ScanLine(int y) { return data_.data() + static_cast<size_t>(y) * stride_; }
  const uint8_t* ScanLine(int y) const { return data_.data() + static_cast<size_t>(y) * stride_; }
  // Drawing is limited to the clip rectangle (the whole bitmap by default),
  // so a window repaints only what changed.
  void SetClip(TRect r) { clip_ = Intersect(r, Rect(0, 0, width_, height_)); }
  TRect ClipRect() const { return clip_; }
  // Fills the rectangle (clipped) with the colour; 8-bit bitmaps take its
  // grey value (black 0, white 255).
  void FillRect(TRect r, TColor color);
  // The colour at a pixel; 8-bit bitmaps give grey.
  TColor Pixel(int x, int y) const;
  // Copies a rectangle of another bitmap of the same format to (x, y).
  void CopyRect(int x, int y, const TBitmap& src, TRect srcRect);
private:
  TPixelFormat format_ = TPixelFormat::pf24bit;
  int width_ = 0, height_ = 0, stride_ = 0;
  TRect clip_;
  std::vector<uint8_t> data_;
};

// A decoded PNG picture that keeps its colour type: truecolor rows hold
// B, G, R per pixel, grey and palette rows one byte per pixel; an alpha
// channel, when the picture has one, lives in rows of its own.
class TPngImage {
public:
  enum ColorType : uint8_t { ctGrey = 0, ctRGB = 2, ctPalette = 3, ctGreyAlpha = 4, ctRGBA = 6 };
  using PaletteEntry = std::array<uint8_t, 3>;  // R, G, B

  bool Empty() const { return width_ == 0 || height_ == 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  ColorType GetColorType() const { return colorType_; }
  bool HasAlphaChannel() const { return colorType_ == ctRGBA || colorType_ == ctGreyAlpha; }
  // Partial transparency of any kind: an alpha channel or a palette with
  // transparency entries.
  bool HasTransparency() const { return HasAlphaChannel() || !trns_.empty(); }
  int BytesPerPixel() const { return IsTruecolor() ? 3 : 1; }
  bool IsTruecolor() const { return colorType_ == ctRGB || colorType_ == ctRGBA; }
  uint8_t* Scanline(int y) { return pixels_.data() + static_cast<size_t>(y) * width_ * BytesPerPixel(); }
  const uint8_t* Scanline(int y) const {
    return pixels_.data() + static_cast<size_t>(y) * width_ * BytesPerPixel();
  }
  uint8_t* AlphaScanline(int y) { return alpha_.empty() ? nullptr : alpha_.data() + static_cast<size_t>(y) * width_; }
  const uint8_t* AlphaScanline(int y) const {
    return alpha_.empty() ? nullptr : alpha_.data() + static_cast<size_t>(y) * width_;
  }
  std::vector<PaletteEntry>& Palette() { return palette_; }
  std::vector<uint8_t>& Transparency() { return trns_; }

  void CreateBlank(ColorType type, int width, int height);
  // Decodes one PNG datastream from the stream's position; the position is
  // left right behind its IEND chunk. Throws EPngError on damaged data.
  void LoadFromStream(TMemoryStream& stream);
  void LoadFromBytes(const void* data, size_t size);
  void LoadFromFile(const UnicodeString& path);
  void SaveToStream(TMemoryStream& stream) const;
  std::vector<uint8_t> SaveToBytes() const;
  void SaveToFile(const UnicodeString& path) const;

  // Colour and opacity of a pixel, palette and grey resolved.
  uint32_t PixelBGRA(int x, int y) const;
  uint8_t PixelAlpha(int x, int y) const { return static_cast<uint8_t>(PixelBGRA(x, y) >> 24); }
  // Drops the alpha channel or the palette's transparency, colours kept.
  void RemoveTransparency();
  // Keeps the top-left width x height part (alpha included).
  void Crop(int width, int height);
  // Blends the picture over the bitmap into the rectangle, scaled to it.
  void Draw(TBitmap& target, TRect r) const;
  bool operator==(const TPngImage&) const = default;

private:
  int width_ = 0, height_ = 0;
  ColorType colorType_ = ctRGB;
  std::vector<uint8_t> pixels_, alpha_, trns_;
  std::vector<PaletteEntry> palette_;
};

// What an image control shows: nothing, a PNG picture or a bitmap. Copies
// are deep, so a picture handed to a setter is never shared.
class TPicture {
public:
  bool Empty() const;
  int Width() const;
  int Height() const;
  void Clear() { graphic_ = std::monostate{}; }
  void Assign(const TPngImage& png) { graphic_ = png; }
  void Assign(const TBitmap& bmp) { graphic_ = bmp; }
  const TPngImage* Png() const { return std::get_if<TPngImage>(&graphic_); }
  TPngImage* Png() { return std::get_if<TPngImage>(&graphic_); }
  const TBitmap* Bitmap() const { return std::get_if<TBitmap>(&graphic_); }
  void Draw(TBitmap& target, int x, int y) const;
private:
  std::variant<std::monostate, TPngImage, TBitmap> graphic_;
};

struct TFont {
  UnicodeString Name = u"Tahoma";
  int Height = -11;
  TColor Color = clBlack;
  bool ClearType = false;
};
