/*
 * Software pixels and PNG pictures. TBitmap keeps rows of 1, 3 or 4 bytes per pixel in a stride
 * padded to 4 bytes, and its clip rectangle bounds fills and copies. TPngImage decodes and encodes
 * through libpng into separate colour and alpha planes, and draws itself scaled and blended onto a
 * TBitmap. TPicture forwards to its PNG when it holds one, otherwise to its bitmap. PngContext
 * carries input, output and caller-owned buffers into libpng, so a longjmp out of it skips no
 * destructor.
 */
#include "Vcl/Graphics.h"
#include <png.h>
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include "Platform/Platform.h"

// ---------------------------------------------------------------- TBitmap

int TBitmap::BytesPerPixel() const {
  // A format value outside the enum falls through to 4 bytes.
  switch (format_) {
    case TPixelFormat::pf8bit: return 1;
    case TPixelFormat::pf24bit: return 3;
    case TPixelFormat::pf32bit: return 4;
  }
  return 4;
}

void TBitmap::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // Rows round up to a multiple of 4 bytes: width 5 at 3 bytes is 15 bytes, padded to 16.
  stride_ = (width_ * BytesPerPixel() + 3) & ~3;
  // Resizing zeroes every pixel and resets the clip to the whole bitmap.
  data_.assign(static_cast<size_t>(stride_) * height_, 0);
  clip_ = Rect(0, 0, width_, height_);
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  // A format change reallocates and zeroes the pixels; setting the same format keeps them.
  if (format == format_) return;
  format_ = format;
  SetSize(width_, height_);
}

void TBitmap::FillRect(TRect r, TColor color) {
  color = ColorToRGB(color);
  // The rectangle is cut to the clip first, so the loops never leave the bitmap.
  r = Intersect(r, clip_);
  const int bpp = BytesPerPixel();
  // Bytes are stored blue, green, red, then an opaque alpha. A 24-bit bitmap takes only the first
  // three.
  const uint8_t px[4] = {static_cast<uint8_t>(GetBValue(color)), static_cast<uint8_t>(GetGValue(color)),
                         static_cast<uint8_t>(GetRValue(color)), 255};
  // The weights sum to 256, so the shift divides by it: white gives 255·256 >> 8 = 255.
  const uint8_t grey = static_cast<uint8_t>((GetRValue(color) * 77 + GetGValue(color) * 151 + GetBValue(color) * 28) >> 8);
  for (int y = r.Top; y < r.Bottom; ++y) {
    uint8_t* row = ScanLine(y);
    for (int x = r.Left; x < r.Right; ++x) {
      if (bpp == 1)
        row[x] = grey;
      else
        std::memcpy(row + x * bpp, px, static_cast<size_t>(bpp));
    }
  }
}

TColor TBitmap::Pixel(int x, int y) const {
  // Points outside the bitmap read as black.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return clBlack;
  const uint8_t* p = ScanLine(y) + x * BytesPerPixel();
  if (format_ == TPixelFormat::pf8bit) return RGB(p[0], p[0], p[0]);
  return RGB(p[2], p[1], p[0]);
}

// Each pixel outside the source or the target's clip is skipped on its own. The bytes are copied
// in this bitmap's width per pixel, so both bitmaps need the same pixel format.
void TBitmap::CopyRect(int x, int y, const TBitmap& src, TRect s) {
  const int bpp = BytesPerPixel();
  for (int row = s.Top; row < s.Bottom; ++row) {
    int ty = y + row - s.Top;
    if (row < 0 || row >= src.Height() || ty < clip_.Top || ty >= clip_.Bottom) continue;
    for (int col = s.Left; col < s.Right; ++col) {
      int tx = x + col - s.Left;
      if (col < 0 || col >= src.Width() || tx < clip_.Left || tx >= clip_.Right) continue;
      std::memcpy(ScanLine(ty) + tx * bpp, src.ScanLine(row) + col * bpp, static_cast<size_t>(bpp));
    }
  }
}

// ---------------------------------------------------------------- PNG codec
//
// libpng reports errors with longjmp, so the functions that call it keep
// only trivially destructible locals; everything with a destructor lives in
// the caller and is reached through the context.

