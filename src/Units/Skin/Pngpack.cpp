#include "Units/Skin/Pngpack.h"
#include <openssl/evp.h>
#include <algorithm>
#include <array>
#include <cstring>
#include "Platform/Platform.h"

namespace {
using Digest = std::array<uint8_t, 20>;

Digest Sha1(const uint8_t* data, size_t size) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, size, d.data(), &len, EVP_sha1(), nullptr);
  return d;
}

void XorWithDigest(uint8_t* data, size_t size, const Digest& digest) {
  for (size_t i = 0; i < size; ++i) data[i] ^= digest[i % 20];
}

std::optional<Platform::Bytes> LoadResource(const ResourceName& name) {
  if (auto* id = std::get_if<int>(&name)) return Platform::LoadRcData(*id);
  return Platform::LoadRcData(std::get<UnicodeString>(name));
}

// The one reader of the format, for the launcher and the builder tool alike:
// unscrambles the body into `body`, checks its digest and walks the index
// backwards from the end of the body to the entry with offset 0, appending
// each entry to `index` (so the last entry of the body comes first). False
// when the resource is not an intact pack: shorter than the digest and one
// entry, a digest that does not match, or an index without an entry at
// offset 0, whose walk would pass the start of the body.
bool OpenPack(const Platform::Bytes& resource, TMemoryStream& body, std::vector<TEntry>& index) {
  body.SetSize(0);
  index.clear();
  if (resource.size() < sizeof(Digest) + sizeof(TEntry)) return false;
  const size_t bodySize = resource.size() - sizeof(Digest);
  Digest digest;
  std::memcpy(digest.data(), resource.data() + bodySize, digest.size());
  body.SetSize(static_cast<int64_t>(bodySize));
  std::memcpy(body.Memory(), resource.data(), bodySize);
  XorWithDigest(body.Memory(), bodySize, digest);
  if (Sha1(body.Memory(), bodySize) != digest) return false;
  for (size_t pos = bodySize - sizeof(TEntry);; pos -= sizeof(TEntry)) {
    TEntry entry;
    body.SetPosition(static_cast<int64_t>(pos));
    body.ReadBuffer(&entry, sizeof entry);
    index.push_back(entry);
    if (entry.offset == 0) return true;
    if (pos < sizeof(TEntry)) return false;
  }
}
}  // namespace

TPngPack::TPngPack(const ResourceName& name) { Load(name); }

void TPngPack::Load(const ResourceName& name) {
  if (std::holds_alternative<std::monostate>(name)) return;
  stream_.SetSize(0);
  index_.clear();
  const auto resource = LoadResource(name);
  if (!resource || !OpenPack(*resource, stream_, index_)) {
    stream_.SetSize(0);
    index_.clear();
    Platform::ExitProcess(1);
  }
}

void TPngPack::GetImage(int id, TPngImage& image) {
  for (const TEntry& e : index_) {
    if (e.id != id) continue;
    stream_.SetPosition(e.offset);
    image.LoadFromStream(stream_);
    return;
  }
  throw Exception(u"No such image!");
}

std::vector<uint8_t> WritePngPack(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& pictures,
                                  uint32_t spare) {
  std::vector<uint8_t> body;
  std::vector<TEntry> entries;
  for (const auto& [id, png] : pictures) {
    entries.push_back(TEntry{id, spare, static_cast<uint32_t>(body.size())});
    body.insert(body.end(), png.begin(), png.end());
  }
  for (const TEntry& e : entries) {
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    body.insert(body.end(), p, p + sizeof e);
  }
  return SealPngPack(std::move(body));
}

std::vector<uint8_t> SealPngPack(std::vector<uint8_t> body) {
  const Digest digest = Sha1(body.data(), body.size());
  XorWithDigest(body.data(), body.size(), digest);
  body.insert(body.end(), digest.begin(), digest.end());
  return body;
}

std::vector<std::pair<int32_t, std::vector<uint8_t>>> ReadPngPack(const std::vector<uint8_t>& resource) {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
  TMemoryStream body;
  std::vector<TEntry> index;
  if (!OpenPack(resource, body, index)) return out;
  // Pictures lie in body order, the reverse of the walk; each ends where the
  // next begins, the last where the index begins.
  std::reverse(index.begin(), index.end());
  const size_t indexStart = static_cast<size_t>(body.Size()) - index.size() * sizeof(TEntry);
  const uint8_t* data = body.Memory();
  for (size_t i = 0; i < index.size(); ++i) {
    const size_t from = index[i].offset, to = i + 1 < index.size() ? index[i + 1].offset : indexStart;
    if (from > to || to > indexStart) return {};
    out.emplace_back(index[i].id, std::vector<uint8_t>(data + from, data + to));
  }
  return out;
}
