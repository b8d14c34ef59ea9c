// Confinement of a process that works on untrusted input: from the call on it
// keeps the descriptors it holds (reading and writing them as before) and can
// reach nothing else. No file is opened, made, removed or executed (Landlock,
// where the kernel has it), and opening files, making sockets and starting
// programs are refused outright (a seccomp filter). It cannot be undone, and
// the process's later threads and children inherit it.
#pragma once

#include "base/error.h"

namespace platform {

// Confines the calling process for good. Call it before the process starts
// threads: Landlock holds for the calling thread and those it starts later. A
// kernel without Landlock still gets the filter; failing to install the filter
// is an error, and the caller should then not go on.
base::Status confineToHeldDescriptors();

// The Landlock ABI version the kernel offers; 0 when it has none.
int landlockVersion();

}  // namespace platform
