#pragma once
// The memory OpenSSL works with. OpenSSL 3.0 allocates and frees a few small blocks for
// every TLS record it writes (the bookkeeping of its packet writer), which would make
// every statement sent over TLS call the heap allocator. Small blocks that OpenSSL frees
// are therefore kept on free lists and handed out again, so that a warm TLS connection
// allocates nothing per statement.

namespace client_robot::mysql {

// Gives OpenSSL the recycling allocator. Takes effect only when called before OpenSSL
// has allocated anything (OpenSSL refuses a change after that) and not under
// AddressSanitizer, whose checks would not see recycled blocks; otherwise OpenSSL keeps
// the C library's allocator. Safe to call more than once and from any thread. Returns
// whether OpenSSL allocates through it.
bool UseRecyclingOpenSslAllocator();

}  // namespace client_robot::mysql
