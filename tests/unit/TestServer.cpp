/*
 * Runs a loopback HTTP/1.1 server on its own thread for the tests: the constructor binds a free
 * port and starts Serve, which accepts one client at a time and hands it to Answer. Answer reads
 * the request head and body and records the method, path, body and Range header under lock_. It
 * then builds the response from the handler's TestResponse, turning it into a 206 for a matching
 * range and cutting, stalling or streaming the body as asked. The destructor sets stop_ and joins
 * before closing the listener. The free functions make bzip2 fixtures, MD5 hex digests and the
 * batch endpoint's answer.
 */
#include "TestServer.h"
#include <cctype>
#include <bzlib.h>
#include <openssl/evp.h>
#include <cstdio>
#include <cstring>

// Listen fills port_ before the thread starts, so Base is valid as soon as the constructor
// returns.
TestServer::TestServer() {
  listener_ = TestSocket::Listen(port_);
  thread_ = std::thread([this] { Serve(); });
}

// Serve checks stop_ at least every 50 ms while idle, and a stalled answer checks it every 100 ms,
// so the join does not hang. The listener is closed only after the thread has stopped using it.
TestServer::~TestServer() {
  stop_ = true;
  thread_.join();
  TestSocket::Close(listener_);
}

std::string TestServer::Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void TestServer::SetHandler(Handler h) {
  std::lock_guard g(lock_);
  handler_ = std::move(h);
}

// Copies taken under lock_, since Answer appends from the server thread.
std::vector<std::string> TestServer::Requests() {
  std::lock_guard g(lock_);
  return requests_;
}

std::vector<std::string> TestServer::Ranges() {
  std::lock_guard g(lock_);
  return ranges_;
}

std::vector<std::string> TestServer::Bodies() {
  std::lock_guard g(lock_);
  return bodies_;
}

void TestServer::Serve() {
  // Accept gives up after 50 ms so stop_ is checked regularly. Each client is answered and closed
  // before the next is accepted.
  while (!stop_) {
    const intptr_t client = TestSocket::Accept(listener_, 50);
    if (client < 0) continue;
    Answer(client);
    TestSocket::Close(client);
  }
}

