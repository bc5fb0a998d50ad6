// What the linked transfer library can speak. The Windows build carries its
// own libcurl and nghttp2; a build that lost either would fall back to
// HTTP/1.1 without a word.
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

TEST(TransportLibrary, SpeaksHttp2OverTls) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->features & CURL_VERSION_SSL) << "no TLS";
  EXPECT_NE(info->ssl_version, nullptr);
  EXPECT_TRUE(info->features & CURL_VERSION_HTTP2) << "no HTTP/2";
  ASSERT_NE(info->nghttp2_version, nullptr) << "no nghttp2 linked";
  EXPECT_STRNE(info->nghttp2_version, "");
}

}  // namespace
