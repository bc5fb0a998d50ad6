#include "Units/Skin/Pngpack.h"
#include <openssl/evp.h>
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
}  // namespace

TPngPack::TPngPack(const ResourceName& name) { Load(name); }

void TPngPack::Load(const ResourceName& name) {
  if (std::holds_alternative<std::monostate>(name)) return;
  stream_.SetSize(0);
  index_.clear();
  auto resource = LoadResource(name);
  // Anything shorter than the digest and one entry cannot be a pack.
  if (!resource || resource->size() < sizeof(Digest) + sizeof(TEntry)) Platform::ExitProcess(1);
  const size_t bodySize = resource->size() - sizeof(Digest);
  Digest digest;
  std::memcpy(digest.data(), resource->data() + bodySize, digest.size());
  stream_.SetSize(static_cast<int64_t>(bodySize));
  std::memcpy(stream_.Memory(), resource->data(), bodySize);
  XorWithDigest(stream_.Memory(), bodySize, digest);
  if (Sha1(stream_.Memory(), bodySize) != digest) Platform::ExitProcess(1);

  // The index runs backwards from the end of the body to the entry with
  // offset 0; a walk that would pass the start of the body means the pack
  // has no such entry and is as broken as a bad digest.
  int64_t pos = static_cast<int64_t>(bodySize) - static_cast<int64_t>(sizeof(TEntry));
  for (;;) {
    TEntry entry;
    stream_.SetPosition(pos);
    stream_.ReadBuffer(&entry, sizeof entry);
    index_.push_back(entry);
    if (entry.offset == 0) break;
    pos -= static_cast<int64_t>(sizeof(TEntry));
    if (pos < 0) Platform::ExitProcess(1);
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
  if (resource.size() < sizeof(Digest) + sizeof(TEntry)) return out;
  const size_t bodySize = resource.size() - sizeof(Digest);
  Digest digest;
  std::memcpy(digest.data(), resource.data() + bodySize, digest.size());
  std::vector<uint8_t> body(resource.begin(), resource.begin() + static_cast<ptrdiff_t>(bodySize));
  XorWithDigest(body.data(), body.size(), digest);
  if (Sha1(body.data(), body.size()) != digest) return out;
  // Walk the index from the end to the entry at offset 0, as the reader does.
  std::vector<TEntry> index;
  for (size_t pos = bodySize - sizeof(TEntry);; pos -= sizeof(TEntry)) {
    TEntry e;
    std::memcpy(&e, body.data() + pos, sizeof e);
    index.insert(index.begin(), e);
    if (e.offset == 0) break;
    if (pos < sizeof(TEntry)) return {};
  }
  // Pictures lie in index order; each ends where the next begins, the last
  // where the index begins.
  const size_t indexStart = bodySize - index.size() * sizeof(TEntry);
  for (size_t i = 0; i < index.size(); ++i) {
    const size_t from = index[i].offset, to = i + 1 < index.size() ? index[i + 1].offset : indexStart;
    if (from > to || to > indexStart) return {};
    out.emplace_back(index[i].id, std::vector<uint8_t>(body.begin() + static_cast<ptrdiff_t>(from),
                                                       body.begin() + static_cast<ptrdiff_t>(to)));
  }
  return out;
}
