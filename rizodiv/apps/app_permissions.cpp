#include "rizodiv/apps/app_permissions.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/go_format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/permissions/redaction.h"

namespace rizodiv::apps {
namespace {

using nlohmann::json;

constexpr size_t kMaxFolders = 16;
constexpr size_t kMaxNames = 64;
constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kQuotedCut = 24;
constexpr int kDetailBudget = 200;
constexpr char kEllipsis[] = "\u2026";

const RE2& folderNamePattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,48}$");
  return re;
}
const RE2& namePattern() {
  static const RE2 re("^[A-Za-z0-9_.-]{1,64}$");
  return re;
}

std::string cut(std::string_view s, size_t n) { return std::string(base::cutRunes(s, n)); }
int runes(std::string_view s) { return static_cast<int>(base::countRunes(s)); }

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool badPathBytes(std::string_view path) {
  return path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos ||
         path.find('\r') != std::string_view::npos;
}

// A flag: a boolean, null (off), or an object whose "enabled" decides (on when
// absent).
base::Result<bool> readFlag(const std::string& key, const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_object()) {
    auto it = v.find("enabled");
    if (it == v.end()) return true;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_null()) return false;
  }
  return base::fail(base::sprintf("the app's %q permission is not on or off", key));
}

base::Result<std::vector<std::string>> readNames(const json& v, bool star) {
  if (star && v.is_string() && v.get<std::string>() == "*") return std::vector<std::string>{"*"};
  if (!v.is_array()) return base::fail("expected a list of names");
  for (const auto& e : v) {
    if (!e.is_string()) return base::fail("expected a list of names");
  }
  if (v.size() > kMaxNames) return base::fail(base::sprintf("more than %d names", kMaxNames));
  std::vector<std::string> out;
  for (const auto& e : v) {
    std::string name(base::trimSpace(e.get<std::string>()));
    if (!(star && name == "*") && !RE2::FullMatch(name, namePattern())) {
      return base::fail(base::sprintf("%q is not a valid name", cut(name, kQuotedCut)));
    }
    out.push_back(std::move(name));
  }
  return out;
}

base::Result<std::vector<std::string>> readAgentsValue(const json& v) {
  if (v.is_boolean()) {
    return v.get<bool>() ? std::vector<std::string>{"*"} : std::vector<std::string>{};
  }
  if (v.is_null()) return std::vector<std::string>{};
  auto names = readNames(v, true);
  if (!names) return base::fail("the app's agents: " + names.error().message());
  return names;
}

base::Result<std::vector<std::string>> readAgents(const json& v) {
  if (!v.is_object()) return readAgentsValue(v);
  if (auto it = v.find("enabled"); it != v.end()) {
    if (!it->is_boolean() && !it->is_null()) {
      return base::fail("the app's agents permission is not valid");
    }
    if (it->is_null() || !it->get<bool>()) return std::vector<std::string>{};
  }
  auto allow = v.find("allow");
  if (allow == v.end() || allow->is_null()) return std::vector<std::string>{"*"};
  return readAgentsValue(*allow);
}

base::Status readFolders(const json& v, std::vector<appFolder>& out) {
  constexpr char kNotList[] = "the app's folders are not a list of {name, mode}";
  if (!v.is_array()) return base::fail(kNotList);
  for (const auto& e : v) {
    if (!e.is_object()) return base::fail(kNotList);
    for (const char* key : {"name", "mode", "path"}) {
      if (auto it = e.find(key); it != e.end() && !it->is_string() && !it->is_null()) {
        return base::fail(kNotList);
      }
    }
  }
  if (v.size() > kMaxFolders) {
    return base::fail(base::sprintf("the app asks for more than %d folders", kMaxFolders));
  }
  for (const auto& e : v) {
    appFolder f{base::jsonString(e, "name"), base::jsonString(e, "mode"), base::jsonString(e, "path")};
    if (!RE2::FullMatch(f.Name, folderNamePattern())) {
      return base::fail(base::sprintf("the app has a folder with an invalid name %q",
                                      cut(f.Name, kQuotedCut)));
    }
    if (f.Mode.empty()) f.Mode = "read";
    if (f.Mode != "read" && f.Mode != "write") {
      return base::fail(base::sprintf("the folder %q has a mode this version does not know: %q",
                                      f.Name, cut(f.Mode, kQuotedCut)));
    }
    if (!f.Path.empty() && (f.Path.size() > kMaxPathBytes || badPathBytes(f.Path))) {
      return base::fail(base::sprintf("the folder %q has an invalid path", f.Name));
    }
    out.push_back(std::move(f));
  }
  return {};
}

