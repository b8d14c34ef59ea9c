// One canonical form for every path check, containment in the shared folders, and
// the sensitive-path rules that keep keys, credentials, browser data, mail, wallets
// and system secrets behind grants of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/private_file.h"

namespace rizodiv::permissions {

class overrideState;

// Absolute, without trailing separators, links resolved. A relative path is taken
// from the working folder. A path that does not exist yet canonicalises to its
// nearest existing ancestor's canonical form followed by the missing elements as
// written; a dangling link, a missing "." or ".." element and a path holding a NUL
// byte are errors. When `opened` is given and the path was opened whole on the
// way (it exists and holds no link), that O_PATH handle is left in it.
base::Result<std::string> canonicalPath(const std::string& path,
                                        base::UniqueFd* opened = nullptr);
// The same, for several paths resolved together. `walked` holds the paths whose
// own walk found that they are their own canonical form (no link up to their
// end or up to a missing element); a clean absolute path that one of them
// begins with, element by element, is answered without a walk of its own, one
// whose folder is so answered by the status of its last element, and a path
// found so is added. `opened` receives a handle only from a walk of the path
// itself.
base::Result<std::string> canonicalPath(const std::string& path, std::vector<std::string>& walked,
                                        base::UniqueFd* opened = nullptr);

// Absolute, with no empty, "." or ".." element, no trailing slash and no NUL.
bool cleanAbsolute(const std::string& path);

// True when the canonical path equals or lies inside the canonical form of one of
// `roots`. Letter case counts, as it does for the file system. Roots that cannot
// be canonicalised (or are empty) are skipped; a path that cannot be canonicalised
// (or is empty) lies inside nothing.
bool pathWithinRoots(const std::string& path, const std::vector<std::string>& roots);

struct RootMatch {
  // The canonical form of the root.
  std::string root;
  // The canonical path relative to it; "." for the root itself.
  std::string relative;
};
// Of the roots that contain `path`, the one whose canonical form is longest (the
// earlier on equal length); none when no root contains it.
std::optional<RootMatch> rootContaining(const std::string& path,
                                        const std::vector<std::string>& roots);
// The same for a path and roots that are all canonical already: nothing is
// resolved again.
std::optional<RootMatch> rootContainingCanonical(const std::string& canonical,
                                                 const std::vector<std::string>& canonicalRoots);

// Both lower-cased: `path` equals `prefix` or continues it after a separator.
bool hasPathPrefixFold(std::string_view path, std::string_view prefix);

// True when the path, cleaned or canonical, lies in the program's own data folder
// or in the local apps' folder (letter case ignored).
bool mentionsAppData(const std::string& path);

// From a kind to whether it is open now.
using GrantTest = std::function<bool(const std::string& kind)>;

// The kind of the first sensitive-path rule that matches `path` and is not open by
// `granted` (which may be empty), else "". A path that cannot be canonicalised
// answers "all" without asking `granted`. The program's own folder answers "all"
// whatever is granted, unless `skipOwnFolder` leaves that rule out.
std::string matchSensitivePathRules(const std::string& path, const GrantTest& granted,
                                    bool skipOwnFolder);

// A place below the home folder that a sensitive-path rule stands for, with the
// rule's kind; `relative` is slash-separated.
struct SensitivePlace {
  std::string relative;
  std::string kind;
};
// Every such place, in rule order: the folder check for local apps refuses a
// folder that is, lies in, contains or holds one of them, so a store added to
// the rules is refused to apps too.
const std::vector<SensitivePlace>& sensitiveHomePlaces();

// `matchSensitivePathRules` with the state's `isActive` as the grant test and the
// own-folder rule in force.
std::string sensitivePathKind(const overrideState& state, const std::string& path);

// How the rules are tried on a canonical path's texts. Both ways give the same
// answer; they are named so tests and the benchmark can compare them.
enum class RuleScan {
  // Every rule's own expression, in order.
  kEachRule,
  // One pass of all expressions together, then the rules that matched, in order.
  kPrefiltered,
};
// The rule step of `matchSensitivePathRules` on the texts of one path
// (`sensitiveRuleTexts`): for each rule in order, every text is tried.
std::string matchSensitiveTexts(const std::vector<std::string>& texts, const GrantTest& granted,
                                bool skipOwnFolder, RuleScan scan);

// What the rules are tried on for the canonical path `canonical`: the path itself;
// when a name in it holds a backslash (a character of a name here, a separator
// where the rules come from), also the path read with backslashes as separators
// and each backslash-separated part of its last name standing as a name of its
// own; and, for every one of these that begins with a form of the home folder in
// `homes`, the rest of it after that form.
std::vector<std::string> sensitiveRuleTexts(const std::string& canonical,
                                            const std::vector<std::string>& homes);

// The user's home folder without a trailing separator; "" when it cannot be found
// or is not an absolute path.
std::string homeFolder();
// The home folder as written and, when it resolves to another text (a home reached
// through a link), its canonical form; empty when the home is unknown.
std::vector<std::string> homeForms();
// The same, resolving the home along with the paths of `walked` (canonicalPath).
std::vector<std::string> homeForms(std::vector<std::string>& walked);

// A delete or patch step refused by a sensitive-path rule or the write shield: the
// grant kind that would open it and a sentence for the agent.
struct deletePolicyError {
  std::string kind;
  std::string text;

  base::Error toError() const { return base::Error(text); }
};

}  // namespace rizodiv::permissions

// The shell command screen and the write shield used to be declared here.
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/write_shield.h"
