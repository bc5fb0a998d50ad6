/*
 * Winsock version of the socket primitives: the same loopback listener on a free port, select in
 * place of poll for the timed waits, and a replacement lock made from a file handle that shares
 * only reading.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include "TestServer.h"

namespace TestSocket {
namespace {
struct Startup {
  Startup() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
}  // namespace

intptr_t Listen(int& port) {
  // A function-local static, so WSAStartup runs once, on the first Listen, before any socket is
  // made. The other primitives rely on a Listen having come first.
  static Startup startup;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 16);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return static_cast<intptr_t>(s);
}

intptr_t Accept(intptr_t listener, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(listener), &set);
  // Milliseconds are split into seconds and microseconds: 50 gives {0, 50000}, and 1500 gives {1,
  // 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores select's first argument; a timeout and an error both give -1.
  if (select(0, &set, nullptr, nullptr, &tv) <= 0) return -1;
  return static_cast<intptr_t>(accept(static_cast<SOCKET>(listener), nullptr, nullptr));
}

bool Readable(intptr_t s, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}

long Receive(intptr_t s, char* buffer, size_t size) {
  return recv(static_cast<SOCKET>(s), buffer, static_cast<int>(size), 0);
}

bool SendAll(intptr_t s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = send(static_cast<SOCKET>(s), data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Close(intptr_t s) {
  // Sending is shut down before the handle is released, so the peer sees the end of the stream.
  shutdown(static_cast<SOCKET>(s), SD_SEND);
  closesocket(static_cast<SOCKET>(s));
}
}  // namespace TestSocket

intptr_t LockAgainstReplacement(const UnicodeString& path) {
  // Read access, sharing nothing but reading: as a game that runs from its
  // files, this keeps everyone else from replacing or deleting it.
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // -1 on failure matches the native result, so ReleaseLock can be called either way.
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

void ReleaseLock(intptr_t lock) {
  if (lock != -1) CloseHandle(reinterpret_cast<HANDLE>(lock));
}
