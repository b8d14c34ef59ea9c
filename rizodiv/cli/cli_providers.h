// The two CLI providers: where their programs are, whether their versions are
// new enough, their status for a binding, and the package digest the person's
// consent to the Claude channel is remembered by.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "rizodiv/cli/cli_manager.h"

namespace rizodiv::cli {

struct ProviderStatus {
  std::string Provider;
  bool Installed = false;
  std::string Version;
  Capabilities Caps;
  std::string SetupRequired;
  std::string ConsentPackageSHA;
};
nlohmann::json toJson(const ProviderStatus& p);

struct Status {
  std::vector<ProviderStatus> Providers;
  std::vector<Workspace> Workspaces;
};
nlohmann::json toJson(const Status& s);

struct ProviderInfo {
  const char* id;
  const char* program;
  const char* display;
  int major, minor, patch;
};
// In the order the status lists them.
const std::vector<ProviderInfo>& providers();
// Nullptr for an unknown provider id.
const ProviderInfo* providerInfo(const std::string& id);

// The version text's first "major.minor.patch" (after the start or white space,
// before white space, the end or a hyphen) is at least the provider's minimum.
// A higher major number than the minimum's is accepted too.
bool supportedVersion(const std::string& provider, const std::string& version);

// The texts the status and the engines validate with.
bool matchesNativeSessionID(const std::string& id);
bool matchesUUID(const std::string& id);

// The output of `path --version`, the error, and whether the probe's own time
// ran out (not the caller's context).
struct VersionProbe {
  std::string output;
  std::optional<base::Error> error;
  bool timedOut = false;
  int exitCode = -1;  // -1 when the program did not exit by itself
  bool started = false;
};
VersionProbe runVersionProbe(const base::ContextPtr& ctx, const std::string& path,
                             std::chrono::milliseconds timeout);

// An absolute path whose target (links followed) is a regular file with an
// execute bit for someone.
bool usableExecutable(const std::string& path);
// Where the programs are looked for besides the search path.
std::vector<std::string> cliExecutableLocations(const std::string& home, const std::string& name);
// "codex" or "claude" on the search path (`lookPath`), else the first usable
// candidate; empty when none is usable or the name is another.
std::string resolveCLIExecutable(
    const std::string& name,
    const std::function<base::Result<std::string>(const std::string&)>& lookPath,
    const std::vector<std::string>& candidates);

// The collaboration skill text: the MCP server's instructions and the managed
// skill's body.
const std::string& collaborationSkill();
// The managed skill file's whole content.
std::string managedSkillFile();

}  // namespace rizodiv::cli
