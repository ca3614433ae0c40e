#pragma once
// Sockets of a small server that serves its own connections (the metrics endpoint): the
// listener, its accepts, waits with a time-out, one receive, one send. A socket is its
// native handle: a file descriptor on POSIX, a SOCKET on Windows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace client_robot::platform {

// What the functions below return for "no socket".
inline constexpr intptr_t kNoSocket = -1;

enum class SocketWait { kReadable, kWritable };

// Whether the socket becomes readable (or writable) within `timeout`; 0 only looks. An
// error or a hang-up counts as ready: the next receive or send reports it.
bool WaitForSocket(intptr_t socket, SocketWait wait, std::chrono::milliseconds timeout);

// One receive of at most `size` bytes that does not wait: what came, 0 when the peer
// closed, -1 on an error or when nothing is there.
int64_t ReceiveNow(intptr_t socket, char* data, size_t size);
// One send of at most `size` bytes that does not wait: what went out, 0 when there was no
// room at once, -1 on an error.
int64_t SendNow(intptr_t socket, const char* data, size_t size);

// Ends both directions and closes the socket.
void CloseServedSocket(intptr_t socket);

// A TCP socket listening on `host` (an address or a name; the first of its addresses that
// can be bound) and `port`, with a backlog of `backlog`; kNoSocket when none can be bound.
// A port that another socket listens on stays refused (Windows' SO_EXCLUSIVEADDRUSE), one
// that only lingers from closed connections can be bound again at once (POSIX
// SO_REUSEADDR).
intptr_t OpenListener(const std::string& host, uint16_t port, int backlog);

// The next connection waiting on `listener`, without waiting for one (wait for the listener
// to be readable first); kNoSocket when none is there or the accept failed.
intptr_t AcceptNow(intptr_t listener);

}  // namespace client_robot::platform
