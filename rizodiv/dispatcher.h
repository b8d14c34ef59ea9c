// The command dispatcher: turns one admitted agent command into exactly one
// "fs.result" on the lane it came from. It owns the checks every command passes
// (the connection is still open, no update is being installed), the action table
// that routes each action to the subsystem that answers it, the reply envelope,
// the outbound byte charge and the activity entry. It also owns the test every
// file operation makes before it touches a path (`isAllowed`) and the shields
// that keep the program's own state out of reach of any command.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/path_rules.h"

namespace rizodiv {

class App;
class wsWriter;
namespace files {
class shellScope;
}

inline constexpr char kConnectionClosedError[] = "Command connection closed";
// Actions of the desktop-control family, which its controller answers.
inline constexpr std::string_view kRizodivPrefix = "rizodiv_";
inline constexpr char kUpdatingCode[] = "app_updating";
inline constexpr char kUpdateGateBusyError[] =
    "Nimbrook Rizodiv is installing an update; retry after reconnect";
inline constexpr char kUpdateInstallingError[] = "Nimbrook Rizodiv is restarting for an update";
inline constexpr char kUnknownActionPrefix[] = "unknown_action: ";
inline constexpr char kRateLimitedCode[] = "rate_limited";

// Runs `cmd` and queues its reply on `writer` (none: the cloud lane's current
// writer; with none at all the reply goes nowhere). A closed writer drops the
// command without reply or activity entry. `answered`, when given, runs as the
// reply is queued (see wsWriter::sendControls), before the activity entry is
// written: it frees the command's slot.
void handleFsCommand(App& app, std::shared_ptr<wsWriter> writer, const nlohmann::json& cmd,
                     const std::function<void()>& answered = {});

// Where a command that answers in several messages (a streamed "secret.http")
// queues them: on `writer`, in order (without a writer they are dropped), with
// `answered` run as the batch that ends its answers is queued, so the command
// keeps its slot until then and not only until its first message.
std::function<void(std::vector<std::string> messages, bool last)> answersOnLane(
    std::shared_ptr<wsWriter> writer, const std::function<void()>& answered);

// The compact text of a message for a lane; empty when the value cannot be
// written (a NaN or an infinity).
std::string encodeLaneMessage(const nlohmann::json& message);

// Runs a command that has no lane: in a shell scope of its own, closed afterwards
// so nothing the command started outlives it.
nlohmann::json executeFs(App& app, const nlohmann::json& cmd);

// The gates and the action table, in the connection's shell scope; answers the
// reply map without "type" and "id".
nlohmann::json executeFsInScope(App& app, const std::shared_ptr<files::shellScope>& scope,
                                const nlohmann::json& cmd);

// True when `path` lies inside one of the shared folders (letter case counts, as
// it does for the file system) and neither inside the program's own shields nor
// a structured patch's internal path.
bool isAllowed(App& app, const std::string& path);

// The folders no command may reach: the program's data folder and the root of
// installed local apps, in that order. A folder that cannot be found is empty.
std::vector<std::string> appShields();

// True when the canonical `path` lies inside or equals a shield (letter case
// ignored, which only widens the refusal), or when `path` cannot be made
// canonical.
bool insideAppData(const std::string& path);

// What isAllowed and the sensitive-path rules compare a path with, made canonical
// once for a walk through directory handles that passes no link: every path such a
// walk reaches is already its canonical form, so it need not be resolved again.
struct canonicalBounds {
  std::vector<std::string> roots;    // the non-empty shared folders that resolve
  std::vector<std::string> shields;  // the program's own data and the apps root
  std::vector<std::string> homes;    // permissions::homeForms()
};
// `walked`: paths just found to be their own canonical form by their own walk
// (permissions::canonicalPath), which answer for the folders they lie in.
canonicalBounds canonicalBoundsOf(const std::vector<std::string>& folders,
                                  std::vector<std::string> walked = {});
// isAllowed for a path that is already canonical.
bool allowedCanonical(const canonicalBounds& bounds, const std::string& path);
// The sensitive-path kind of a canonical path while `granted` holds; "" when none.
std::string sensitiveCanonicalKind(const canonicalBounds& bounds, const std::string& path,
                                   const permissions::GrantTest& granted);

// The folder-prefix test ignoring letter case, with "/" as the boundary, and the
// test whether a path (as written or canonical) points into the shields. The
// permission rules and this dispatcher share them; a path that cannot be made
// canonical does not count as pointing there, unlike `insideAppData`.
using permissions::hasPathPrefixFold;
using permissions::mentionsAppData;

}  // namespace rizodiv
