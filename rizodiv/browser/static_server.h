// Local files reach a browser only through a small HTTP server on the loopback
// interface, one per served folder, never as a path. Every request is answered
// from a folder handle pinned when the server started, and every file and
// listing entry passes the same per-path check. Every address a server hands
// out carries a random path token of that server, so another program on this
// computer cannot read the served files by guessing the port.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser {

// ~/.nimbrook/serve, where inline content is staged.
std::string nimbrookServeDir();
// Removes staged subfolders older than 24 hours; plain files stay.
void reapStagedContent();

struct staticServer {
  int port = 0;
  // The first path segment of every address the server answers.
  std::string token;
  // "http://127.0.0.1:<port>/<token>/": the served folder's own address.
  std::string base() const;
};

// Starts a server for `folder` or reuses the running one (its hour starts
// again). `servable` judges every canonical path a request reaches;
// `servableContent` every file, a window at a time, before any of it goes out,
// and its first window is sent as judged.
base::Result<staticServer> startStaticServer(
    const std::string& folder, std::function<bool(const std::string&)> servable,
    std::function<bool(std::string_view)> servableContent);
// Closes servers past their lifetime.
void reapOldBrowserServers();
// How many servers run (tests).
size_t staticServerCount();
// Closes every server (tests).
void closeStaticServers();

// How long a server lives without reuse.
inline constexpr base::Duration kStaticServerLifetime = std::chrono::hours(1);
inline constexpr size_t kMaxStaticServers = 8;
// Open connections of one server at most; more are closed as they come. A
// browser opens a handful per page; the cap keeps a page that opens ever more
// from using up the program's descriptors.
inline constexpr size_t kMaxStaticConnections = 1024;

// The per-path check both callers pass: shared folders, the program's own data,
// sensitive paths; staged content is judged without the own-data rule.
bool servable(App& app, const std::string& path);
// The per-file check both callers pass: a private key is served only while the
// grant of its kind is open.
bool servableContent(App& app, std::string_view bytes);

// One path segment escaped for a URL path.
std::string escapeSegment(const std::string& segment);

}  // namespace rizodiv::browser
