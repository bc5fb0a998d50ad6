#include "Units/Engine/Transport.h"
#include <curl/curl.h>
#include <algorithm>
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
    Call call{&sink, this, nullptr, nullptr};
    CURL* h = handle_.get();
    curl_easy_reset(h);
    Setup(h, request, call);
    const CURLcode code = curl_easy_perform(h);
    return Finish(h, code, call);
  }

  std::vector<TransferResult> PerformAll(const std::vector<TransferRequest>& requests,
                                         const std::vector<TransferSink*>& sinks, size_t inFlight) override {
    std::vector<TransferResult> results(requests.size());
    if (!multi_) {
      multi_.reset(curl_multi_init());
      if (!multi_) return Transport::PerformAll(requests, sinks, inFlight);
      // Many streams on one connection where the server speaks HTTP/2; else
      // a few connections, as browsers keep to one host.
      curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
      curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    }
    std::vector<Call> calls(requests.size());
    std::vector<std::unique_ptr<CURL, CurlDeleter>> handles(requests.size());
    size_t next = 0, running = 0, done = 0;
    auto start = [&](size_t i) {
      handles[i].reset(curl_easy_init());
      calls[i] = Call{sinks[i], this, nullptr, nullptr};
      if (!handles[i]) {
        results[i].error = "the transfer library could not start";
        ++done;
        return;
      }
      Setup(handles[i].get(), requests[i], calls[i]);
      // Wait for a connection that can carry it alongside the others rather
      // than open one more.
      curl_easy_setopt(handles[i].get(), CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(handles[i].get(), CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
      curl_multi_add_handle(multi_.get(), handles[i].get());
      ++running;
    };
    while (done < requests.size()) {
      while (next < requests.size() && running < std::max<size_t>(inFlight, 1)) start(next++);
      int still = 0;
      curl_multi_perform(multi_.get(), &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* p = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
        const size_t i = reinterpret_cast<size_t>(p);
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_.get(), msg->easy_handle);
        results[i] = Finish(handles[i].get(), code, calls[i], false);
        handles[i].reset();
        if (!calls[i].exception) {
          try {
            sinks[i]->OnDone(results[i]);
          } catch (...) {
            calls[i].exception = std::current_exception();
          }
        }
        --running;
        ++done;
      }
      if (done == requests.size()) break;
      if (cancelled_ && cancelled_()) {
        for (size_t i = 0; i < handles.size(); ++i) {
          if (!handles[i]) continue;
          curl_multi_remove_handle(multi_.get(), handles[i].get());
          handles[i].reset();
          curl_slist_free_all(calls[i].headers);
          results[i].kind = TransferResult::Aborted;
        }
        break;
      }
      curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
    }
    // An exception in a sink was held while libcurl's frames unwound.
    for (const Call& c : calls)
      if (c.exception) std::rethrow_exception(c.exception);
    return results;
  }

private:
  struct Call {
    TransferSink* sink;
    CurlTransport* transport;
    std::exception_ptr exception;
    curl_slist* headers;  // freed when the call's transfer is finished
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  static constexpr long kConnectionsPerHost = 6;

  void Setup(CURL* h, const TransferRequest& request, Call& call) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlTransport::OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlTransport::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The list lives until the transfer is finished: libcurl reads it
    // while it performs.
    for (const std::string& line : request.headers) {
      curl_slist* grown = curl_slist_append(call.headers, line.c_str());
      if (!grown) break;
      call.headers = grown;
    }
    if (call.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, call.headers);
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
  }

  // The result of a finished transfer; rethrows what a sink threw, unless
  // told to leave that to the caller.
  TransferResult Finish(CURL* h, CURLcode code, Call& call, bool rethrow = true) {
    TransferResult result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_slist_free_all(call.headers);
    call.headers = nullptr;
    // An exception in a sink was held while libcurl's frames unwound
    // normally; it goes on from here.
    if (rethrow && call.exception) std::rethrow_exception(call.exception);
    result.kind = Classify(code);
    if (code != CURLE_OK) result.error = curl_easy_strerror(code);
    return result;
  }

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
      // An HTTP/2 connection ended under its streams (a server's GOAWAY
      // after so many requests, a reset stream): a new one mends it.
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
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
  std::unique_ptr<CURLM, MultiDeleter> multi_;  // kept: its connections serve the next round too
};
}  // namespace

std::unique_ptr<Transport> MakeCurlTransport(const TransferLimits& limits, std::function<bool()> cancelled) {
  return std::make_unique<CurlTransport>(limits, std::move(cancelled));
}

std::vector<TransferResult> Transport::PerformAll(const std::vector<TransferRequest>& requests,
                                                  const std::vector<TransferSink*>& sinks, size_t) {
  std::vector<TransferResult> results;
  for (size_t i = 0; i < requests.size(); ++i) {
    results.push_back(Perform(requests[i], *sinks[i]));
    sinks[i]->OnDone(results.back());
  }
  return results;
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
