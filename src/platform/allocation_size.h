#pragma once
// The size of a heap block as the C library's allocator made it, which can be more than
// was asked for (glibc rounds every block up to its own size steps).

#include <cstddef>

namespace client_robot::platform {

// The bytes usable in `block`, a block that std::malloc returned and that is not freed:
// at least the size it was asked for.
size_t AllocationSize(void* block);

}  // namespace client_robot::platform
