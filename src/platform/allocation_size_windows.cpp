/*
 * Asks the Windows C runtime for a heap block's size.
 */
#include <malloc.h>

#include "platform/allocation_size.h"

namespace client_robot::platform {

size_t AllocationSize(void* block) { return _msize(block); }

}  // namespace client_robot::platform
