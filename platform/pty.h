// Programs run on a pseudo-terminal: the program sees a terminal of a given
// size as its standard streams and controlling terminal; we hold the other
// side, read what it prints and type into it.
#pragma once

#include "base/error.h"
#include "base/private_file.h"
#include "base/process.h"

namespace platform {

struct PtyProcess {
  base::Process process;
  // Our side of the terminal (close-on-exec). Reading it fails with EIO once
  // every holder of the program's side has ended.
  base::UniqueFd terminal;
};

// Starts `options.argv` on a new pseudo-terminal of `cols` by `rows`, leading a
// session of its own. The stdio modes and the session fields of `options` are
// ignored.
base::Result<PtyProcess> startOnPty(base::SpawnOptions options, int cols, int rows);

// Gives the terminal behind `terminal` (our side) a new size; the program gets
// SIGWINCH.
base::Status resizePty(int terminal, int cols, int rows);

}  // namespace platform
