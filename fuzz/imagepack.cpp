// The image pack and the PNG decoding it leads to, as the main form uses
// them: TPngPack::Load on the resource, GetImage for every id of the index,
// then the decoded pictures drawn, read pixel by pixel and cropped the way
// the skin controls do; and the builder tool's ReadPngPack on the same
// bytes.
//
// The first input byte chooses what the rest is:
//   even  the resource as stored (scrambled body and digest): reaches the
//         length and digest checks;
//   odd   the plain body (pictures, then the index); the target repairs the
//         chunk CRCs of every PNG datastream in it and seals it with its
//         digest, so that mutations get past both checks to the index walk
//         and the decoder.
#include <zlib.h>
#include <algorithm>
#include <cstring>
#include "FuzzSupport.h"
#include "Units/Skin/Pngpack.h"
#include "Vcl/Graphics.h"

namespace {
using Bytes = std::vector<uint8_t>;
const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Rewrites the CRC of every chunk of every datastream that starts with the
// PNG signature, up to its IEND or the first chunk that runs past the end.
void RepairCrcs(Bytes& body) {
  for (size_t at = 0; at + sizeof kSignature <= body.size(); ++at) {
    if (std::memcmp(body.data() + at, kSignature, sizeof kSignature) != 0) continue;
    size_t pos = at + sizeof kSignature;
    while (pos + 12 <= body.size()) {
      const uint32_t length = Get32(body.data() + pos);
      if (length > body.size() - pos - 12) break;
      const uint8_t* typed = body.data() + pos + 4;
      const uint32_t crc = static_cast<uint32_t>(crc32(0, typed, length + 4));
      uint8_t* out = body.data() + pos + 8 + length;
      for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
      const bool end = std::memcmp(typed, "IEND", 4) == 0;
      pos += 12 + size_t{length};
      if (end) break;
    }
  }
}

// What the skin controls do with a decoded picture: read every pixel (the
// foreground's window region), draw it scaled into a bitmap (image
// controls) and cut the first frame of a strip (image buttons).
void UsePicture(TPngImage& png) {
  FUZZ_CHECK(png.Width() > 0 && png.Height() > 0);
  const int w = png.Width(), h = png.Height();
  // The rows the decoder handed over must be as long as the picture says.
  const uint8_t* last = png.Scanline(h - 1);
  volatile uint8_t sink = last[static_cast<size_t>(w) * png.BytesPerPixel() - 1];
  if (const uint8_t* alpha = png.AlphaScanline(h - 1)) sink = alpha[w - 1];
  (void)sink;
  uint32_t mix = 0;
  const int step = static_cast<int64_t>(w) * h > 65536 ? 97 : 1;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step) mix ^= png.PixelBGRA(x, y);
  (void)mix;
  TBitmap target(23, 17, TPixelFormat::pf32bit);
  TPicture picture;
  picture.Assign(png);
  picture.Draw(target, -3, -2);
  png.Draw(target, Rect(0, 0, 23, 17));
  TPngImage frame = png;
  frame.Crop(w, std::max(1, h / 60));
  FUZZ_CHECK(frame.Width() == w);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  if (size == 0) return 0;
  Bytes resource(data + 1, data + size);
  if (data[0] & 1) {
    RepairCrcs(resource);
    resource = SealPngPack(std::move(resource));
  }
  Platform::SetTestRcData(1, resource);

  // The builder tool's reader: the pictures in body order, or none.
  const auto pictures = ReadPngPack(resource);

  TPngPack pack;
  try {
    pack.Load(1);
  } catch (const Platform::ExitRequest& exit) {
    FUZZ_CHECK(exit.code == 1);
    FUZZ_CHECK(pictures.empty());
    return 0;
  }
  FUZZ_CHECK(!pack.Index().empty() && pack.Index().back().offset == 0);
  if (!pictures.empty()) {
    FUZZ_CHECK(pictures.size() == pack.Index().size());
    for (size_t i = 0; i < pictures.size(); ++i) FUZZ_CHECK(pictures[i].first == pack.Index()[pictures.size() - 1 - i].id);
  }
  // Every id once, as many as a real pack holds at most.
  std::vector<int32_t> ids;
  for (const TEntry& e : pack.Index())
    if (std::find(ids.begin(), ids.end(), e.id) == ids.end() && ids.size() < 16) ids.push_back(e.id);
  for (int32_t id : ids) {
    TPngImage png;
    try {
      pack.GetImage(id, png);
    } catch (const EPngError&) {
      continue;
    }
    UsePicture(png);
  }
  return 0;
}
