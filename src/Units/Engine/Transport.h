// Moving bytes from the update server: one request at a time, its answer
// handed to a sink as it arrives. The transfer knows nothing of files; the
// sink stores what it gets. Every wait on the network is bounded.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// How long the engine waits for a server, and how often it tries again.
struct TransferLimits {
  long connectMs = 15000;  // a connection not made by then fails
  long stallSeconds = 30;  // a transfer that receives no byte for this long fails
  int retries = 3;         // further attempts after a transient failure
  long firstPauseMs = 2000;  // pause before the first retry; doubled for each next one
};

struct TransferRequest {
  std::string url;
  const std::string* postBody = nullptr;  // a POST of this form body when set
  std::vector<std::string> headers;       // more request headers ("Name: value")
};

struct TransferResult {
  enum Kind {
    Ok,             // the whole answer arrived (whatever its HTTP status)
    Aborted,        // the sink asked to stop
    TimedOut,       // no connection in time, or the answer stalled
    ConnectFailed,  // refused, unreachable, or the name did not resolve
    Dropped,        // the connection broke before the answer was complete
    Failed,         // anything else (TLS, a malformed answer, ...)
  };
  Kind kind = Failed;
  long httpStatus = 0;
  std::string error;  // the library's words for a failure

  // A failure that trying again may mend.
  bool Transient() const {
    return kind == TimedOut || kind == ConnectFailed || kind == Dropped || (kind == Ok && httpStatus >= 500);
  }
};

// Receives an answer. No exception may leave these: a sink records what
// went wrong and returns false, which ends the transfer.
class TransferSink {
public:
  virtual ~TransferSink() = default;
  // One header line, status line included.
  virtual bool OnHeader(std::string_view) { return true; }
  virtual bool OnData(const char* data, size_t length) = 0;
  // The transfer has ended (PerformAll only): whatever the sink does with a
  // whole answer can start before the others have ended.
  virtual void OnDone(const TransferResult&) {}
};

class Transport {
public:
  virtual ~Transport() = default;
  virtual TransferResult Perform(const TransferRequest& request, TransferSink& sink) = 0;
  // Several GETs at once, at most inFlight of them: as streams of a few
  // connections where the server speaks HTTP/2, else over a few HTTP/1.1
  // connections (six to a host, as browsers keep). Each answer goes to its
  // own sink as it arrives; results[i] is requests[i]'s. This one makes them
  // one after another.
  virtual std::vector<TransferResult> PerformAll(const std::vector<TransferRequest>& requests,
                                                 const std::vector<TransferSink*>& sinks, size_t inFlight);
};

// Makes the transport of one run. cancelled is asked now and then during a
// transfer; true ends it (as Aborted).
using TransportFactory =
    std::function<std::unique_ptr<Transport>(const TransferLimits& limits, std::function<bool()> cancelled)>;

// libcurl's easy interface, one connection kept for the run; TLS
// certificates and host names verified.
std::unique_ptr<Transport> MakeCurlTransport(const TransferLimits& limits, std::function<bool()> cancelled);

// libcurl's percent escapes: every byte but letters, digits and "-._~".
std::string EscapeUrl(std::string_view bytes);
