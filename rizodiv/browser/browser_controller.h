// The agent's own browser, as the shell sees it: closed when no grant keeps it
// open, and at shutdown.
#pragma once

#include <mutex>
#include <string>

namespace rizodiv {
class App;
}

namespace rizodiv::browser {

class browserController {
 public:
  // Back reference, set once `App` exists.
  App* app = nullptr;

  // Cancels an in-flight pointer gesture with `reason` as its cancellation text.
  void cancelGesture(const std::string& reason);
  // Cancels a gesture, forgets parked tabs and closes the agent's browser session.
  void Close();
  bool open() const;

 private:
  // Guards open_.
  mutable std::mutex mu_;
  bool open_ = false;
};

// Per-agent consent to open content in the person's default browser.
struct browserOpenConsent {};

// Cancels the browser controller's in-flight gesture, when there is a controller.
void CancelBrowserGestures(App& app, const std::string& reason);
// True while "browser_control" or "browser_js" is granted.
bool browserGrantActive(App& app);

}  // namespace rizodiv::browser
