/*
 * POSIX sockets for TestServer. Listen binds a loopback listener on a port the system picks and
 * reports it, Accept and Readable wait with poll, SendAll loops until everything is written, and
 * the replacement lock does nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "TestServer.h"

namespace TestSocket {
intptr_t Listen(int& port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 16);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

intptr_t Accept(intptr_t listener, int timeoutMs) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  // A timeout and a poll error both give -1.
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  return accept(static_cast<int>(listener), nullptr, nullptr);
}

bool Readable(intptr_t s, int timeoutMs) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

long Receive(intptr_t s, char* buffer, size_t size) { return recv(static_cast<int>(s), buffer, size, 0); }

bool SendAll(intptr_t s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may write only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(static_cast<int>(s), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Close(intptr_t s) { close(static_cast<int>(s)); }
}  // namespace TestSocket

intptr_t LockAgainstReplacement(const UnicodeString&) { return -1; }
void ReleaseLock(intptr_t) {}