namespace {
struct PngContext {
  const uint8_t* in = nullptr;
  size_t inSize = 0, inPos = 0;
  std::vector<uint8_t>* out = nullptr;
  // Pointers to buffers owned by the caller's frame, which outlive the longjmp.
  std::unique_ptr<uint8_t[]>* pixels = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  png_uint_32 width = 0, height = 0;
  int colorType = 0, bitDepth = 0;
  int paletteCount = 0, trnsCount = 0;
  png_color palette[256];
  png_byte trns[256];
  size_t rowBytes = 0;
  // Zero-filled, so the text stays empty if libpng fails without a message.
  char error[200] = {};
};

// Keeps the message and jumps back to the setjmp in DecodeCore or EncodeCore; it never returns.
void PngError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", msg);
  png_longjmp(png, 1);
}
// Warnings are dropped.
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep data, size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  // Compares against the bytes left instead of adding to inPos, so the sum cannot wrap. A short
  // input fails the decode rather than reading past the buffer.
  if (length > ctx->inSize - ctx->inPos) png_error(png, "Unexpected end of PNG data");
  std::memcpy(data, ctx->in + ctx->inPos, length);
  ctx->inPos += length;
}

void PngWrite(png_structp png, png_bytep data, size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  ctx->out->insert(ctx->out->end(), data, data + length);
}
void PngFlush(png_structp) {}

// A picture's header may ask for any size; nothing is allocated for one
// whose decoded rows would pass this. The product is taken in 64 bits, as
// it would wrap in the 32-bit build's size_t.
constexpr uint64_t kMaxPngBytes = uint64_t{64} << 20;
constexpr png_uint_32 kMaxPngWidth = 16384, kMaxPngHeight = 65536;

// A 16384-pixel RGBA row is 65536 bytes; 1024 such rows are exactly 64 MiB and allowed, while 1025
// are refused.
bool AllocateRows(PngContext* ctx) {
  const uint64_t bytes = uint64_t{ctx->rowBytes} * ctx->height;
  if (ctx->rowBytes == 0 || ctx->height == 0 || bytes > kMaxPngBytes) return false;
  // No zero fill: the decoder writes every row before it returns, or fails.
  ctx->pixels->reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!*ctx->pixels) return false;
  // Every row pointer points into the one block.
  ctx->rows->resize(ctx->height);
  for (png_uint_32 y = 0; y < ctx->height; ++y) (*ctx->rows)[y] = ctx->pixels->get() + size_t{y} * ctx->rowBytes;
  return true;
}

