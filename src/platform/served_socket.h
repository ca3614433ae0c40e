#pragma once
// Sockets of a server whose listener and accepts belong to a library (the metrics
// endpoint's HTTP server): waits with a time-out, one receive, one send, the listener's
// options. A socket is its native handle: a file descriptor on POSIX, a SOCKET on Windows.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace client_robot::platform {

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

// For a listening socket before it binds: a port that another socket listens on stays
// refused (Windows' SO_EXCLUSIVEADDRUSE), one that only lingers from closed connections
// can be bound again at once (POSIX SO_REUSEADDR).
void SetListenerOptions(intptr_t socket);

}  // namespace client_robot::platform
