// How a text with a suffix (the path of a file) is shown in the status line.
// A text holding "%s" is a template: the suffix stands in its place. Any
// other text is followed directly by the suffix. Reading the suffix back out
// of a caption follows the same rule, so switching the language back and
// forth gives back the plain suffix.
#pragma once
#include "Platform/SysUtils.h"

UnicodeString FormatStatus(const UnicodeString& text, const UnicodeString& suffix);
// The suffix of a caption shown with the text; the whole caption when the
// caption was not made from that text.
UnicodeString ExtractSuffix(const UnicodeString& text, const UnicodeString& caption);
