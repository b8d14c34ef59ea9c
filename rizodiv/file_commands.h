// The built-in file commands the dispatcher answers itself: stat, list_dir,
// read_file, write_file, mkdir, delete, search, glob, doc_extract,
// open_in_browser and patch_transaction. They share one sequence of guards (the
// read-only switch, the shared folders with the own-data shields, the
// sensitive-path rules and the write shield).
//
// A path is checked in its canonical form (links resolved) and then opened from a
// handle of the shared folder that contains it, refusing any link on the way; a
// path swapped for a link between the check and the use therefore fails instead
// of reaching what the link points at.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {

class App;

inline constexpr char kReadOnlyMutationsError[] =
    "Read-only mode is on. Mutations are disabled in the Nimbrook Rizodiv app settings.";
inline constexpr char kMissingPathError[] = "Missing path";
inline constexpr char kOutsideFoldersError[] = "Access denied: outside allowed folders";
inline constexpr char kShieldedPathReason[] =
    "Path is shielded by the local agent (sensitive credentials/cookies/keychain area). Grant the "
    "matching override in the Nimbrook Rizodiv app.";
inline constexpr char kEncodingTypeError[] = "read_file encoding must be a string";
inline constexpr char kEncodingValueError[] = "read_file encoding must be utf-8 or base64";
inline constexpr char kContentTypeError[] = "write_file content must be a string";
inline constexpr char kMissingPatternError[] = "Missing pattern";
inline constexpr char kPatchArgumentsError[] = "patch_transaction requires node and input";
inline constexpr char kSharedFolderMark[] = "[shared folder]";
inline constexpr char kPrivateStateMark[] = "[private state]";

// Folders a search never enters, by their own name exactly.
inline constexpr std::array<std::string_view, 7> kSearchSkipDirs = {
    ".git", "node_modules", ".Trash", "Library", ".cache", "__pycache__", ".venv"};
inline constexpr base::Duration kSearchTimeLimit = std::chrono::seconds(20);
inline constexpr size_t kSearchMatchLimit = 50;
inline constexpr size_t kGlobMatchLimit = 100;

// True for the eleven actions answered here.
bool isFileCommand(std::string_view action);

// Runs one built-in file command in the connection's context `ctx`; every outcome
// is a reply map.
nlohmann::json executeFileCommand(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd);

// The name test of "search": with "*", "?" or "[" in it, the pattern is a shell
// file-name pattern (a malformed one matches nothing), else a substring; both
// ignore letter case.
std::function<bool(std::string_view name)> searchNameMatcher(const std::string& pattern);

// Opens `relative` below the folder open as `dirFd` with the open `flags`,
// refusing to leave that folder and to pass any link on the way (the last element
// included). The file descriptor, or -1 with errno set.
int openInsideFolder(int dirFd, const std::string& relative, int flags);

// The shell file-name pattern test of one name element; false for a malformed
// pattern.
bool matchNamePattern(std::string_view pattern, std::string_view name);

}  // namespace rizodiv
