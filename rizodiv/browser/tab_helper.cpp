// The tab helper extension: written beside the agent profile at every session
// start, loaded over DevTools, and called in its service worker to open, file
// and show tabs. Every failure leaves the browser working, only without groups.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/embedded.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/process.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/chrome_session.h"
#include "rizodiv/webhost/chromium_launch.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

constexpr char kHelperFolder[] = "browser_helper/";

// A worker that was just started may still be held for a debugger, or still be
// running its script: it is let go, and ready once it publishes its functions.
base::Status workerReady(const TabPtr& worker) {
  auto bounded = base::withTimeout(worker->ctx, 5s, base::Clock::real());
  (void)cdpCall(*worker, *bounded.context, "Runtime.runIfWaitingForDebugger");
  for (;;) {
    auto published = evaluateInPage(*worker, *bounded.context, "typeof self.nimbrook");
    if (published && *published == "object") return {};
    if (bounded.context->done()) {
      return base::fail(published ? std::string("the worker published no functions")
                                  : published.error().message());
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

base::Status writeBrowserHelper(const std::string& folder) {
  if (auto made = base::ensurePrivateDir(folder); !made) return made;
  for (const auto& file : base::embeddedFiles(kHelperFolder)) {
    const std::string_view name = file.path.substr(std::string_view(kHelperFolder).size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;  // folders
    if (auto written = base::writePrivateFile(folder + "/" + std::string(name), file.data);
        !written) {
      return written;
    }
  }
  return {};
}

void browserController::installTabHelper(const std::string& profileDir) {
  const std::string folder = tabHelperFolder(profileDir);
  if (auto written = writeBrowserHelper(folder); !written) {
    base::logf("browser: tab helper not written: %v", written.error().message());
    return;
  }
  // A root program's browser runs as a user of its own, who must read the helper.
  if (const int user = ::geteuid() == 0 ? webhost::browserUserOutside() : -1; user >= 0) {
    if (auto given = webhost::giveToBrowserUser(folder, user); !given) {
      base::logf("browser: tab helper not given to the browser: %v", given.error().message());
      return;
    }
  }
  const TabPtr root = session->rootCtx;
  if (!root || !root->client || root->client->closed()) return;
  // Loading and finding the worker share one bound.
  auto bounded = base::withTimeout(root->ctx, 5s, base::Clock::real());
  // In a browser a former run left open the helper is loaded already: loading it
  // again starts a new worker while the former one is still listed, on its way out.
  std::set<std::string> former;
  if (auto targets = cdpCall(*root, *bounded.context, "Target.getTargets", {}, true)) {
    for (const auto& info : targets->value("targetInfos", Json::array())) {
      if (info.value("type", "") == "service_worker") former.insert(info.value("targetId", ""));
    }
  }
  auto loaded = cdpCall(*root, *bounded.context, "Extensions.loadUnpacked",
                        {{"path", folder}, {"enableInIncognito", false}}, true);
  if (!loaded || loaded->value("id", "").empty()) {
    base::logf("browser: tab helper not installed (tabs stay ungrouped): %v",
               loaded ? std::string("no extension id") : loaded.error().message());
    return;
  }
  const std::string prefix = "chrome-extension://" + loaded->value("id", "") + "/";
  std::string worker, formerWorker;
  const auto formerUntil = std::chrono::steady_clock::now() + 1s;
  while (!bounded.context->done()) {
    if (auto targets = cdpCall(*root, *bounded.context, "Target.getTargets", {}, true)) {
      for (const auto& info : targets->value("targetInfos", Json::array())) {
        if (info.value("type", "") == "service_worker" &&
            info.value("url", "").starts_with(prefix)) {
          const std::string id = info.value("targetId", "");
          (former.contains(id) ? formerWorker : worker) = id;
        }
      }
    }
    if (!worker.empty()) break;
    // A worker that was not restarted after all is the one to use.
    if (!formerWorker.empty() && std::chrono::steady_clock::now() >= formerUntil) {
      worker = formerWorker;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (worker.empty()) {
    base::logf("browser: tab helper worker did not start");
    return;
  }
  auto attached = attachWorkerContext(root, worker, 5s);
  if (!attached) {
    base::logf("browser: tab helper attach failed: %v", attached.error().message());
    return;
  }
  if (auto ready = workerReady(*attached); !ready) {
    (*attached)->cancel();
    base::logf("browser: tab helper attach failed: %v", ready.error().message());
    return;
  }
  session->helper = *attached;
}

bool browserController::helperCall(const std::string& op, Json* result,
                                   const std::vector<Json>& args) {
  if (!session || !session->helper || session->helper->ctx->done()) return false;
  std::string encoded;
  try {
    for (const auto& arg : args) encoded += (encoded.empty() ? "" : ",") + arg.dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // not encodable (text that is no UTF-8)
  }
  const TabPtr helper = session->helper;
  auto bounded = base::withTimeout(helper->ctx, 5s, base::Clock::real());
  auto value = evaluateInPage(*helper, *bounded.context,
                              fmt::format("self.nimbrook.{}({})", op, encoded), false, true);
  if (!value) {
    base::logf("browser: tab helper %s failed: %v", op, value.error().message());
    return false;
  }
  if (result) *result = std::move(*value);
  return true;
}

bool browserController::fileTab(const TabPtr& tab, const tabHint& hint) {
  Json filed;
  if (!helperCall("file", &filed, {targetIDOf(tab), helperGroup(*session, hint)})) return false;
  const Json groupId = filed.is_object() ? filed.value("groupId", Json()) : Json();
  if (!groupId.is_number() || groupId.get<double>() < 0) return false;
  session->groupIDs[hint.groupKey] = static_cast<int64_t>(groupId.get<double>());
  return true;
}

}  // namespace rizodiv::browser
