// A small HTTP server on 127.0.0.1 for the engine's tests: each answer is
// made by a handler, so tests can serve files, error pages, cut answers and
// the batch endpoint. One connection at a time, closed after each answer.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "Platform/SysUtils.h"

struct TestResponse {
  int status = 200;
  std::string body;
  bool contentLength = true;  // without it the end of the body is the end of the connection
  long long dropAfter = -1;   // >= 0: close the connection after this many body bytes
  long long stallAfter = -1;  // >= 0: after this many body bytes send nothing more, until the client gives up
  // A body made while it is sent, so that a huge answer costs the test no
  // memory: fills the buffer, returns how much it wrote (0: the end).
  // sourceLength is its Content-Length (-1: none).
  std::function<size_t(char* buffer, size_t size)> source;
  long long sourceLength = -1;
  // With an ETag, the answer is sent with it, and a request for a range
  // ("Range: bytes=N-" or "bytes=N-M") whose If-Range names it (or that
  // has none) gets those bytes as a 206, unless ranges are ignored.
  std::string etag;
  bool ignoreRanges = false;
};

class TestServer {
public:
  using Handler = std::function<TestResponse(const std::string& method, const std::string& path,
                                             const std::string& body)>;
  TestServer();
  ~TestServer();
  std::string Base() const;  // "http://127.0.0.1:<port>/"
  void SetHandler(Handler h);
  // "GET /files.xml", "POST /download.php", ... in order.
  std::vector<std::string> Requests();
  // The Range header of each request, in the same order ("" when none).
  std::vector<std::string> Ranges();
  // Body bytes sent in all.
  long long BytesSent() const { return sent_; }
  std::vector<std::string> Bodies();

private:
  void Serve();
  void Answer(intptr_t client);
  intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  Handler handler_;
  std::vector<std::string> requests_, bodies_, ranges_;
  std::atomic<long long> sent_{0};
};

// Socket primitives, implemented for POSIX and for Winsock.
namespace TestSocket {
intptr_t Listen(int& port);  // bound to 127.0.0.1 on a free port
intptr_t Accept(intptr_t listener, int timeoutMs);  // -1 on timeout
long Receive(intptr_t s, char* buffer, size_t size);
bool Readable(intptr_t s, int timeoutMs);  // bytes (or the end) wait to be received
bool SendAll(intptr_t s, const std::string& data);
void Close(intptr_t s);
}  // namespace TestSocket

// Holds a file open so that no other program may replace or delete it, as a
// running game holds its files on Windows. Natively there is no such lock:
// the result is -1 there.
intptr_t LockAgainstReplacement(const UnicodeString& path);
void ReleaseLock(intptr_t lock);

// The batch endpoint as the server side answers it, over a map of paths
// (with backslashes, ".bz2" appended) to their compressed bytes.
TestResponse BatchAnswer(const std::string& body, const std::map<std::string, std::string>& files);
// bzip2 of a text, for fixtures.
std::string Bzip2(const std::string& plain);
// Hex MD5 of a text.
std::string Md5Hex(const std::string& plain);