void TestServer::Answer(intptr_t client) {
  std::string data;
  char buf[65536];
  size_t headerEnd;
  // Reads until the blank line that ends the head; a client that closes or fails first gets no
  // answer.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = TestSocket::Receive(client, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, headerEnd);
  size_t length = 0;
  // Either spelling is searched; when both appear, the lowercase one wins because it is checked
  // last.
  for (const char* name : {"Content-Length:", "content-length:"}) {
    const auto at = head.find(name);
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
  }
  std::string body = data.substr(headerEnd + 4);
  // The body is read up to Content-Length or until the client stops sending. Without the header,
  // only bytes that arrived with the head are kept.
  while (body.size() < length) {
    const long n = TestSocket::Receive(client, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  // A request header's value, "" when absent.
  auto header = [&head](const char* name) {
    // The lowered copy has the same offsets as head, so the value is cut from the original and
    // keeps its case, which matters when an If-Range is compared to an ETag.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return std::string();
    // Skips the CRLF, the name and the colon: for "\r\nrange: bytes=5-" the value starts at
    // "bytes=5-" once spaces are passed. Requiring a leading CRLF keeps the request line from
    // matching.
    const size_t from = head.find_first_not_of(' ', at + 3 + std::strlen(name));
    return head.substr(from, head.find("\r\n", from) - from);
  };
  const std::string range = header("range"), ifRange = header("if-range");
  // From the request line "METHOD PATH VERSION": the method runs up to the first space, the path
  // up to the second.
  const std::string method = head.substr(0, head.find(' '));
  const size_t pathStart = head.find(' ') + 1;
  const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
  Handler handler;
  {
    std::lock_guard g(lock_);
    requests_.push_back(method + " " + path);
    bodies_.push_back(body);
    ranges_.push_back(range);
    handler = handler_;
  }
  // Without a handler, every request gets a 404.
  TestResponse r = handler ? handler(method, path, body) : TestResponse{404, "not found"};
  std::string extra;
  if (!r.etag.empty()) {
    extra += "ETag: " + r.etag + "\r\n";
    // A range is honoured only with an ETag; a header not starting with "bytes=" gives from = -1,
    // and so a plain 200.
    const long long from = range.rfind("bytes=", 0) == 0 ? std::atoll(range.c_str() + 6) : -1;
    if (r.status == 200 && !r.ignoreRanges && from >= 0 && (ifRange.empty() || ifRange == r.etag)) {
      const long long total = static_cast<long long>(r.body.size());
      // "bytes=N-" to the end, "bytes=N-M" to M included.
      const size_t dash = range.find('-');
      // Example: a 10-byte body and "bytes=4-" give "bytes 4-9/10" and six bytes, while
      // "bytes=4-6" gives "bytes 4-6/10" and three. An end past the body is clamped to its last
      // byte.
      long long last = total - 1;
      if (dash != std::string::npos && dash + 1 < range.size()) last = std::min(last, std::atoll(range.c_str() + dash + 1));
      extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
               std::to_string(total) + "\r\n";
      r.status = 206;
      // A start past the end yields an empty body rather than an out-of-range substr.
      r.body = r.body.substr(static_cast<size_t>(std::min(from, total)),
                             static_cast<size_t>(std::max(0LL, last - std::min(from, total) + 1)));
      // dropAfter counts from the start of the full body, so it is moved onto the partial one: 8
      // with a range from 4 drops after 4 bytes.
      if (r.dropAfter >= 0) r.dropAfter = std::max<long long>(0, r.dropAfter - from);
    }
  }
  // Any status other than 200 or 206 is sent with the reason "Error".
  std::string answer = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : r.status == 206 ? " Partial Content" : " Error") + "\r\n" + extra;
  // Without a Content-Length, the client can tell where the body ends only when the connection
  // closes, which Connection: close announces.
  if (r.source && r.sourceLength >= 0) answer += "Content-Length: " + std::to_string(r.sourceLength) + "\r\n";
  else if (!r.source && r.contentLength) answer += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  answer += "Connection: close\r\n\r\n";
  // The head is not counted in sent_; a failed send of it abandons the answer.
  if (!TestSocket::SendAll(client, answer)) return;
  if (r.source) {
    // Until the client stops reading: it may refuse the answer part way.
    for (size_t n; (n = r.source(buf, sizeof buf)) > 0;) {
      if (!TestSocket::SendAll(client, std::string(buf, n))) return;
      sent_ += static_cast<long long>(n);
    }
    return;
  }
  // dropAfter takes precedence when both are set. The body is sent up to the cut, and for a drop,
  // returning lets Serve close the connection short of the announced length.
  const long long cut = r.dropAfter >= 0 ? r.dropAfter : r.stallAfter;
  // Sent from the handler's string in pieces: a large answer is not copied.
  const size_t end = cut >= 0 ? std::min(r.body.size(), static_cast<size_t>(cut)) : r.body.size();
  for (size_t at = 0; at < end; at += 1 << 20) {
    const size_t n = std::min<size_t>(1 << 20, end - at);
    if (!TestSocket::SendAll(client, r.body.substr(at, n))) return;
    sent_ += static_cast<long long>(n);
  }
  if (r.stallAfter >= 0) {
    // Silent, with the connection open, until the client closes it (or a
    // minute has passed).
    for (int waited = 0; waited < 600 && !stop_; ++waited)
      if (TestSocket::Readable(client, 100) && TestSocket::Receive(client, buf, sizeof buf) <= 0) break;
  }
}

// Compresses at block size 9 into a buffer sized at the input plus 1% plus 600 bytes. length comes
// back as the compressed size and trims the buffer.
std::string Bzip2(const std::string& plain) {
  unsigned int length = static_cast<unsigned int>(plain.size() * 1.01 + 600);
  std::string out(length, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(plain.data()),
                           static_cast<unsigned int>(plain.size()), 9, 0, 0);
  out.resize(length);
  return out;
}

// EVP's MD5 of the text as 32 lowercase hex digits, two per byte of the 16-byte digest.
std::string Md5Hex(const std::string& plain) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(plain.data(), plain.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned char c : md) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

namespace {
// Form-decodes a value: %XX becomes that byte and + becomes a space. A % without two following
// characters is kept as is.
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Decompresses into a fixed 1 MiB buffer; any failure, including an output larger than that,
// yields an empty string.
std::string Bunzip2(const std::string& packed) {
  std::string out(1 << 20, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(packed.data()),
                                 static_cast<unsigned int>(packed.size()), 0, 0) != BZ_OK)
    return std::string();
  out.resize(length);
  return out;
}
}  // namespace

// Expects "files=" followed by the URL-encoded bzip2 of the names joined by '*', and appends each
// name's bytes in request order: "a.bz2*b.bz2" answers files["a.bz2"] + files["b.bz2"]. Any other
// body, or the first name not in the map, gets a 200 that carries plain text instead of streams.
TestResponse BatchAnswer(const std::string& body, const std::map<std::string, std::string>& files) {
  if (body.rfind("files=", 0) != 0) return {200, "Bad request"};
  const std::string names = Bunzip2(UrlDecode(body.substr(6)));
  TestResponse r;
  size_t start = 0;
  for (;;) {
    const size_t end = names.find('*', start);
    const std::string name = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto it = files.find(name);
    if (it == files.end()) return {200, "Missing*" + name};
    r.body += it->second;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return r;
}
