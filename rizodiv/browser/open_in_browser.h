// "open_in_browser": showing a web link, a shared file or folder, or content an
// agent sends inline in the person's own default browser, after the person
// agreed for that agent. Files are never handed over by path: the browser opens
// their address on a loopback static server.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser {

struct browserOpenWindowState {
  base::TimePoint until{};
  base::TimePoint hardUntil{};
};

// Which agents may open without being asked, and which were refused a moment ago.
struct browserOpenConsent {
  std::mutex prompt;  // held while a question is on screen; taken before mu
  std::mutex mu;      // guards the maps
  std::map<std::string, browserOpenWindowState> windows;
  std::map<std::string, base::TimePoint> denied;

  // Whether `key` holds an open window at `now`; each use slides it.
  bool open(const std::string& key, base::TimePoint now);
  // Caller holds mu.
  void pruneLocked(base::TimePoint now);
};

// The question: (window, title, message, the three button labels) -> the choice
// 1 (first), 2 (second) or 0 (anything else). Replaceable (tests).
using browserOpenQuestionFn = std::function<base::Result<int>(
    const webhost::RuntimeContextPtr&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&)>;
browserOpenQuestionFn& browserOpenQuestion();
// Starts the person's default browser for an address without waiting for it.
// Replaceable (tests).
std::function<base::Status(const std::string&)>& openInDefaultBrowser();

// The refusal text for a target that is a URL of another scheme than http(s),
// or an http(s) URL without a host; "" otherwise.
std::string browserOpenSchemeError(const std::string& text);
// The refusal reply, or none when the open may go ahead.
std::optional<nlohmann::json> browserOpenGate(App& app, const nlohmann::json& cmd);
// The open itself, after consent.
nlohmann::json openInBrowser(App& app, const nlohmann::json& cmd);

bool browserOpenable(const std::string& path);
std::string safeFilename(const std::string& name);
// Backslashes as slashes, trailing slashes removed, the part after the last one.
std::string lastPathElem(const std::string& path);

}  // namespace rizodiv::browser
