// Contact-share consent: an agent of the service asks for one contact of the
// owner's Google account, the person at this computer allows it once or denies it
// in a native question, and the decision goes back on the cloud lane. Questions
// come one at a time; nothing is stored, and a request the program cannot ask
// about gets no decision at all.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv {
class App;
class wsWriter;
}  // namespace rizodiv

namespace rizodiv::permissions {

// One validated "device.contact_share_request"; every field is collapsed text.
struct contactShareRequest {
  // A UUID, in lower case.
  std::string id;
  std::string agent;
  std::string account;
  std::string contact;
  std::string reason;
  // Returned unchanged in the decision.
  std::string fingerprint;

  // The question's message in `language` ("ro" Romanian, anything else English).
  std::string message(const std::string& language) const;
};

// The request, or none when any field is missing, empty or too long, or the id is
// not a hyphenated UUID.
std::optional<contactShareRequest> parseContactShareRequest(const nlohmann::json& msg);
// The value with its runs of white space collapsed to one space and trimmed; ""
// when it is not a string, ends up empty, or has more than `limit` code points.
std::string contactShareText(const nlohmann::json& value, size_t limit);

// The question's words in the person's language.
struct contactShareQuestionTexts {
  std::string title;
  std::string allow;
  std::string deny;
};
contactShareQuestionTexts contactShareTexts(const std::string& language);

// Asks the person: true to allow, false to deny, an error when the question could
// not be shown (taken as no answer at all).
using contactShareQuestion = std::function<base::Result<bool>(
    const contactShareQuestionTexts& texts, const webhost::RuntimeContextPtr& window,
    const std::string& message)>;
// The window's native question dialog; deny is preselected and is the answer of a
// dialog that is closed.
base::Result<bool> askContactShareInWindow(const contactShareQuestionTexts& texts,
                                           const webhost::RuntimeContextPtr& window,
                                           const std::string& message);

// The requests admitted and not yet finished.
struct contactShareState {
  static constexpr size_t kMaxPending = 64;

  // Guards pending and question. Taken alone, and never while a question is shown.
  std::mutex mu;
  std::set<std::string> pending;
  // Replaces the window's dialog when set (tests drive the consent without one).
  contactShareQuestion question;
  // Held while one question is on screen, so the person sees them one at a time.
  // Taken before the sign-in lock.
  std::mutex dialog;
};

// A "device.contact_share_request" that arrived on `writer`: admits it and asks
// the person on a task of its own. Never replies on its own.
void onContactShareRequest(App& app, const std::shared_ptr<wsWriter>& writer,
                           const nlohmann::json& msg);
// A "device.contact_share_result": tells the person when saving the decision failed.
void onContactShareResult(App& app, const nlohmann::json& msg);

}  // namespace rizodiv::permissions
