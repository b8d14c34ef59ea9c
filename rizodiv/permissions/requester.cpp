#include "rizodiv/permissions/requester.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/i18n.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::permissions {

namespace {

// Longest kept, in code points.
constexpr size_t kIdRunes = 64;
constexpr size_t kNameRunes = 64;
constexpr size_t kPurposeRunes = 300;
constexpr size_t kConversationTitleRunes = 120;
constexpr size_t kViaRunes = 16;
constexpr size_t kAudienceRunes = 16;
// An external agent's label keeps the name whole below this length, so that
// name and suffix stay within 64 code points.
constexpr size_t kExternalNameRunes = 47;

constexpr char kExternalSuffix[] = " (external agent)";
constexpr char kExternalSuffixKey[] = "grantPrompt.external_suffix";
constexpr char kExternalSuffixRo[] = " (agent extern)";
constexpr char kLabelUserInApp[] = "You, in this app's window";
constexpr char kLabelUserLocal[] = "You, in this computer's Nimbrook";
constexpr char kLabelUserWebsite[] = "You, from the Nimbrook website";
constexpr char kLabelUserNamedBefore[] = "You (";
constexpr char kLabelUserNamedAfter[] = "), from the Nimbrook website";
constexpr char kViaApp[] = "app";

// A string value trimmed, then cut; anything else is empty. The kind is not cut.
std::string textField(const nlohmann::json& obj, const char* key, size_t limit) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  std::string_view trimmed = base::trimSpace(it->get_ref<const std::string&>());
  if (limit == 0) return std::string(trimmed);
  return std::string(base::cutRunes(trimmed, limit));
}

// Kept in order: strings that are not empty and hold no comma, untrimmed.
std::string blockedPrivileges(const nlohmann::json& obj) {
  auto it = obj.find("blocked_privileges");
  if (it == obj.end() || !it->is_array()) return {};
  std::string joined;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.find(',') != std::string::npos) continue;
    if (!joined.empty()) joined += ',';
    joined += s;
  }
  return joined;
}

}  // namespace

grantRequester requesterFromCmd(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return {};
  auto it = cmd.find("requester");
  if (it == cmd.end() || !it->is_object()) return {};
  const nlohmann::json& obj = *it;

  grantRequester r;
  r.AgentID = textField(obj, "agent_id", kIdRunes);
  r.CompanyID = textField(obj, "company_id", kIdRunes);
  r.BlockedPrivileges = blockedPrivileges(obj);
  r.Kind = textField(obj, "kind", 0);
  r.AgentSlug = textField(obj, "agent_slug", kIdRunes);
  r.Name = textField(obj, "name", kNameRunes);
  r.Purpose = textField(obj, "purpose", kPurposeRunes);
  r.ConversationID = textField(obj, "conversation_id", kIdRunes);
  r.ConversationTitle = textField(obj, "conversation_title", kConversationTitleRunes);
  r.Via = textField(obj, "via", kViaRunes);
  r.Audience = textField(obj, "audience", kAudienceRunes);

  if (r.Kind == kRequesterKindUser || r.Kind == kRequesterKindAgent) return r;
  // An unknown kind is inferred from what names an agent; ids, via, audience and
  // blocked privileges alone name nobody.
  if (r.AgentSlug.empty() && r.Name.empty() && r.Purpose.empty() && r.ConversationID.empty() &&
      r.ConversationTitle.empty()) {
    return {};
  }
  r.Kind = kRequesterKindAgent;
  return r;
}

std::string grantRequester::Label() const {
  if (Kind == kRequesterKindUser) {
    if (Via == kViaApp) return kLabelUserInApp;
    if (Via == kViaLocal) return kLabelUserLocal;
    if (!Name.empty()) return kLabelUserNamedBefore + Name + kLabelUserNamedAfter;
    return kLabelUserWebsite;
  }
  std::string base = Name.empty() ? AgentSlug : Name;
  if (!External()) return base;
  if (base::countRunes(base) > kExternalNameRunes) {
    base = std::string(base::cutRunes(base, kExternalNameRunes));
  }
  return base + kExternalSuffix;
}

bool grantRequester::External() const {
  return Kind != kRequesterKindUser && Audience == kAudienceExternal;
}

std::string grantRequester::LabelIn(std::string_view lang) const {
  if (!External()) return Label();
  // The string tables may lack the key; the two languages the program speaks keep
  // their own suffix then.
  std::string suffix;
  if (auto text = i18nLookup(lang, kExternalSuffixKey)) {
    suffix = *text;
  } else if (auto en = i18nLookup("en", kExternalSuffixKey); en && lang != "ro") {
    suffix = *en;
  } else {
    suffix = lang == "ro" ? kExternalSuffixRo : kExternalSuffix;
  }
  const size_t suffixRunes = base::countRunes(suffix);
  const size_t room = suffixRunes >= kLabelRunes ? 0 : kLabelRunes - suffixRunes;
  std::string_view base = Name.empty() ? AgentSlug : Name;
  return std::string(base::cutRunes(base, room)) + suffix;
}

bool grantRequester::blocksPrivilege(std::string_view privilege) const {
  if (Kind != kRequesterKindAgent || AgentSlug.empty() || AgentID.empty() || CompanyID.empty()) {
    return false;
  }
  std::string_view list = BlockedPrivileges;
  while (true) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == privilege) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool grantRequester::blocksPromptPrivilege(std::string_view kind,
                                           const std::vector<std::string>& also) const {
  if (blocksPrivilege(promptPrivilege(kind, also))) return true;
  if (promptRequiresPrivilege(kind, also, kPrivilegeAgentAccess)) {
    return blocksPrivilege(kPrivilegeAgentAccess);
  }
  return false;
}

std::string promptPrivilege(std::string_view kind, const std::vector<std::string>& also) {
  if (kind.starts_with(kKindPrefixAgent)) {
    bool desktop = std::find(also.begin(), also.end(), kPrivilegeRizodivControl) != also.end();
    return desktop ? kPrivilegeRizodivControl : kPrivilegeAgentAccess;
  }
  return std::string(kind);
}

bool promptRequiresPrivilege(std::string_view kind, const std::vector<std::string>& also,
                             std::string_view privilege) {
  std::string own = promptPrivilege(kind, also);
  if (own == privilege) return true;
  return kind.starts_with(kKindPrefixAgent) && own == kPrivilegeRizodivControl &&
         privilege == kPrivilegeAgentAccess;
}

}  // namespace rizodiv::permissions
