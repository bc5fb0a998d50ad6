// The image pack: skin pictures carried in one scrambled resource, checked
// by its SHA-1 digest and handed out by numeric id.
#pragma once
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>
#include "Vcl/Graphics.h"

#pragma pack(push, 1)
struct TEntry {
  int32_t id;
  uint32_t spare;
  uint32_t offset;
};
#pragma pack(pop)
static_assert(sizeof(TEntry) == 12);

// A resource name in the Windows convention: none, an integer id or a text.
using ResourceName = std::variant<std::monostate, int, UnicodeString>;

class TPngPack {
public:
  explicit TPngPack(const ResourceName& name = {});
  // Reads, unscrambles and checks the resource, then rebuilds the index. A
  // missing, short or damaged pack ends the process with exit code 1.
  void Load(const ResourceName& name);
  // Decodes the picture with that id; throws "No such image!" without one.
  void GetImage(int id, TPngImage& image);
  const std::vector<TEntry>& Index() const { return index_; }
private:
  TMemoryStream stream_;
  std::vector<TEntry> index_;
};

// The pictures of a pack resource as (id, PNG bytes), in body order; empty
// when the resource is not an intact pack.
std::vector<std::pair<int32_t, std::vector<uint8_t>>> ReadPngPack(const std::vector<uint8_t>& resource);
// Signs and scrambles a plain body (pictures followed by their index).
std::vector<uint8_t> SealPngPack(std::vector<uint8_t> body);
// Builds a pack resource from (id, PNG file bytes) pairs, in that order.
std::vector<uint8_t> WritePngPack(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& pictures,
                                  uint32_t spare = 0);