bool DecodeCore(PngContext* ctx) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns nonzero when PngError jumps back, and both failures free the structs.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, ctx, PngRead);
  // Refused in the header already, before anything is allocated for it.
  png_set_user_limits(png, kMaxPngWidth, kMaxPngHeight);
  // Of the optional chunks only tRNS matters to the pixels; the others are
  // skipped unread. libpng would allocate some of them (sCAL, iCCP, the
  // texts) at whatever size their header claims, before reading them.
  static const png_byte kKeptChunks[] = {'t', 'R', 'N', 'S', '\0'};
  // Every unknown chunk is dropped first, then tRNS alone goes back to normal handling.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kKeptChunks, 1);
  png_read_info(png, info);
  int type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // Output is at most 8 bits per channel.
  if (depth == 16) png_set_strip_16(png);
  // Depths below 8 become one byte per sample. Grey is also scaled up to 8 bits, but palette
  // indices stay indices.
  if (depth < 8) {
    png_set_packing(png);
    if (type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  }
  // A transparent colour in grey or RGB becomes an alpha channel, turning the type into grey-alpha
  // or RGBA.
  if (type != PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Palette pictures stay indices. Their colours and transparencies are copied out, at most 256 of
  // each.
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &pal, &count) && pal) {
      ctx->paletteCount = std::min(count, 256);
      std::memcpy(ctx->palette, pal, sizeof(png_color) * ctx->paletteCount);
    }
    png_bytep trans = nullptr;
    int tcount = 0;
    if (png_get_tRNS(png, info, &trans, &tcount, nullptr) && trans) {
      ctx->trnsCount = std::min(tcount, 256);
      std::memcpy(ctx->trns, trans, ctx->trnsCount);
    }
  }
  // Colour bytes come out blue first, the order TBitmap and PixelBGRA use.
  png_set_bgr(png);
  // Interlaced pictures are assembled into whole rows by png_read_image.
  png_set_interlace_handling(png);
  // The values read next describe the transformed rows: an RGB picture with tRNS reports RGBA at 4
  // bytes per pixel.
  png_read_update_info(png, info);
  ctx->width = png_get_image_width(png, info);
  ctx->height = png_get_image_height(png, info);
  ctx->colorType = png_get_color_type(png, info);
  ctx->bitDepth = png_get_bit_depth(png, info);
  ctx->rowBytes = png_get_rowbytes(png, info);
  // png_error jumps back to the setjmp, so nothing past this runs for an oversized picture.
  if (!AllocateRows(ctx)) png_error(png, "PNG picture too large");
  png_read_image(png, ctx->rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Always writes 8-bit, non-interlaced rows, which must already hold the channel layout of
// ctx->colorType.
bool EncodeCore(PngContext* ctx) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, ctx, PngWrite, PngFlush);
  png_set_IHDR(png, info, ctx->width, ctx->height, 8, ctx->colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (ctx->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, ctx->palette, ctx->paletteCount);
    if (ctx->trnsCount > 0) png_set_tRNS(png, info, ctx->trns, ctx->trnsCount, nullptr);
  }
  png_write_info(png, info);
  // Rows in memory are blue first; libpng swaps them back on output.
  png_set_bgr(png);
  png_write_image(png, ctx->rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace

// Pixels start at zero and alpha at opaque. A palette picture gets 256 black entries and no
// transparency.
void TPngImage::CreateBlank(ColorType type, int width, int height) {
  colorType_ = type;
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  pixels_.assign(static_cast<size_t>(width_) * height_ * BytesPerPixel(), 0);
  if (HasAlphaChannel())
    alpha_.assign(static_cast<size_t>(width_) * height_, 255);
  else
    alpha_.clear();
  palette_.clear();
  trns_.clear();
  if (type == ctPalette) palette_.assign(256, PaletteEntry{0, 0, 0});
}

void TPngImage::LoadFromStream(TMemoryStream& stream) {
  // Decoding starts at the stream's position, clamped into the stream.
  int64_t pos = std::clamp<int64_t>(stream.Position(), 0, stream.Size());
  PngContext ctx;
  ctx.in = stream.Memory() + pos;
  ctx.inSize = static_cast<size_t>(stream.Size() - pos);
  std::unique_ptr<uint8_t[]> raw;
  std::vector<png_bytep> rows;
  ctx.pixels = &raw;
  ctx.rows = &rows;
  bool ok = DecodeCore(&ctx);
  // The position advances by the bytes libpng consumed, even when decoding failed.
  stream.SetPosition(pos + static_cast<int64_t>(ctx.inPos));
  if (!ok) throw EPngError(u"Invalid PNG image: " + Utf8ToUnicode(ctx.error));

  width_ = static_cast<int>(ctx.width);
  height_ = static_cast<int>(ctx.height);
  colorType_ = static_cast<ColorType>(ctx.colorType);
  const size_t n = static_cast<size_t>(width_) * height_;
  // Counts the channels after the transforms; palette and grey rows carry one byte per pixel.
  const int channels = ctx.colorType == ctRGBA ? 4 : ctx.colorType == ctRGB ? 3 : ctx.colorType == ctGreyAlpha ? 2 : 1;
  // An RGBA pixel's four bytes split into three colour bytes and one alpha byte.
  const int colour = channels >= 3 ? 3 : 1;
  pixels_.resize(n * colour);
  alpha_.assign(HasAlphaChannel() ? n : 0, 0);
  for (int y = 0; y < height_; ++y) {
    const uint8_t* src = rows[static_cast<size_t>(y)];
    uint8_t* dst = Scanline(y);
    uint8_t* a = AlphaScanline(y);
    for (int x = 0; x < width_; ++x, src += channels) {
      std::memcpy(dst + x * colour, src, static_cast<size_t>(colour));
      // a is null for types without an alpha plane, so the byte after the colour is read only when
      // it exists.
      if (a) a[x] = src[colour];
    }
  }
  palette_.clear();
  for (int i = 0; i < ctx.paletteCount; ++i)
    palette_.push_back({ctx.palette[i].red, ctx.palette[i].green, ctx.palette[i].blue});
  // Entries are copied exactly as decoded, one per palette index.
  trns_.assign(ctx.trns, ctx.trns + ctx.trnsCount);
}

void TPngImage::LoadFromBytes(const void* data, size_t size) {
  TMemoryStream s;
  s.Write(data, static_cast<int64_t>(size));
  s.SetPosition(0);
  LoadFromStream(s);
}

void TPngImage::LoadFromFile(const UnicodeString& path) {
  auto bytes = Platform::ReadWholeFile(path);
  LoadFromBytes(bytes.data(), bytes.size());
}

std::vector<uint8_t> TPngImage::SaveToBytes() const {
  if (Empty()) throw EPngError(u"Cannot encode PNG image: the picture is empty");
  std::vector<uint8_t> out;
  std::unique_ptr<uint8_t[]> raw;
  std::vector<png_bytep> rows;
  PngContext ctx;
  ctx.out = &out;
  ctx.width = static_cast<png_uint_32>(width_);
  ctx.height = static_cast<png_uint_32>(height_);
  ctx.colorType = colorType_;
  const int colour = BytesPerPixel();
  // Colour and alpha are interleaved again into one row per line.
  const int channels = colour + (HasAlphaChannel() ? 1 : 0);
  ctx.rowBytes = static_cast<size_t>(width_) * channels;
  ctx.pixels = &raw;
  ctx.rows = &rows;
  // The same size cap as decoding applies, so an oversized picture fails before any row is built.
  if (!AllocateRows(&ctx)) throw EPngError(u"Cannot encode PNG image: the picture is too large");
  for (int y = 0; y < height_; ++y) {
    uint8_t* dst = rows[y];
    const uint8_t* src = Scanline(y);
    const uint8_t* a = AlphaScanline(y);
    for (int x = 0; x < width_; ++x) {
      std::memcpy(dst + x * channels, src + x * colour, static_cast<size_t>(colour));
      if (a) dst[x * channels + colour] = a[x];
    }
  }
  ctx.paletteCount = static_cast<int>(std::min<size_t>(palette_.size(), 256));
  for (int i = 0; i < ctx.paletteCount; ++i) ctx.palette[i] = {palette_[i][0], palette_[i][1], palette_[i][2]};
  ctx.trnsCount = static_cast<int>(std::min<size_t>(trns_.size(), 256));
  std::copy_n(trns_.begin(), ctx.trnsCount, ctx.trns);
  if (!EncodeCore(&ctx)) throw EPngError(u"Cannot encode PNG image: " + Utf8ToUnicode(ctx.error));
  return out;
}

void TPngImage::SaveToStream(TMemoryStream& stream) const {
  auto bytes = SaveToBytes();
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TPngImage::SaveToFile(const UnicodeString& path) const {
  auto bytes = SaveToBytes();
  Platform::WriteWholeFile(path, bytes.data(), bytes.size());
}

uint32_t TPngImage::PixelBGRA(int x, int y) const {
  // Points outside the picture are transparent black.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* p = Scanline(y) + x * BytesPerPixel();
  uint32_t b, g, r, a = 255;
  if (IsTruecolor()) {
    b = p[0], g = p[1], r = p[2];
  } else if (colorType_ == ctPalette) {
    // An index past the palette is black. One past the transparency table stays opaque.
    PaletteEntry e = p[0] < palette_.size() ? palette_[p[0]] : PaletteEntry{0, 0, 0};
    r = e[0], g = e[1], b = e[2];
    if (p[0] < trns_.size()) a = trns_[p[0]];
  } else {
    r = g = b = p[0];
  }
  // An alpha plane, when present, decides the alpha.
  if (const uint8_t* alpha = AlphaScanline(y)) a = alpha[x];
  // Blue is the lowest byte and alpha the highest.
  return b | (g << 8) | (r << 16) | (a << 24);
}

// Palette pictures keep their type but lose their transparency table.
void TPngImage::RemoveTransparency() {
  if (colorType_ == ctRGBA) colorType_ = ctRGB;
  if (colorType_ == ctGreyAlpha) colorType_ = ctGrey;
  alpha_.clear();
  trns_.clear();
}

// Keeps the top-left corner. The size is clamped to the current one, so a crop never grows the
// picture.
void TPngImage::Crop(int width, int height) {
  width = std::clamp(width, 0, width_);
  height = std::clamp(height, 0, height_);
  // An empty part has no rows to copy (and no buffers to copy them to).
  if (width == 0 || height == 0) width = height = 0;
  const int bpp = BytesPerPixel();
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * bpp);
  std::vector<uint8_t> alpha(alpha_.empty() ? 0 : static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    // width_ still holds the old width here, so Scanline and AlphaScanline step through the old
    // rows. The fields change only after the copy.
    std::memcpy(pixels.data() + static_cast<size_t>(y) * width * bpp, Scanline(y), static_cast<size_t>(width) * bpp);
    if (!alpha.empty()) std::memcpy(alpha.data() + static_cast<size_t>(y) * width, AlphaScanline(y), width);
  }
  pixels_ = std::move(pixels);
  alpha_ = std::move(alpha);
  width_ = width;
  height_ = height;
}

// Nearest-neighbour scaling into r, limited to the target's clip. 8-bit targets are left
// untouched.
void TPngImage::Draw(TBitmap& target, TRect r) const {
  if (Empty() || r.Width() <= 0 || r.Height() <= 0 || target.PixelFormat() == TPixelFormat::pf8bit) return;
  const int bpp = target.BytesPerPixel();
  const TRect c = Intersect(r, target.ClipRect());
  const int x0 = c.Left, x1 = c.Right, y0 = c.Top, y1 = c.Bottom;
  for (int y = y0; y < y1; ++y) {
    // Source row = offset × picture height / rectangle height: a 10-row picture in 20 rows maps
    // row 5 to source row 2. The product is taken in 64 bits.
    const int sy = static_cast<int>(static_cast<int64_t>(y - r.Top) * height_ / r.Height());
    uint8_t* row = target.ScanLine(y);
    for (int x = x0; x < x1; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x - r.Left) * width_ / r.Width());
      const uint32_t c = PixelBGRA(sx, sy);
      const uint32_t a = c >> 24;
      uint8_t* d = row + x * bpp;
      for (int k = 0; k < 3; ++k) {
        const uint32_t s = (c >> (8 * k)) & 0xFF;
        // Rounded blend: alpha 255 writes the source, alpha 0 keeps the target.
        d[k] = static_cast<uint8_t>((s * a + d[k] * (255 - a) + 127) / 255);
      }
      // A 32-bit target stays opaque wherever the picture is drawn.
      if (bpp == 4) d[3] = 255;
    }
  }
}

// ---------------------------------------------------------------- TPicture

bool TPicture::Empty() const {
  // A PNG, when present, answers ahead of the bitmap.
  if (auto* p = Png()) return p->Empty();
  if (auto* b = Bitmap()) return b->Empty();
  return true;
}
int TPicture::Width() const {
  if (auto* p = Png()) return p->Width();
  if (auto* b = Bitmap()) return b->Width();
  return 0;
}
int TPicture::Height() const {
  if (auto* p = Png()) return p->Height();
  if (auto* b = Bitmap()) return b->Height();
  return 0;
}

void TPicture::Draw(TBitmap& target, int x, int y) const {
  if (auto* p = Png()) {
    p->Draw(target, Bounds(x, y, p->Width(), p->Height()));
  } else if (auto* b = Bitmap()) {
    // A bitmap whose pixel format differs from the target's draws nothing.
    if (b->PixelFormat() == target.PixelFormat()) target.CopyRect(x, y, *b, Rect(0, 0, b->Width(), b->Height()));
  }
}
