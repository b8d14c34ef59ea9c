// One canonical form for every path check, containment in the shared folders, the
// sensitive-path rules that keep secrets behind their own grants, the write shield
// and the screening of shell command texts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace rizodiv::permissions {

class overrideState;

// Absolute, without trailing separators, links resolved. A path that does not exist
// yet canonicalises to its nearest existing ancestor's canonical form followed by
// the missing elements as written; a dangling link is an error.
base::Result<std::string> canonicalPath(const std::string& path);

// True when the canonical path equals or lies inside the canonical form of one of
// `roots`. Roots that cannot be canonicalised are skipped; a path that cannot be
// canonicalised lies inside nothing.
bool pathWithinRoots(const std::string& path, const std::vector<std::string>& roots);

// From a kind to whether it is open now.
using GrantTest = std::function<bool(const std::string& kind)>;

// The kind of the first sensitive-path rule that matches `path` and is not open by
// `granted` (which may be empty), else "". A path that cannot be canonicalised
// answers "all". The program's own folder answers "all" whatever is granted, unless
// `skipOwnFolder` leaves that rule out.
std::string matchSensitivePathRules(const std::string& path, const GrantTest& granted,
                                    bool skipOwnFolder);

// `matchSensitivePathRules` with the state's `isActive` as the grant test and the
// own-folder rule in force.
std::string sensitivePathKind(const overrideState& state, const std::string& path);

// Why a file written at `path` would later run as a program, or "" when writing
// there is harmless.
std::string runsWhenWritten(const std::string& path);

// The expansion of one word of a shell command when it names a path ("~", $HOME and
// the Windows profile variables expanded), else "".
std::string expandPathToken(const std::string& word, const std::string& home);

struct CommandFilter {
  // Empty when the command may run; else the grant kind that would open it.
  std::string kind;
  std::string reason;
};

// Screens one shell command text: the safety denylist, then each word that names a
// path against the program's own folder and the sensitive-path rules.
CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command);

// A delete or patch step refused by a sensitive-path rule or the write shield: the
// grant kind that would open it and a sentence for the agent.
struct deletePolicyError {
  std::string kind;
  std::string text;

  base::Error toError() const { return base::Error(text); }
};

}  // namespace rizodiv::permissions