base::Status merge(const json& obj, bool nested, appPermissions& p) {
  // nlohmann's object keeps its keys in byte order, so the first failing key in
  // that order decides the error.
  for (const auto& [key, v] : obj.items()) {
    if (key == "folders") {
      if (auto st = readFolders(v, p.Folders); !st) return st;
    } else if (key == "network" || key == "llm" || key == "data" || key == "events" ||
               key == "logs") {
      auto on = readFlag(key, v);
      if (!on) return std::unexpected(on.error());
      if (key == "network") p.Network |= *on;
      if (key == "llm") p.LLM |= *on;
      if (key == "data") p.Data |= *on;
      if (key == "events") p.Events |= *on;
    } else if (key == "agents") {
      auto names = readAgents(v);
      if (!names) return std::unexpected(names.error());
      p.Agents.insert(p.Agents.end(), names->begin(), names->end());
    } else if (key == "tools") {
      auto names = readNames(v, false);
      if (!names) return base::fail("the app's tools: " + names.error().message());
      p.Tools.insert(p.Tools.end(), names->begin(), names->end());
    } else if (key == "local") {
      if (nested) return base::fail("the app's permissions nest \"local\" inside itself");
      if (v.is_null()) continue;
      if (!v.is_object()) return base::fail("the app's local permissions are not an object");
      if (auto st = merge(v, true, p); !st) return st;
    } else {
      return base::fail(base::sprintf(
          "the app asks for a permission this version of Nimbrook Rizodiv does not know: %q. "
          "Update Nimbrook Rizodiv",
          key));
    }
  }
  return {};
}

void sortUnique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

std::string folderPlace(const appFolder& f) { return f.Path.empty() ? f.Name : f.Path; }

std::string phonePath(std::string path, int limit) {
  path = permissions::redactDetailUncut("", path);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (true) {
    size_t at = trimmed.find('/', start);
    segs.push_back(trimmed.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (segs.size() > 2) {
    path = std::string(kEllipsis) + "/" + std::string(segs[segs.size() - 2]) + "/" +
           std::string(segs.back());
  }
  if (limit > 0 && runes(path) > limit) {
    auto lastRunes = [&](int n) {
      int skip = runes(path) - n;
      std::string_view rest = path;
      while (skip-- > 0) rest.remove_prefix(base::decodeRune(rest).size);
      return std::string(rest);
    };
    path = limit < 3 ? kEllipsis + lastRunes(limit - 1) : std::string(kEllipsis) + "/" +
                                                              lastRunes(limit - 2);
  }
  return path;
}

// The plain-words parts that follow the folders.
std::vector<std::string> otherParts(const appPermissions& c) {
  std::vector<std::string> out{"connect to any HTTPS site"};
  if (c.LLM) out.emplace_back("use AI models");
  if (c.Agents == std::vector<std::string>{"*"}) {
    out.emplace_back("talk to all your agents");
  } else if (!c.Agents.empty()) {
    out.push_back("talk to agents: " + joinTexts(c.Agents, ", "));
  }
  if (c.Data) out.emplace_back("keep its own data in Nimbrook");
  if (c.Events) out.emplace_back("send and receive events");
  if (!c.Tools.empty()) out.push_back("offer tools: " + joinTexts(c.Tools, ", "));
  return out;
}

}  // namespace

base::Result<appPermissions> parseAppPermissions(std::string_view raw) {
  raw = base::trimSpace(raw);
  if (raw.empty() || raw == "null") return appPermissions{};
  json v = json::parse(raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::fail("the app's permissions are not an object");
  appPermissions p;
  if (auto st = merge(v, false, p); !st) return std::unexpected(st.error());
  std::set<std::string> names;
  for (const auto& f : p.Folders) {
    if (!names.insert(f.Name).second) {
      return base::fail(base::sprintf("the app lists the folder %q twice", f.Name));
    }
  }
  if (p.Folders.size() > kMaxFolders) {
    return base::fail(base::sprintf("the app asks for more than %d folders", kMaxFolders));
  }
  sortUnique(p.Agents);
  sortUnique(p.Tools);
  return p;
}

nlohmann::ordered_json toJson(const appPermissions& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!p.Folders.empty()) {
    auto folders = nlohmann::ordered_json::array();
    for (const auto& f : p.Folders) {
      nlohmann::ordered_json one{{"name", f.Name}, {"mode", f.Mode}};
      if (!f.Path.empty()) one["path"] = f.Path;
      folders.push_back(std::move(one));
    }
    out["folders"] = std::move(folders);
  }
  if (p.Network) out["network"] = true;
  if (p.LLM) out["llm"] = true;
  if (!p.Agents.empty()) out["agents"] = p.Agents;
  if (p.Data) out["data"] = true;
  if (p.Events) out["events"] = true;
  if (!p.Tools.empty()) out["tools"] = p.Tools;
  return out;
}

nlohmann::ordered_json toJson(const PermRow& row) {
  nlohmann::ordered_json out{{"key", row.Key}};
  if (!row.Vars.empty()) out["vars"] = row.Vars;
  return out;
}

appPermissions canonical(const appPermissions& p) {
  appPermissions c = p;
  std::stable_sort(c.Folders.begin(), c.Folders.end(),
                   [](const appFolder& a, const appFolder& b) { return a.Name < b.Name; });
  sortUnique(c.Agents);
  sortUnique(c.Tools);
  return c;
}

bool equal(const appPermissions& a, const appPermissions& b) {
  const appPermissions x = canonical(a), y = canonical(b);
  return x.Folders == y.Folders && x.Network == y.Network && x.LLM == y.LLM &&
         x.Agents == y.Agents && x.Data == y.Data && x.Events == y.Events && x.Tools == y.Tools;
}

std::vector<PermRow> rows(const appPermissions& p) {
  const appPermissions c = canonical(p);
  std::vector<PermRow> out;
  for (const auto& f : c.Folders) {
    out.push_back({f.Mode == "write" ? "folder_write" : "folder_read", {{"path", folderPlace(f)}}});
  }
  out.push_back({"network", {}});
  if (c.LLM) out.push_back({"llm", {}});
  if (!c.Agents.empty()) out.push_back({"agents", {{"names", joinTexts(c.Agents, ", ")}}});
  if (c.Data) out.push_back({"data", {}});
  if (c.Events) out.push_back({"events", {}});
  if (!c.Tools.empty()) out.push_back({"tools", {{"names", joinTexts(c.Tools, ", ")}}});
  return out;
}

std::vector<std::string> wordParts(const appPermissions& p) {
  const appPermissions c = canonical(p);
  std::vector<std::string> out;
  for (const auto& f : c.Folders) {
    if (f.Mode == "write") out.push_back("change files in " + folderPlace(f));
  }
  for (const auto& f : c.Folders) {
    if (f.Mode != "write") out.push_back("read files in " + folderPlace(f));
  }
  for (auto& part : otherParts(c)) out.push_back(std::move(part));
  return out;
}

std::string words(const appPermissions& p) { return joinTexts(wordParts(p), "; "); }

std::vector<std::string> appPhoneParts(int limit, bool compact, const appPermissions& p) {
  const appPermissions c = canonical(p);
  std::vector<std::string> out;
  for (const char* mode : {"write", "read"}) {
    std::vector<std::string> labels;
    for (const auto& f : c.Folders) {
      if (f.Mode != mode) continue;
      std::string label = f.Name;
      if (!f.Path.empty()) {
        const std::string path = phonePath(f.Path, limit);
        label += compact ? "(" + path + ")" : " (" + path + ")";
      }
      labels.push_back(std::move(label));
    }
    if (compact) {
      if (!labels.empty()) out.push_back(std::string(mode) + ": " + joinTexts(labels, ","));
    } else {
      for (const auto& label : labels) {
        out.push_back((std::string(mode) == "write" ? "change files in " : "read files in ") +
                      label);
      }
    }
  }
  std::vector<std::string> rest = otherParts(c);
  if (compact) rest.front() = "any HTTPS site";
  for (auto& part : rest) out.push_back(std::move(part));
  return out;
}

std::string fitWords(const std::vector<std::string>& parts, int budget) {
  const int reserve = runes(base::sprintf("%s+%d more", "; ", parts.size()));
  std::string out;
  int used = 0;
  size_t taken = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const int cost = runes(parts[i]) + (i > 0 ? 2 : 0);
    const int need = used + cost + (i + 1 == parts.size() ? 0 : reserve);
    if (budget < need) break;
    if (i > 0) out += "; ";
    out += parts[i];
    used += cost;
    taken = i + 1;
  }
  if (taken == 0 && !parts.empty()) {
    const int keep = std::max(8, budget - reserve - 1);
    out = parts[0];
    if (runes(out) > keep) out = cut(out, keep) + kEllipsis;
    taken = 1;
  }
  if (taken < parts.size()) {
    if (!out.empty()) out += "; ";
    out += base::sprintf("+%d more", parts.size() - taken);
  }
  return out;
}

