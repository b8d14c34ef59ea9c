#include "rizodiv/permissions/redaction.h"

#include <re2/re2.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/grant_prompt.h"

namespace rizodiv::permissions {

namespace {

constexpr size_t kDetailRunes = 200;
constexpr size_t kSecretRunRunes = 20;
constexpr char kPeeledTail[] = ".,;:)]}";
constexpr char kWhiteSpace[] = "\t\n\v\f\r ";

#define QUOTED_OR_BARE R"re("(?:[^"\\]|\\.)*"|"[^"]*"|'[^']*'|[^\s"';&|]+)re"

#define SECRET_NAME                                                                              \
  R"re((?:[A-Za-z0-9]+[._-])*(?i:password|passphrase|passwd|pass|secret|token|authorization|)re" \
  R"re(auth|credentials|credential|creds|cred|api[-_]?key|apikey|key|cookie|session)(?:[._-][A-Za-z0-9]+)*\b)re"

constexpr char kBrowserControl[] = "browser_control";
constexpr char kBrowserJS[] = "browser_js";
constexpr char kRizodivControl[] = "rizodiv_control";

constexpr char kTitleBrowser[] = "Nimbrook Rizodiv — cerere control browser";
constexpr char kTitleDesktop[] = "Nimbrook Rizodiv — desktop control request";
constexpr char kTitleInstall[] = "Nimbrook Rizodiv — install app";
constexpr char kTitleLocalApp[] = "Nimbrook Rizodiv — local app request";
constexpr char kTitleGeneric[] = "Nimbrook Rizodiv — cerere de acces";

// Compiled once; RE2 matches in linear time, so a hostile detail costs no more
// than its length.
struct redactionPatterns {
  RE2 url{R"re((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>]+)re"};
  RE2 bearer{R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)re"};
  // A whole authorization header value: the credential of a scheme such as
  // "Token" or "Digest" may run over several words.
  RE2 authorizationHeader{R"re((?i)(\b(?:proxy-)?authorization["']?\s*:\s*)[^"'\r\n]+)re"};
  // A double-quoted value ends at the first quote not escaped by a backslash, as
  // in JSON; an unterminated one falls back to the first quote.
  RE2 assignment{R"re((^|[\s"'`{(\[,;&|])(-{0,2})re" SECRET_NAME
                 R"re()(["']?\s*[:=]\s*)()re" QUOTED_OR_BARE R"re())re"};
  RE2 option{R"re((^|[\s"'`{(\[,;&|])(-{0,2})re" SECRET_NAME
             R"re()(\s+)("(?:[^"\\]|\\.)*"|"[^"]*"|'[^']*'|[^-\s"';&|][^\s"';&|]*))re"};
  // Variables that clients read a password from, named without a separator
  // before the secret word.
  RE2 passwordVariable{
      R"re((^|[\s"'`{(\[,;&|])((?i:PGPASSWORD|MYSQL_PWD|SSHPASS)["']?\s*=\s*)()re" QUOTED_OR_BARE
      R"re())re"};
  // Clients whose password option has a name of no secret word.
  RE2 sshpassOption{
      R"re((\bsshpass\s+(?:(?:-[fdP]\s*[^\s|;&]+|-[ev])\s+)*-p)(\s*)()re" QUOTED_OR_BARE
      R"re())re"};
  RE2 curlCommand{R"re(\bcurl\b[^|;&]*)re"};
  RE2 curlShortUser{R"re((\s-[uU])(\s*)()re" QUOTED_OR_BARE R"re())re"};
  RE2 curlLongUser{R"re((\s--(?:user|proxy-user))(\s+)()re" QUOTED_OR_BARE R"re())re"};
  RE2 redisCommand{R"re(\bredis-cli\b[^|;&]*)re"};
  RE2 redisPassword{R"re((\s-a)(\s+)()re" QUOTED_OR_BARE R"re())re"};
  RE2 accessKeyID{R"re(\bAKIA[A-Z0-9]{16}\b)re"};
  RE2 mysqlFamily{R"re((?i)\b(?:mysql|mysqldump|mysqladmin|mysqlsh|mariadb)\b)re"};
  RE2 attachedPassword{R"re((^|\s)-p[^\s]+)re"};
  RE2 longRun{R"re([A-Za-z0-9+/_=-]{20,})re"};
  RE2 repeatedPlaceholder{R"re((?:<redacted>[ \t]*){2,})re"};
};

