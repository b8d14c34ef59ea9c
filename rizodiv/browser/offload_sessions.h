// The offload lane: disposable tabs in which an agent opens and reads public web
// pages apart from its visible tabs, the person's cookies and the local network.
// Every agent conversation gets a window in a fresh browser context of the agent
// browser whose traffic leaves only through the filtering loopback proxy and
// whose every request is vetted by the offload filter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rizodiv/browser/offload_filter.h"
#include "rizodiv/browser/offload_proxy.h"

namespace rizodiv::browser {

class browserController;

struct offloadNav {
  std::string URL;
  std::string Title;
  bool Download = false;
};

struct offloadText {
  std::string URL;
  std::string Title;
  std::string Text;
};

// One conversation's offload tab.
class offloadTab {
 public:
  virtual ~offloadTab() = default;
  // Shows an empty page; failures are ignored.
  virtual void blank(const base::ContextPtr& ctx) = 0;
  // Ends the tab for good; safe from any task, runs once.
  virtual void close() = 0;
  virtual base::Result<offloadNav> navigate(const base::ContextPtr& ctx, const std::string& url,
                                            bool waitReady) = 0;
  virtual base::Result<offloadText> readPage(const base::ContextPtr& ctx, int64_t cap) = 0;
};

// Answered when every offload tab is taken.
inline const base::Error& kOffloadBusy =
    *new base::Error(base::Error::sentinel("offload_busy", "offload_busy"));

class offloadSessions : public std::enable_shared_from_this<offloadSessions> {
 public:
  using OpenFn = std::function<base::Result<std::shared_ptr<offloadTab>>(
      const std::shared_ptr<offloadFilter>&)>;

  // Replaceable (tests): the tab opener (unset: the agent browser's), how long an
  // unused tab stays (≤0: 10 minutes), how many tabs at once (≤0: 4), and tabs
  // without the proxy or without request interception.
  OpenFn open;
  base::Duration idle{};
  int max = 0;
  bool noProxy = false;
  bool noFetch = false;
  base::Clock* clock = &base::Clock::real();

  offloadProxyHolder proxy;

  base::Result<std::shared_ptr<offloadTab>> acquire(const std::string& key,
                                                    const std::shared_ptr<offloadFilter>& filter,
                                                    const OpenFn& openFn);
  void release(const std::string& key);
  void expire(const std::string& key, uint64_t gen);
  void drop(const std::string& key);
  // Closes every tab, each on a task of its own, waiting at most 6 s.
  void closeAll();
  // The controller's one filter, made on first use.
  std::shared_ptr<offloadFilter> filterFor(browserController& controller);
  bool has(const std::string& key);
  size_t size();

 private:
  struct entry {
    std::shared_ptr<offloadTab> tab;
    base::TimerHandle timer;
    int busy = 0;
    uint64_t gen = 0;
  };
  std::mutex mu_;  // guards tabs_, filter_ and every entry
  std::map<std::string, entry> tabs_;
  std::shared_ptr<offloadFilter> filter_;
};

// Answers "local_browser_navigate" and "local_browser_read_page" in the offload
// lane. The caller holds the controller's websiteMu.
nlohmann::json runOffload(browserController& controller, const std::string& action,
                          const nlohmann::json& cmd);

// Opens a tab in a fresh browser context of the agent browser behind the proxy.
base::Result<std::shared_ptr<offloadTab>> openChromeOffloadTab(
    browserController& controller, const std::shared_ptr<offloadFilter>& filter);

// The reply for a failed acquire.
nlohmann::json offloadOpenErr(const base::Error& err);

// Removes the page interfaces that would let a page reach the network around the
// proxy (WebRTC), before any script of the page runs.
extern const char kOffloadNoRTCScript[];

}  // namespace rizodiv::browser
