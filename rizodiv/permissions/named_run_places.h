// Places where written files run that no fixed table can name, because the
// person's own settings or links put them there: the folder git's core.hooksPath
// names, the files SSH's configuration includes, the shell start-up files
// ZDOTDIR, BASH_ENV and ENV point at, and the files and folders that the home's
// links (a dotfile manager's) resolve to.
#pragma once

#include <string>
#include <vector>

namespace rizodiv::permissions {

// What git's configuration names for a repository holding `path` (cleaned,
// absolute), from the person's configuration (~/.gitconfig, the XDG one,
// GIT_CONFIG_GLOBAL, /etc/gitconfig) and that repository's, following [include]
// and [includeIf] paths (whatever their condition). The files are read, never
// run.
struct gitNamedPlaces {
  // The folders core.hooksPath names; relative values are taken from the
  // repository's top folder.
  std::vector<std::string> hookFolders;
  // The configuration files that are no fixed place: GIT_CONFIG_GLOBAL and the
  // files the configurations include, present or not.
  std::vector<std::string> configFiles;
};
gitNamedPlaces gitPlacesFor(const std::string& path, const std::string& home);

// The files that the person's ~/.ssh/config includes, and those includes in
// turn, as the patterns ssh expands (glob wildcards, "~", relative to ~/.ssh).
std::vector<std::string> sshIncludedFiles(const std::string& home);

// The start-up files the shells' own variables name: the zsh files of each
// ZDOTDIR that the environment or a zshenv sets, and the files BASH_ENV and ENV
// name. Absolute and cleaned.
std::vector<std::string> namedShellStartupFiles(const std::string& home);

// A folder or file below the home that stands for another place: `place` as
// the rules know it (below the home), `target` what it is, canonical.
struct homeAlias {
  std::string place;
  std::string target;
};
// The places that stand for `canonical` (a canonical path) or a folder above
// it: the links found in the home that resolve there (also when what they name
// does not exist yet), and XDG_CONFIG_HOME and XDG_DATA_HOME standing for
// ~/.config and ~/.local/share. The home, ~/.config, ~/.local and ~/.local/share
// are read whole; below them the home's hidden folders and its bin, go, perl5
// and R folders, three levels deep at most, caches and package stores left out:
// first what lies below ~/.config and ~/.local, then the rest, each within 2000
// folders and 100000 entries of its own. Links to the home, above it or to the
// root are left out. The scan is kept while no folder it read has changed: the
// folders are watched, so a write reads none of them again unless the system
// would not watch them all, when each is looked at again. After 30 seconds the
// links are resolved again in the background through the same watches. A
// write's lookup costs the same however many links or folders the home holds.
std::vector<homeAlias> homeAliasesOf(const std::string& home, const std::string& canonical);

}  // namespace rizodiv::permissions
