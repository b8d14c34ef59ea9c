#include "rizodiv/permissions/requester.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rizodiv::permissions {
namespace {

using nlohmann::json;

std::string runes(size_t n, const std::string& rune = "é") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += rune;
  return s;
}

TEST(RequesterFromCmdTest, NamesNobodyWithoutARequesterObject) {
  for (const json& cmd :
       {json::object(), json{{"requester", "agent"}}, json{{"requester", json::array({1})}},
        json{{"requester", nullptr}}, json("not a map")}) {
    grantRequester r = requesterFromCmd(cmd);
    EXPECT_TRUE(r.empty()) << cmd;
    EXPECT_EQ(r.Label(), "");
    EXPECT_FALSE(r.External());
  }
}

TEST(RequesterFromCmdTest, KindIsKeptOnlyWhenExactOtherwiseInferredFromAgentFields) {
  struct Case {
    json requester;
    std::string kind;  // "" = the zero requester
  } cases[] = {
      {{{"kind", "user"}}, "user"},
      {{{"kind", "agent"}}, "agent"},
      {{{"kind", "User"}, {"name", "Ann"}}, "agent"},
      {{{"kind", "robot"}, {"conversation_title", "t"}}, "agent"},
      {{{"agent_slug", "helper"}}, "agent"},
      {{{"kind", "robot"}}, ""},
      {{{"agent_id", "a1"},
        {"company_id", "c1"},
        {"audience", "external"},
        {"via", "app"},
        {"blocked_privileges", json::array({"sudo"})}},
       ""},
      {{{"kind", " user"}}, "user"},  // trimmed before the test
  };
  for (const auto& c : cases) {
    grantRequester r = requesterFromCmd(json{{"requester", c.requester}});
    EXPECT_EQ(r.Kind, c.kind) << c.requester;
    if (c.kind.empty()) {
      EXPECT_TRUE(r.empty()) << c.requester;
    }
  }
}

TEST(RequesterFromCmdTest, TrimsThenCutsEachFieldToItsLimit) {
  json req = {{"kind", "agent"},       {"name", "  " + runes(70) + "  "},
              {"purpose", runes(400)}, {"agent_slug", runes(65, "a")},
              {"agent_id", 42},        {"conversation_title", runes(121)},
              {"via", runes(17, "v")}, {"audience", "\t external \n"}};
  grantRequester r = requesterFromCmd(json{{"requester", req}});
  EXPECT_EQ(r.Name, runes(64));
  EXPECT_EQ(r.Purpose, runes(300));
  EXPECT_EQ(r.AgentSlug, runes(64, "a"));
  EXPECT_EQ(r.AgentID, "");
  EXPECT_EQ(r.ConversationTitle, runes(120));
  EXPECT_EQ(r.Via, runes(16, "v"));
  EXPECT_EQ(r.Audience, "external");
}

TEST(RequesterFromCmdTest, BlockedPrivilegesKeepsOnlyCleanStringsOfAnArray) {
  json req = {{"kind", "agent"},
              {"blocked_privileges", json::array({"shell_access", "a,b", "", 7, " sudo"})}};
  EXPECT_EQ(requesterFromCmd(json{{"requester", req}}).BlockedPrivileges, "shell_access, sudo");

  req["blocked_privileges"] = "shell_access";
  EXPECT_EQ(requesterFromCmd(json{{"requester", req}}).BlockedPrivileges, "");
}

