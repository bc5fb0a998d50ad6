// The operator's web addresses: one per link button and the address of the
// page shown in the browser strip. They travel in the RCDATA resource
// "LINKS" as UTF-8 lines "key=value", which the builder tool writes.
#pragma once
#include <vector>
#include "Platform/SysUtils.h"

struct LinkSettings {
  UnicodeString website, account, forum, fb, discord, page;
};

constexpr const char16_t* LinksResourceName = u"LINKS";

LinkSettings ParseLinks(const std::vector<uint8_t>& text);
std::vector<uint8_t> EncodeLinks(const LinkSettings& links);
// The embedded links; empty addresses when the resource is missing.
LinkSettings LoadLinks();