installDetail appInstallDetail(const appConsentInfo& info) {
  const std::string kind = "app:" + info.Slug;
  bool complete = true;
  std::set<std::string> seen;
  for (const auto& f : info.Permissions.Folders) {
    if (!RE2::FullMatch(f.Name, folderNamePattern()) || !seen.insert(f.Name).second ||
        (f.Mode != "read" && f.Mode != "write") || badPathBytes(f.Path) ||
        permissions::redactDetailUncut(kind, f.Path) != f.Path) {
      complete = false;
    }
  }
  const std::string head = info.Name + " " + info.Version;
  const std::string full =
      info.Sandboxed
          ? head + " can "
          : head + " runs without a sandbox on this computer and can reach all your files. It can ";
  const std::string compactOpening =
      info.Sandboxed ? full : head + " unsandboxed (all your files); ";
  for (bool compact : {false, true}) {
    for (int limit : {0, 24, 12, 6, 3, 2, 1}) {
      const std::string text = (compact ? compactOpening : full) +
                               joinTexts(appPhoneParts(limit, compact, info.Permissions), "; ");
      if (runes(text) <= kDetailBudget) {
        return {text, complete && permissions::redactDetailUncut(kind, text) == text};
      }
    }
  }
  std::string text =
      full + fitWords(appPhoneParts(0, false, info.Permissions), kDetailBudget - runes(full));
  return {cut(text, kDetailBudget), false};
}

}  // namespace rizodiv::apps
