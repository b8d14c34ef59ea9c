#include "rizodiv/permissions/contact_share.h"

#include <fmt/format.h>

#include <shared_mutex>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/utf8.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/config.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::permissions {

namespace {

constexpr size_t kIDRunes = 36;
constexpr size_t kAgentRunes = 80;
constexpr size_t kAccountRunes = 254;
constexpr size_t kContactRunes = 200;
constexpr size_t kReasonRunes = 500;
constexpr size_t kFingerprintRunes = 32;
constexpr size_t kFingerprintBytes = 32;

constexpr char kRomanian[] = "ro";

struct questionWords {
  contactShareQuestionTexts texts;
  const char* agentLine;
  const char* contactLine;
  const char* accountLine;
  const char* reasonLine;
  const char* whatIsShared;
};

const questionWords kEnglish = {
    {"Share Google contact?", "Allow once", "Deny"},
    "Agent: {}",
    "Contact: {}",
    "Google account: {}",
    "Reason: {}",
    "This shares the contact's name, email addresses, phone numbers and organization.",
};
const questionWords kRomanianWords = {
    {"Partajezi contactul Google?", "Permite o dată", "Refuză"},
    "Agent: {}",
    "Contact: {}",
    "Cont Google: {}",
    "Motiv: {}",
    "Se partajează numele, adresele de email, numerele de telefon și organizația acestui contact.",
};

constexpr char kNoticeTitleEn[] = "Contact request";
constexpr char kNoticeTextEn[] =
    "The decision could not be saved. Review the request on the website.";
constexpr char kNoticeTitleRo[] = "Cerere de contact";
constexpr char kNoticeTextRo[] = "Decizia nu a putut fi salvată. Verifică cererea pe site.";

// The question box of the window offers Yes and No; these are its answers.
constexpr char kDialogYes[] = "Yes";
constexpr char kDialogNo[] = "No";
constexpr char kDialogQuestion[] = "question";
constexpr char kNoWindow[] = "cannot ask: the window is not open";

const questionWords& wordsFor(const std::string& language) {
  return language == kRomanian ? kRomanianWords : kEnglish;
}

// The words of `s` joined by single spaces.
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view word : base::splitFields(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string decisionMessage(const contactShareRequest& request, bool approve) {
  nlohmann::ordered_json decision = {
      {"type", msg::kContactShareDecision},
      {"id", request.id},
      {"approve", approve},
      {"fingerprint", request.fingerprint},
  };
  auto text = base::dumpJson(decision);
  return text ? std::move(*text) : std::string();
}

bool writerCurrent(App& app, const std::shared_ptr<wsWriter>& writer) {
  return writer && !writer->isClosed() && writer == currentWriter(app);
}

// Asks about one admitted request and sends the decision when it still belongs
// to the same sign-in and connection.
void askAndDecide(App& app, contactShareState& state, const contactShareRequest& request,
                  const std::shared_ptr<wsWriter>& writer, const std::string& server,
                  const std::string& token) {
  std::lock_guard onScreen(state.dialog);
  if (!writerCurrent(app, writer)) return;
  const std::string language = uiLang(app);
  const contactShareQuestionTexts texts = contactShareTexts(language);
  contactShareQuestion question;
  {
    std::lock_guard lock(state.mu);
    question = state.question;
  }
  if (!question) question = askContactShareInWindow;
  base::Result<bool> allowed = question(texts, app.windowContext(), request.message(language));
  if (!allowed) return;

  // A sign-out waits for the decision to be queued, or wins and nothing is sent.
  std::shared_lock signIn(app.grantSession);
  if (app.grantsSignedOut) return;
  if (account::serverAndToken(app) != std::pair{server, token}) return;
  if (!writerCurrent(app, writer)) return;
  writer->sendControl(decisionMessage(request, *allowed));
}

}  // namespace

std::string contactShareText(const nlohmann::json& value, size_t limit) {
  if (!value.is_string()) return {};
  std::string text = collapseSpace(value.get_ref<const std::string&>());
  if (text.empty() || base::countRunes(text) > limit) return {};
  return text;
}

std::optional<contactShareRequest> parseContactShareRequest(const nlohmann::json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto field = [&](const char* key, size_t limit) {
    auto it = msg.find(key);
    return it == msg.end() ? std::string() : contactShareText(*it, limit);
  };
  contactShareRequest request{
      .id = field("id", kIDRunes),
      .agent = field("agent", kAgentRunes),
      .account = field("account", kAccountRunes),
      .contact = field("contact", kContactRunes),
      .reason = field("reason", kReasonRunes),
      .fingerprint = field("fingerprint", kFingerprintRunes),
  };
  if (!isUUID(request.id) || request.agent.empty() || request.account.empty() ||
      request.contact.empty() || request.reason.empty() ||
      request.fingerprint.size() != kFingerprintBytes) {
    return std::nullopt;
  }
  for (char& c : request.id) c = base::asciiLower(c);
  return request;
}

std::string contactShareRequest::message(const std::string& language) const {
  const questionWords& words = wordsFor(language);
  return fmt::format(fmt::runtime(words.agentLine), agent) + "\n" +
         fmt::format(fmt::runtime(words.contactLine), contact) + "\n" +
         fmt::format(fmt::runtime(words.accountLine), account) + "\n" +
         fmt::format(fmt::runtime(words.reasonLine), reason) + "\n\n" + words.whatIsShared;
}

contactShareQuestionTexts contactShareTexts(const std::string& language) {
  return wordsFor(language).texts;
}

base::Result<bool> askContactShareInWindow(const contactShareQuestionTexts& texts,
                                           const webhost::RuntimeContextPtr& window,
                                           const std::string& message) {
  if (!window || !window->frontend) return base::fail(kNoWindow);
  // The box offers the allow and deny answers in the person's language; deny is
  // preselected so that a hasty Enter denies.
  auto answer = window->frontend->messageDialog({.type = kDialogQuestion,
                                                 .title = texts.title,
                                                 .message = message,
                                                 .defaultButton = kDialogNo,
                                                 .okLabel = texts.allow,
                                                 .cancelLabel = texts.deny});
  if (!answer) return std::unexpected(answer.error());
  return *answer == kDialogYes || *answer == texts.allow;
}

void onContactShareRequest(App& app, const std::shared_ptr<wsWriter>& writer,
                           const nlohmann::json& msg) {
  std::optional<contactShareRequest> request = parseContactShareRequest(msg);
  if (!request || !writerCurrent(app, writer) || !app.contactShares) return;
  auto [server, token] = account::serverAndToken(app);
  if (token.empty() || !app.hasWindowContext()) return;
  contactShareState& state = *app.contactShares;
  {
    std::lock_guard lock(state.mu);
    if (state.pending.contains(request->id) ||
        state.pending.size() >= contactShareState::kMaxPending) {
      return;
    }
    state.pending.insert(request->id);
  }
  base::spawnTask("contact share", [&app, &state, request = std::move(*request), writer,
                                    server = std::move(server), token = std::move(token)] {
    askAndDecide(app, state, request, writer, server, token);
    std::lock_guard lock(state.mu);
    state.pending.erase(request.id);
  });
}

void onContactShareResult(App& app, const nlohmann::json& msg) {
  if (base::jsonBool(msg, "ok")) return;
  std::function<void(const std::string&, const std::string&, const std::string&)> post;
  {
    std::lock_guard lock(app.mu);
    post = app.noticePost;
  }
  const bool romanian = uiLang(app) == kRomanian;
  const std::string title = romanian ? kNoticeTitleRo : kNoticeTitleEn;
  const std::string text = romanian ? kNoticeTextRo : kNoticeTextEn;
  if (post) {
    post(title, text, "");
  } else {
    notifyUserOpen(title, text, "");
  }
}

}  // namespace rizodiv::permissions
