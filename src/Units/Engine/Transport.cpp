#include "Units/Engine/Transport.h"
#include <curl/curl.h>
#include <exception>
#include "Platform/SysUtils.h"

namespace {
// curl_global_init is not thread-safe and must run before any handle: once
// for the process, the first time a transport is made.
void GlobalInit() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0)
      throw Exception(u"Assertion failure: curl_global_init(CURL_GLOBAL_DEFAULT) == 0 (Units\\DownloaderThread)");
    return true;
  }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlTransport : public Transport {
public:
  CurlTransport(const TransferLimits& limits, std::function<bool()> cancelled)
      : limits_(limits), cancelled_(std::move(cancelled)) {
    GlobalInit();
    handle_.reset(curl_easy_init());
  }

  TransferResult Perform(const TransferRequest& request, TransferSink& sink) override {
    TransferResult result;
    if (!handle_) {
      result.error = "the transfer library could not start";
      return result;
    }
    Call call{&sink, this, nullptr};
    CURL* h = handle_.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlTransport::OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlTransport::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The list goes with the call: libcurl reads it while it performs.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const std::string& line : request.headers) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) break;
      headers.release();
      headers.reset(grown);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.postBody) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.postBody->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postBody->size()));
    }
    // Bounded waits: a server that never answers, or stops half way, must
    // not hold the run (and the player's buttons) for ever.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connectMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits_.stallSeconds);
    // Larger chunks: fewer calls into the sink per megabyte.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
#ifdef _WIN32
    // OpenSSL knows no certificates of its own on Windows: verify against
    // the system's store instead.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    // An exception in a sink was held while libcurl's frames unwound
    // normally; it goes on from here.
    if (call.exception) std::rethrow_exception(call.exception);
    result.kind = Classify(code);
    if (code != CURLE_OK) result.error = curl_easy_strerror(code);
    return result;
  }

private:
  struct Call {
    TransferSink* sink;
    CurlTransport* transport;
    std::exception_ptr exception;
  };

  static TransferResult::Kind Classify(CURLcode code) {
    switch (code) {
      case CURLE_OK:
        return TransferResult::Ok;
      case CURLE_WRITE_ERROR:
      case CURLE_ABORTED_BY_CALLBACK:
        return TransferResult::Aborted;
      case CURLE_OPERATION_TIMEDOUT:
        return TransferResult::TimedOut;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return TransferResult::ConnectFailed;
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        return TransferResult::Dropped;
      default:
        return TransferResult::Failed;
    }
  }

  // Each callback catches everything: an exception must not unwind through
  // libcurl's C frames. Returning a short count (or non-zero from the
  // progress callback) makes libcurl end the transfer.
  static size_t OnData(char* data, size_t size, size_t count, void* p) {
    auto* call = static_cast<Call*>(p);
    const size_t length = size * count;
    try {
      return call->sink->OnData(data, length) ? length : 0;
    } catch (...) {
      call->exception = std::current_exception();
      return 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* p) {
    auto* call = static_cast<Call*>(p);
    const size_t length = size * count;
    try {
      return call->sink->OnHeader(std::string_view(data, length)) ? length : 0;
    } catch (...) {
      call->exception = std::current_exception();
      return 0;
    }
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* call = static_cast<Call*>(p);
    try {
      return call->transport->cancelled_ && call->transport->cancelled_() ? 1 : 0;
    } catch (...) {
      call->exception = std::current_exception();
      return 1;
    }
  }

  TransferLimits limits_;
  std::function<bool()> cancelled_;
  std::unique_ptr<CURL, CurlDeleter> handle_;
};
}  // namespace

std::unique_ptr<Transport> MakeCurlTransport(const TransferLimits& limits, std::function<bool()> cancelled) {
  return std::make_unique<CurlTransport>(limits, std::move(cancelled));
}

std::string EscapeUrl(std::string_view bytes) {
  GlobalInit();
  // libcurl ignores the handle here.
  char* escaped = curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size()));
  if (!escaped) throw Exception(u"Assertion failure: curl_easy_escape (Units\\DownloaderThread)");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}
