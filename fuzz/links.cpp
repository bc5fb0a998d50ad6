// The link addresses resource (LINKS), through LoadLinks as the form reads
// it. Beyond "no crash": the builder tool reads this resource and writes it
// back with the addresses it was not asked to change, so what it reads must
// survive being written and read again unchanged.
#include "FuzzSupport.h"
#include "Units/Shell/Links.h"

namespace {
bool Same(const LinkSettings& a, const LinkSettings& b) {
  return a.website == b.website && a.account == b.account && a.forum == b.forum && a.fb == b.fb &&
         a.discord == b.discord && a.page == b.page;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  Platform::SetTestRcData(UnicodeString(LinksResourceName), std::vector<uint8_t>(data, data + size));
  const LinkSettings links = LoadLinks();
  FUZZ_CHECK(Same(ParseLinks(EncodeLinks(links)), links));
  FUZZ_CHECK(fuzz::Boxes().empty());
  return 0;
}
