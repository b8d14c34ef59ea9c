// Scrubbing a prompt's detail before it is shown, sent to the cloud, logged or
// saved: credentials in URLs, headers, assignments and options, access key ids
// and long random-looking runs become "<redacted>". Also the title and body of
// the notification that announces a prompt.
#pragma once

#include <string>
#include <string_view>

namespace rizodiv::permissions {

struct grantPrompt;

inline constexpr char kRedactedPlaceholder[] = "<redacted>";

// The redacted detail of a prompt for `kind`, cut to its first 200 code points.
std::string redactDetail(std::string_view kind, std::string_view detail);
// The same without the cut.
std::string redactDetailUncut(std::string_view kind, std::string_view detail);

// A browser address without a scheme: user information, query and fragment
// dropped. Text with "://", a space or a tab is returned unchanged.
std::string redactBareURL(std::string_view text);
// The text before the first "?" or "#".
std::string cutQueryAndFragment(std::string_view text);
// Every long secret-looking run outside path-like tokens replaced.
std::string redactLongRuns(std::string_view text);
std::string redactRunsInToken(std::string_view token);
bool looksLikePath(std::string_view token);
bool looksSecretRun(std::string_view run);

struct grantNotification {
  std::string title;
  std::string body;
};
// The title and body of the notification that announces `prompt`.
grantNotification grantNotificationText(const grantPrompt& prompt);

}  // namespace rizodiv::permissions
