// Text, exceptions and small helpers shared by every layer.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

using UnicodeString = std::u16string;
using AnsiString = std::string;

UnicodeString Utf8ToUnicode(std::string_view utf8);
std::string UnicodeToUtf8(std::u16string_view text);
UnicodeString IntToStr(long long value);
// A literal ASCII text as UnicodeString, for messages built in code.
inline UnicodeString U(std::string_view ascii) { return UnicodeString(ascii.begin(), ascii.end()); }

// The platform's general exception class: everything the application's
// standard exception report shows derives from it.
class Exception : public std::exception {
public:
  explicit Exception(UnicodeString message) : message_(std::move(message)), what_(UnicodeToUtf8(message_)) {}
  const UnicodeString& Message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }
private:
  UnicodeString message_;
  std::string what_;
};

class EFOpenError : public Exception { using Exception::Exception; };
class EFCreateError : public Exception { using Exception::Exception; };
class EReadError : public Exception { using Exception::Exception; };
class EPngError : public Exception { using Exception::Exception; };
