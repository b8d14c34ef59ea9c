// What the host serves to the page and adds to it: the embedded files under the start
// origin, the page runtime that turns `window.go.main.App.X(...)` into bridge calls, and
// the sign-in link script added to every document.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::webhost {

// The page's start URL: http, a fixed host under ".localhost", no port. No socket
// answers it; the host fulfils every request to it from memory.
inline constexpr char kStartHost[] = "rizodiv.localhost";
inline constexpr char kStartUrl[] = "http://rizodiv.localhost/";
inline constexpr char kStartOrigin[] = "http://rizodiv.localhost";
// The name of the browser binding the page runtime posts through.
inline constexpr char kBindingName[] = "__nimbrookBridge";
// Appended to the browser's User-Agent for the host's requests.
inline constexpr char kProductToken[] = "NimbrookRizodiv";

// A bound method's full name as the page runtime knows it: "main.App.Edition".
std::string boundName(std::string_view method);

// The page runtime: `window.go.main.App.<Method>(...)` for each bound name, promise
// results, and `window.runtime.EventsOn/EventsOnce/EventsOff` for UI events.
const std::string& pageRuntimeScript();

// Script text the host evaluates to settle a call or deliver UI events; each JSON
// text is passed as a JS string literal, so nothing in it can end the expression.
std::string callResultScript(std::string_view resultJson);
// Delivers each of `events` ({"name", "data"} JSON texts) in turn to the listeners
// of its name; a listener that throws stops none of the others.
std::string deliverEventsScript(std::span<const std::string> events);

// The script added to every document: in a frame whose parent is the app page, a
// person's primary click on the service's Google sign-in link asks the app page to
// start the browser sign-in instead.
std::string signInLinkScript(std::string_view startOrigin);

// Content type chosen by the file's extension.
std::string_view contentTypeFor(std::string_view path);

// The main page with the binding list and the page runtime placed ahead of the page's
// own scripts.
std::string injectRuntime(std::string_view html, const std::vector<std::string>& boundNames);

struct AssetResponse {
  int status = 200;
  std::string contentType;
  bool noCache = false;
  std::string body;
};

// Answers a request path ("/", "/css/app.css?x") from the embedded files under `root`
// (for example "frontend/dist/"). "/" and "/index.html" are the main page, served
// without caching and with the runtime added; a path that names no file is a 404.
AssetResponse serveAsset(std::string_view root, std::string_view requestPath,
                         const std::vector<std::string>& boundNames);

}  // namespace rizodiv::webhost
