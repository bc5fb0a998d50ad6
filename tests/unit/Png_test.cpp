#include <zlib.h>
#include <cstring>
#include "TestSupport.h"
#include "Vcl/Graphics.h"

namespace {
using Bytes = std::vector<uint8_t>;

void Put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  Put32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A PNG datastream written by hand, so that its header can claim any size
// and it can carry any chunks: 8-bit samples, correct chunk CRCs; `raw` is
// the image data before compression (each row with its filter byte).
Bytes PngWithChunks(uint32_t width, uint32_t height, uint8_t colorType,
                    const std::vector<std::pair<const char*, Bytes>>& chunks, const Bytes& raw) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Put32(ihdr, width);
  Put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, colorType, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  for (const auto& [type, data] : chunks) Chunk(png, type, data);
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packedSize);
  EXPECT_EQ(compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  packed.resize(packedSize);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", {});
  return png;
}

// The same with `rows` rows of zeros (filter byte 0, then the row).
Bytes HandMadePng(uint32_t width, uint32_t height, uint8_t colorType, uint32_t rows, size_t rowBytes) {
  return PngWithChunks(width, height, colorType, {}, Bytes(static_cast<size_t>(rows) * (rowBytes + 1), 0));
}

UnicodeString DecodeError(const Bytes& png) {
  TPngImage img;
  try {
    img.LoadFromBytes(png.data(), png.size());
  } catch (const EPngError& e) {
    return e.Message();
  }
  return u"decoded";
}

TEST(PngTest, HeadersAskingForTooMuchAreRefusedBeforeAnyAllocation) {
  struct Case {
    const char* what;
    uint32_t width, height;
    uint8_t colorType;
    const char16_t* error;
  };
  // None of these carries pixel data: a decoder that allocated what the
  // header asks for would reserve gigabytes (in the 32-bit build the byte
  // count wraps) and only then find the data missing. Sizes within the
  // width and height limits are refused for their byte count; the others
  // already by the header check.
  const UnicodeString tooLarge = u"Invalid PNG image: PNG picture too large";
  const UnicodeString badHeader = u"Invalid PNG image: Invalid IHDR data";
  const Case cases[] = {
      {"16384 x 65536 RGBA, 4 GiB", 16384, 65536, 6, tooLarge.c_str()},
      {"4096 x 4097 RGBA, just above 64 MiB", 4096, 4097, 6, tooLarge.c_str()},
      {"16384 x 65536 grey, 1 GiB", 16384, 65536, 0, tooLarge.c_str()},
      {"wider than 16384", 16385, 1, 0, badHeader.c_str()},
      {"taller than 65536", 1, 65537, 0, badHeader.c_str()},
      {"largest width and height the format allows", 0x7FFFFFFF, 0x7FFFFFFF, 2, badHeader.c_str()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Narrow(DecodeError(HandMadePng(c.width, c.height, c.colorType, 0, 0))), Narrow(c.error)) << c.what;
}

TEST(PngTest, LargePicturesUpToTheCapStillDecode) {
  // 4096 x 4096 RGBA is 64 MiB of rows: larger than any skin, and allowed.
  TPngImage img;
  const Bytes png = HandMadePng(4096, 4096, 6, 4096, 4096 * 4);
  ASSERT_NO_THROW(img.LoadFromBytes(png.data(), png.size()));
  EXPECT_EQ(img.Width(), 4096);
  EXPECT_EQ(img.Height(), 4096);
  EXPECT_EQ(img.PixelBGRA(4095, 4095), 0u);
}

TEST(PngTest, TransparencyIsKeptAndOtherOptionalChunksAreSkipped) {
  // Chunks the decoder has no use for are skipped unread; a damaged one
  // changes nothing. tRNS is read: in a palette picture it gives the
  // entries' opacity, in a truecolour one the colour that is transparent.
  const std::vector<std::pair<const char*, Bytes>> others = {
      {"gAMA", {0, 0, 0xB1, 0x8F}},
      {"sCAL", {9, 9, 9}},  // too short to be valid
      {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'}},
      {"iCCP", {'p', 0, 0, 1, 2, 3}},  // not a zlib stream
      {"vpAg", {1, 2, 3}},
  };
  auto with = [&](std::vector<std::pair<const char*, Bytes>> chunks) {
    chunks.insert(chunks.begin(), others.begin(), others.end());
    return chunks;
  };
  TPngImage palette;
  const Bytes palettePng = PngWithChunks(
      3, 1, 3, with({{"PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90}}, {"tRNS", {0, 128}}}), {0, 0, 1, 2});
  ASSERT_NO_THROW(palette.LoadFromBytes(palettePng.data(), palettePng.size()));
  // B, G, R, A from the low byte up.
  EXPECT_EQ(palette.PixelBGRA(0, 0), 0x000A141Eu);
  EXPECT_EQ(palette.PixelBGRA(1, 0), 0x8028323Cu);
  EXPECT_EQ(palette.PixelBGRA(2, 0), 0xFF46505Au);

  TPngImage keyed;
  const Bytes keyedPng = PngWithChunks(2, 1, 2, with({{"tRNS", {0, 1, 0, 2, 0, 3}}}), {0, 1, 2, 3, 4, 5, 6});
  ASSERT_NO_THROW(keyed.LoadFromBytes(keyedPng.data(), keyedPng.size()));
  EXPECT_TRUE(keyed.HasAlphaChannel());
  EXPECT_EQ(keyed.PixelAlpha(0, 0), 0);
  EXPECT_EQ(keyed.PixelBGRA(1, 0), 0xFF040506u);
}

TEST(PngTest, DamagedDataThrowsInsteadOfLeavingRowsUnwritten) {
  const Bytes good = PngBytes(PatternPng(6, 5, 3));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut inside the pixel data", Bytes(good.begin(), good.end() - 20)});
  cases.push_back({"fewer rows than the header says", HandMadePng(6, 5, 6, 3, 24)});
  cases.push_back({"no pixel data", HandMadePng(6, 5, 6, 0, 24)});
  Bytes badCrc = good;
  badCrc[29] ^= 1;  // the header's CRC
  cases.push_back({"header CRC wrong", badCrc});
  cases.push_back({"empty", Bytes{}});
  for (const Case& c : cases) EXPECT_NE(DecodeError(c.bytes), u"decoded") << c.what;
  EXPECT_EQ(DecodeError(good), u"decoded");
}

TEST(PngTest, CropKeepsTheTopLeftAndAnEmptySizeGivesAnEmptyPicture) {
  const TPngImage source = PatternPng(7, 5, 4);
  TPngImage img = source;
  img.Crop(3, 2);
  ASSERT_EQ(img.Width(), 3);
  ASSERT_EQ(img.Height(), 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(img.PixelBGRA(x, y), source.PixelBGRA(x, y)) << x << "," << y;

  struct Case {
    int width, height;
  };
  for (Case c : {Case{0, 5}, Case{7, 0}, Case{0, 0}, Case{-3, 2}, Case{4, -1}}) {
    for (auto type : {TPngImage::ctRGBA, TPngImage::ctRGB, TPngImage::ctPalette}) {
      TPngImage empty = PatternPng(7, 5, 4, type);
      empty.Crop(c.width, c.height);
      EXPECT_TRUE(empty.Empty()) << c.width << "x" << c.height;
      EXPECT_EQ(empty.PixelBGRA(0, 0), 0u);
    }
  }
  TPngImage larger = source;
  larger.Crop(100, 100);
  EXPECT_EQ(larger, source) << "a crop larger than the picture keeps all of it";
}
}  // namespace