#undef SECRET_NAME
#undef QUOTED_OR_BARE

const redactionPatterns& patterns() {
  static const redactionPatterns* p = new redactionPatterns();
  return *p;
}

// Each match of `re` in `text` replaced by what `rewrite` makes of it.
template <typename Rewrite>
std::string replaceEach(std::string_view text, const RE2& re, Rewrite rewrite) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, at - pos));
    out.append(rewrite(std::string_view(match.data(), match.size())));
    if (match.empty()) {
      if (at < text.size()) out.push_back(text[at]);
      pos = at + 1;
    } else {
      pos = at + match.size();
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Decodes "%XX" escapes; false on a malformed one.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters a path may hold as written and still count as properly escaped.
bool pathCharKept(char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:@[]%/").find(c) != std::string_view::npos;
}

// Characters that stay themselves when a decoded path is escaped again.
bool pathCharUnescaped(char c) {
  return isAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// Characters a host may hold.
bool hostCharAllowed(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return isAlnum(c) ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// The path as it goes out: kept when it is properly escaped, else escaped anew.
std::optional<std::string> escapedPath(std::string_view path) {
  std::string decoded;
  if (!unescape(path, decoded)) return std::nullopt;
  bool kept = true;
  for (char c : path) kept = kept && pathCharKept(c);
  if (kept) return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : decoded) {
    if (pathCharUnescaped(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// "scheme://host[:port]/path" of a URL, or none when it does not parse or has
// no host. User information, query and fragment are dropped.
std::optional<std::string> schemeHostPath(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string scheme = base::asciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, std::min(slash, rest.size()));
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A port is digits after the last colon outside an IPv6 literal.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  for (char c : host) {
    if (!hostCharAllowed(c)) return std::nullopt;
  }
  std::string decodedHost;
  if (!unescape(host, decodedHost)) return std::nullopt;
  auto escPath = escapedPath(path);
  if (!escPath) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return scheme + "://" + std::string(host) + *escPath;
}

std::string urlRule(std::string_view match) {
  std::string_view rest = match;
  while (!rest.empty() &&
         std::string_view(kPeeledTail).find(rest.back()) != std::string_view::npos) {
    rest.remove_suffix(1);
  }
  std::string_view peeled = match.substr(rest.size());
  if (auto kept = schemeHostPath(rest)) return *kept + std::string(peeled);
  return cutQueryAndFragment(rest) + std::string(peeled);
}

std::string joinAgentBody(const std::string& agent, std::string_view middle,
                          std::string_view detail = {}, std::string_view tail = {}) {
  return agent + std::string(middle) + std::string(detail) + std::string(tail);
}

}  // namespace

std::string cutQueryAndFragment(std::string_view text) {
  return std::string(text.substr(0, std::min(text.find_first_of("?#"), text.size())));
}

std::string redactBareURL(std::string_view text) {
  if (text.find("://") != std::string_view::npos ||
      text.find_first_of(" \t") != std::string_view::npos) {
    return std::string(text);
  }
  std::string cut = cutQueryAndFragment(text);
  std::string_view s = cut;
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, std::min(slash, s.size()));
  std::string_view path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return std::string(authority) + std::string(path);
}

bool looksLikePath(std::string_view token) {
  if (token.find_first_of("+=") != std::string_view::npos) return false;
  for (std::string_view lead : {"/", "~", "./", "../", "$HOME/"}) {
    if (token.starts_with(lead)) return true;
  }
  return false;
}

bool looksSecretRun(std::string_view run) {
  if (base::countRunes(run) < kSecretRunRunes) return false;
  if (run.find_first_of("+=") != std::string_view::npos) return true;
  size_t digits = 0;
  bool upper = false, lower = false;
  for (char c : run) {
    digits += c >= '0' && c <= '9';
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
  }
  int classes = (digits > 0) + upper + lower;
  if (classes == 3) return true;
  if (classes == 2) return digits * 5 >= run.size();
  return false;
}

std::string redactRunsInToken(std::string_view token) {
  if (token.empty() || looksLikePath(token) || token.find("://") != std::string_view::npos) {
    return std::string(token);
  }
  return replaceEach(token, patterns().longRun, [](std::string_view run) -> std::string {
    if (run.find('/') == std::string_view::npos) {
      return looksSecretRun(run) ? kRedactedPlaceholder : std::string(run);
    }
    std::string out;
    size_t start = 0;
    while (true) {
      size_t slash = run.find('/', start);
      std::string_view segment =
          run.substr(start, slash == std::string_view::npos ? run.npos : slash - start);
      out += looksSecretRun(segment) ? std::string(kRedactedPlaceholder) : std::string(segment);
      if (slash == std::string_view::npos) break;
      out += '/';
      start = slash + 1;
    }
    return out;
  });
}

std::string redactLongRuns(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(kWhiteSpace, i);
    if (end == i) {
      end = text.find_first_not_of(kWhiteSpace, i);
      if (end == std::string_view::npos) end = text.size();
      out.append(text.substr(i, end - i));
    } else {
      if (end == std::string_view::npos) end = text.size();
      out += redactRunsInToken(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::string redactDetailUncut(std::string_view kind, std::string_view detail) {
  if (detail.empty()) return {};
  const redactionPatterns& p = patterns();
  std::string text(detail);
  if (kind == kBrowserControl || kind == kBrowserJS) text = redactBareURL(text);
  text = replaceEach(text, p.url, urlRule);
  const std::string placeholder = kRedactedPlaceholder;
  RE2::GlobalReplace(&text, p.bearer, "\\1 " + placeholder);
  RE2::GlobalReplace(&text, p.authorizationHeader, "\\1" + placeholder);
  RE2::GlobalReplace(&text, p.assignment, "\\1\\2\\3" + placeholder);
  RE2::GlobalReplace(&text, p.passwordVariable, "\\1\\2" + placeholder);
  RE2::GlobalReplace(&text, p.option, "\\1\\2\\3" + placeholder);
  RE2::GlobalReplace(&text, p.accessKeyID, placeholder);
  if (RE2::PartialMatch(text, p.mysqlFamily)) {
    RE2::GlobalReplace(&text, p.attachedPassword, "\\1-p" + placeholder);
  }
  RE2::GlobalReplace(&text, p.sshpassOption, "\\1\\2" + placeholder);
  text = replaceEach(text, p.curlCommand, [&](std::string_view command) {
    std::string out(command);
    RE2::GlobalReplace(&out, p.curlShortUser, "\\1\\2" + placeholder);
    RE2::GlobalReplace(&out, p.curlLongUser, "\\1\\2" + placeholder);
    return out;
  });
  text = replaceEach(text, p.redisCommand, [&](std::string_view command) {
    std::string out(command);
    RE2::GlobalReplace(&out, p.redisPassword, "\\1\\2" + placeholder);
    return out;
  });
  text = redactLongRuns(text);
  RE2::GlobalReplace(&text, p.repeatedPlaceholder, placeholder);
  return text;
}

std::string redactDetail(std::string_view kind, std::string_view detail) {
  std::string uncut = redactDetailUncut(kind, detail);
  return std::string(base::cutRunes(uncut, kDetailRunes));
}

grantNotification grantNotificationText(const grantPrompt& prompt) {
  grantNotification n;
  const std::string& agent = prompt.agent;
  if (prompt.kind == kBrowserControl) {
    n.title = kTitleBrowser;
    n.body = prompt.detail.empty()
                 ? joinAgentBody(agent, " wants to control your browser.")
                 : joinAgentBody(agent, " wants to open ", prompt.detail, " in your browser.");
  } else if (prompt.kind == kRizodivControl) {
    n.title = kTitleDesktop;
    n.body = joinAgentBody(agent, " wants to see your screen and use your mouse and keyboard.");
  } else if (prompt.app) {
    n.title = kTitleInstall;
    n.body = "Install " + prompt.app->name + " " + prompt.app->version + " on this computer? ";
    if (!prompt.app->sandboxed) {
      n.body += "It runs without a sandbox on this computer and can reach all your files. ";
    }
    n.body += "It can " + prompt.app->permissionWords + ".";
  } else if (localAppPort(prompt.kind)) {
    n.title = kTitleLocalApp;
    n.body = joinAgentBody(agent, " wants to use ", prompt.detail,
                           " on this computer. Allowing opens it for every agent that may use "
                           "this computer.");
  } else {
    n.title = kTitleGeneric;
    n.body = joinAgentBody(agent, " is asking for: ", labelFor(prompt.kind));
  }
  if (!prompt.who.Purpose.empty()) n.body += " — " + prompt.who.Purpose;
  return n;
}

}  // namespace rizodiv::permissions
