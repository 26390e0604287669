// What the process reserves besides what it uses: glibc gives each thread that allocates an
// arena of its own (64 MiB of address space each) and each thread an 8 MiB stack, so under an
// address-space limit (ulimit -v) a run of many threads fails long before its memory is used.
#pragma once

namespace preview {

// One arena and 2 MiB thread stacks (the tool's threads need far less). Call before any
// thread starts.
void keep_address_space_small();

}  // namespace preview
