// Who a command says is asking: an agent of the service or the person. The value
// labels the asker in prompts, refusals and the activity log, and decides whether
// the stricter rules for external agents apply.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::permissions {

// The longest label of a requester, in code points.
inline constexpr size_t kLabelRunes = 64;

inline constexpr char kRequesterKindUser[] = "user";
inline constexpr char kRequesterKindAgent[] = "agent";
inline constexpr char kAudienceExternal[] = "external";

// All fields empty (the zero requester) means that nobody was named. Where a
// requester is saved to a file its keys are these field names exactly.
struct grantRequester {
  std::string AgentID;
  std::string CompanyID;
  // The privileges the owner blocked for this agent, joined with ",".
  std::string BlockedPrivileges;
  // "agent", "user", or empty for the zero requester.
  std::string Kind;
  std::string AgentSlug;
  std::string Name;
  std::string Purpose;
  std::string ConversationID;
  std::string ConversationTitle;
  // Where a person acted: "app" (this window), "local" (this computer), else the website.
  std::string Via;
  // "external" marks an external agent.
  std::string Audience;

  bool operator==(const grantRequester&) const = default;

  bool empty() const { return *this == grantRequester{}; }
  // The label for refusals and the activity log; may be empty, callers supply
  // their own fallback.
  std::string Label() const;
  // The label of a new permission prompt in `lang`: `Label`, except that an
  // external agent's suffix is in that language.
  std::string LabelIn(std::string_view lang) const;
  // An agent (not a person) whose audience is exactly "external".
  bool External() const;
  // Whether the owner blocked `privilege` for this agent. Only an agent with slug,
  // id and company can carry a blocked list.
  bool blocksPrivilege(std::string_view privilege) const;
  // Whether the owner's blocked list forbids a prompt for `kind` with `also`.
  bool blocksPromptPrivilege(std::string_view kind, const std::vector<std::string>& also) const;
};

inline constexpr char kPrivilegeAgentAccess[] = "agent_access";
inline constexpr char kPrivilegeRizodivControl[] = "rizodiv_control";

// The privilege a prompt for `kind` (with its extra kinds) asks for.
std::string promptPrivilege(std::string_view kind, const std::vector<std::string>& also);
// Whether such a prompt needs `privilege`: its own, and for an agent-access
// prompt that brings desktop control along, "agent_access" too.
bool promptRequiresPrivilege(std::string_view kind, const std::vector<std::string>& also,
                             std::string_view privilege);

// The requester of a command's "requester" object, every text trimmed and cut to
// its limit; the zero requester when there is none. Never fails.
grantRequester requesterFromCmd(const nlohmann::json& cmd);

}  // namespace rizodiv::permissions