TEST(GrantRequesterLabelTest, LabelsPeopleAndAgents) {
  struct Case {
    json requester;
    std::string label;
  } cases[] = {
      {{{"kind", "user"}}, "You, from the Nimbrook website"},
      {{{"kind", "user"}, {"via", "app"}}, "You, in this app's window"},
      {{{"kind", "user"}, {"via", "local"}, {"name", "Ann"}}, "You, in this computer's Nimbrook"},
      {{{"kind", "user"}, {"name", "Ann"}}, "You (Ann), from the Nimbrook website"},
      {{{"kind", "user"}, {"name", "Ann"}, {"via", "web"}}, "You (Ann), from the Nimbrook website"},
      {{{"kind", "user"}, {"audience", "external"}}, "You, from the Nimbrook website"},
      {{{"agent_slug", "helper"}, {"name", "Helper Bot"}}, "Helper Bot"},
      {{{"agent_slug", "helper"}}, "helper"},
      {{{"kind", "agent"}}, ""},
      {{{"name", "Outside"}, {"audience", "external"}}, "Outside (external agent)"},
      {{{"name", "Outside"}, {"audience", "External"}}, "Outside"},
      {{{"name", runes(47)}, {"audience", "external"}}, runes(47) + " (external agent)"},
      {{{"name", runes(50)}, {"audience", "external"}}, runes(47) + " (external agent)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requesterFromCmd(json{{"requester", c.requester}}).Label(), c.label) << c.requester;
  }
}

TEST(GrantRequesterLabelTest, PromptLabelSpeaksTheUiLanguageForExternalAgents) {
  struct Case {
    json requester;
    std::string lang;
    std::string label;
  } cases[] = {
      {{{"name", "Outside"}, {"audience", "external"}}, "en", "Outside (external agent)"},
      {{{"name", "Outside"}, {"audience", "external"}}, "ro", "Outside (agent extern)"},
      {{{"agent_slug", "out"}, {"audience", "external"}}, "ro", "out (agent extern)"},
      // 64 code points in all: the base gives way to the longer or shorter suffix.
      {{{"name", runes(60)}, {"audience", "external"}}, "en", runes(47) + " (external agent)"},
      {{{"name", runes(60)}, {"audience", "external"}}, "ro", runes(49) + " (agent extern)"},
      {{{"name", "Helper"}}, "ro", "Helper"},
      {{{"kind", "user"}, {"via", "app"}}, "ro", "You, in this app's window"},
  };
  for (const auto& c : cases) {
    grantRequester r = requesterFromCmd(json{{"requester", c.requester}});
    EXPECT_EQ(r.LabelIn(c.lang), c.label) << c.requester << " " << c.lang;
  }
}

TEST(GrantRequesterPolicyTest, PromptPrivilegeOfAgentKindsFollowsDesktopControl) {
  const std::vector<std::string> none;
  const std::vector<std::string> desktop = {"rizodiv_control"};
  EXPECT_EQ(promptPrivilege("agent:helper", none), "agent_access");
  EXPECT_EQ(promptPrivilege("agent:helper", desktop), "rizodiv_control");
  EXPECT_EQ(promptPrivilege("sudo", desktop), "sudo");

  EXPECT_TRUE(promptRequiresPrivilege("agent:helper", desktop, "rizodiv_control"));
  EXPECT_TRUE(promptRequiresPrivilege("agent:helper", desktop, "agent_access"));
  EXPECT_FALSE(promptRequiresPrivilege("agent:helper", none, "rizodiv_control"));
  EXPECT_FALSE(promptRequiresPrivilege("rizodiv_control", none, "agent_access"));
}

json with(json base, const std::string& key, const json& value) {
  base[key] = value;
  return base;
}

TEST(GrantRequesterPolicyTest, BlockedListForbidsOnlyFullyIdentifiedAgents) {
  const json agent = {{"kind", "agent"},
                      {"agent_slug", "helper"},
                      {"agent_id", "a1"},
                      {"company_id", "c1"},
                      {"blocked_privileges", json::array({"agent_access", "sudo"})}};
  struct Case {
    json requester;
    std::string kind;
    std::vector<std::string> also;
    bool blocked;
  } cases[] = {
      {agent, "sudo", {}, true},
      {agent, "shell_access", {}, false},
      {agent, "agent:helper", {}, true},
      // Desktop control along with agent access is blocked by either privilege.
      {agent, "agent:helper", {"rizodiv_control"}, true},
      {with(agent, "blocked_privileges", json::array({"rizodiv_control"})),
       "agent:helper",
       {"rizodiv_control"},
       true},
      {with(agent, "blocked_privileges", json::array({"rizodiv_control"})),
       "agent:helper",
       {},
       false},
      {with(agent, "company_id", ""), "sudo", {}, false},
      {with(agent, "agent_id", ""), "sudo", {}, false},
      {with(agent, "kind", "user"), "sudo", {}, false},
      {with(agent, "blocked_privileges", json::array({"sudo_x"})), "sudo", {}, false},
  };
  for (const auto& c : cases) {
    grantRequester r = requesterFromCmd(json{{"requester", c.requester}});
    EXPECT_EQ(r.blocksPromptPrivilege(c.kind, c.also), c.blocked)
        << c.requester << " " << c.kind << " also " << c.also.size();
  }
}

}  // namespace
}  // namespace rizodiv::permissions
