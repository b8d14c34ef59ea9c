// Where the program's files live on this computer. The Windows folders the rest of
// the program asks for map onto the XDG base directories; an explicit "AppData" or
// "LOCALAPPDATA" environment value wins, so tests can point them at temp folders.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The user's home folder: $HOME, else the password database entry.
base::Result<std::string> homeDir();
// The home folder of `login` in the password database; empty when it has none.
std::string homeDirOf(const std::string& login);
// The home folder of the login with user id `uid`; empty when there is none.
std::string homeDirOfUid(unsigned uid);
// The roaming application-data folder: $AppData, else $XDG_CONFIG_HOME (when
// absolute), else ~/.config. Empty when none can be found.
std::string appDataDir();
// The local application-data folder: $LOCALAPPDATA, else $XDG_DATA_HOME (when
// absolute), else ~/.local/share. Empty when none can be found.
std::string localAppDataDir();
// The program's own data folder: ~/.nimbrook. Empty when there is no home folder.
std::string programDataDir();
// The per-user runtime folder for sockets and locks: $XDG_RUNTIME_DIR, else
// privateTmpRuntimeDir("/tmp", the file "runtime-folder" of the program's data
// folder).
std::string runtimeDir();
// A private folder of this user under `tmp`: "nimbrook-rizodiv-<uid>", made
// when missing, while it is ours; once another user has taken that name, a
// folder with a name nobody can predict, made once and named in the file
// `record` (in a folder only this user can write), so that every instance finds
// the same one. The log says when that one is used. The predictable name when
// no folder can be had at all; callers check what they get.
std::string privateTmpRuntimeDir(const std::string& tmp, const std::string& record);
// `name` in the runtime folder, made when missing, that only this user may create,
// swap or read things in: ours and 0700, in a folder that is ours or root's and,
// unless sticky, writable by nobody else.
base::Result<std::string> privateRuntimeFolder(const std::string& name);

}  // namespace platform
