#include "rizodiv/webhost/page_assets.h"

#include <nlohmann/json.hpp>

#include "base/embedded.h"
#include "base/strings.h"

namespace rizodiv::webhost {
namespace {

// JSON as a JS literal that is also safe inside an inline <script> element.
std::string scriptLiteral(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr char kRuntime[] = R"JS((function () {
  'use strict';
  if (window.runtime && window.runtime.__host === 'nimbrook') return;
  var post = window.__nimbrookBridge;
  var pending = Object.create(null);
  var listeners = Object.create(null);
  var seq = 0;
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      var id = name + '-' + (++seq) + '-' + Math.random().toString(36).slice(2);
      pending[id] = { resolve: resolve, reject: reject };
      try {
        post(JSON.stringify({ name: name, args: args, callbackID: id }));
      } catch (e) {
        delete pending[id];
        reject(e);
      }
    });
  }
  function callResult(text) {
    var r = JSON.parse(text);
    var p = pending[r.callbackid];
    if (!p) return;
    delete pending[r.callbackid];
    if (r.error) p.reject(r.error); else p.resolve(r.result);
  }
  function deliverEvent(text) {
    var e = JSON.parse(text);
    var list = listeners[e.name];
    if (!list) return;
    list.slice().forEach(function (l) {
      if (l.once) off(e.name, l);
      try { l.fn.apply(null, e.data || []); } catch (err) { console.error(err); }
    });
  }
  function off(name, entry) {
    var list = listeners[name];
    if (!list) return;
    var i = list.indexOf(entry);
    if (i >= 0) list.splice(i, 1);
    if (!list.length) delete listeners[name];
  }
  function on(name, fn, once) {
    var entry = { fn: fn, once: !!once };
    (listeners[name] = listeners[name] || []).push(entry);
    return function () { off(name, entry); };
  }
  var go = {};
  (window.__nimbrookBindings || []).forEach(function (full) {
    var parts = full.split('.');
    var node = go;
    for (var i = 0; i < parts.length - 1; i++) node = node[parts[i]] = node[parts[i]] || {};
    node[parts[parts.length - 1]] = function () {
      return call(full, Array.prototype.slice.call(arguments));
    };
  });
  window.go = go;
  window.runtime = {
    __host: 'nimbrook',
    EventsOn: function (name, fn) { return on(name, fn, false); },
    EventsOnce: function (name, fn) { return on(name, fn, true); },
    EventsOff: function (name) { delete listeners[name]; }
  };
  Object.defineProperty(window, '__nimbrook', {
    value: Object.freeze({ callResult: callResult, deliverEvent: deliverEvent })
  });
})();
)JS";

constexpr char kSignInLinkScript[] = R"JS((function () {
  'use strict';
  var start = __START__;
  var mark = Symbol.for('nimbrook.signInLink');
  if (window[mark]) return;
  try {
    if (window.parent === window) return;
    if (location.protocol !== 'https:') return;
    var ancestors = location.ancestorOrigins;
    if (!ancestors || !ancestors.length || ancestors[0] !== start) return;
  } catch (e) { return; }
  window[mark] = true;
  document.addEventListener('click', function (ev) {
    if (!ev.isTrusted || ev.defaultPrevented || ev.button !== 0) return;
    var el = ev.target;
    var link = el && el.closest ? el.closest('a[href]') : null;
    if (!link || link.getAttribute('aria-disabled') === 'true') return;
    var url;
    try { url = new URL(link.getAttribute('href'), document.baseURI); } catch (e) { return; }
    if (url.origin !== location.origin || url.pathname !== '/api/auth/oauth/google' || url.search) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    window.parent.postMessage({ type: 'nimbrook-app', op: 'browser-sign-in' }, start);
  }, true);
})();
)JS";

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string boundName(std::string_view method) { return "main.App." + std::string(method); }

const std::string& pageRuntimeScript() {
  static const std::string script = kRuntime;
  return script;
}

std::string callResultScript(std::string_view resultJson) {
  return "window.__nimbrook.callResult(" + scriptLiteral(std::string(resultJson)) + ")";
}

std::string deliverEventsScript(std::span<const std::string> events) {
  std::string script = "(function (n) {\n  if (!n) return;\n";
  for (const std::string& e : events) {
    script += "  n.deliverEvent(" + scriptLiteral(e) + ");\n";
  }
  script += "})(window.__nimbrook)";
  return script;
}

std::string signInLinkScript(std::string_view startOrigin) {
  std::string script = kSignInLinkScript;
  script.replace(script.find("__START__"), 9, scriptLiteral(std::string(startOrigin)));
  return script;
}

std::string_view contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
  for (const auto& t : kTypes) {
    if (name.size() >= t.ext.size()) {
      std::string_view tail = name.substr(name.size() - t.ext.size());
      bool same = std::equal(tail.begin(), tail.end(), t.ext.begin(), [](char a, char b) {
        return base::asciiLower(a) == b;
      });
      if (same) return t.type;
    }
  }
  return "application/octet-stream";
}

std::string injectRuntime(std::string_view html, const std::vector<std::string>& boundNames) {
  std::string tags = "<script>window.__nimbrookBindings=" + scriptLiteral(boundNames) +
                     ";</script><script>" + pageRuntimeScript() + "</script>";
  std::string page(html);
  // Ahead of the page's own first script; else at the end of the head; else first.
  const std::string lowered = base::asciiLower(page);
  size_t at = lowered.find("<script");
  if (at == std::string::npos) at = lowered.find("</head");
  if (at == std::string::npos) at = 0;
  page.insert(at, tags);
  return page;
}

AssetResponse serveAsset(std::string_view root, std::string_view requestPath,
                         const std::vector<std::string>& boundNames) {
  std::string_view path = requestPath.substr(0, requestPath.find_first_of("?#"));
  std::string decoded = percentDecode(path);
  if (decoded.empty() || decoded == "/") decoded = "/index.html";
  AssetResponse response;
  auto notFound = [&] {
    response.status = 404;
    response.contentType = "text/plain; charset=utf-8";
    response.body = "Not Found";
    return response;
  };
  if (decoded.find('\0') != std::string::npos) return notFound();
  auto file = base::embeddedFile(std::string(root) + decoded.substr(1));
  if (!file) return notFound();
  response.contentType = std::string(contentTypeFor(decoded));
  if (decoded == "/index.html") {
    response.noCache = true;
    response.body = injectRuntime(*file, boundNames);
  } else {
    response.body = std::string(*file);
  }
  return response;
}

}  // namespace rizodiv::webhost
