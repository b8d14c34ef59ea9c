#include "rizodiv/tray.h"

#include <utility>

#include "base/embedded.h"
#include "base/log.h"
#include "base/task_runner.h"
#include "platform/status_tray.h"
#include "rizodiv/app.h"
#include "rizodiv/build_info.h"
#include "rizodiv/config.h"
#include "rizodiv/entry.h"
#include "rizodiv/i18n.h"
#include "rizodiv/screen/image_codec.h"

namespace rizodiv {
namespace {

// The page's logo, shown as the icon.
constexpr std::string_view kLogoPath = "frontend/dist/assets/nimbrook-logo.png";
// Panels scale the icon to their own size; this keeps what goes over the bus small.
constexpr int kIconSide = 64;

// The logo as ARGB pixels; empty when it cannot be decoded, and the panel then
// shows the desktop's generic program icon.
platform::TrayPixmap logoPixmap() {
  auto png = base::embeddedFile(kLogoPath);
  if (!png) return {};
  auto decoded = screen::decodeImage(std::string(*png));
  if (!decoded) {
    base::logf("tray: logo: %v", decoded.error());
    return {};
  }
  screen::rgbaImage img = screen::scaleImage(*decoded, kIconSide, kIconSide);
  platform::TrayPixmap pixmap{img.w, img.h, {}};
  pixmap.argb.reserve(img.pix.size());
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    pixmap.argb += static_cast<char>(img.pix[i + 3]);
    pixmap.argb += static_cast<char>(img.pix[i]);
    pixmap.argb += static_cast<char>(img.pix[i + 1]);
    pixmap.argb += static_cast<char>(img.pix[i + 2]);
  }
  return pixmap;
}

platform::TrayTexts texts(const trayLabels& labels) {
  return {labels.Title, labels.Open, labels.Quit};
}

winTray& processTray() {
  static winTray tray;
  return tray;
}

}  // namespace

trayLabels trayLabelsFor(std::string_view lang) {
  if (lang.empty()) lang = "en";
  return {uiString(lang, "app.title"), uiString(lang, "rizodiv.tray.open"),
          uiString(lang, "rizodiv.tray.quit")};
}

winTray::winTray(std::string busAddress) : busAddress_(std::move(busAddress)) {}

winTray::~winTray() { remove(); }

void winTray::install(trayLabels labels, std::function<void()> onOpen,
                      std::function<void()> onQuit) {
  {
    std::lock_guard lock(mu_);
    labels_ = std::move(labels);
    onOpen_ = std::move(onOpen);
    onQuit_ = std::move(onQuit);
  }
  std::call_once(started_, [this] {
    platform::StatusTrayOptions options;
    options.busAddress = busAddress_;
    options.id = std::string(kInstanceIdentifier);
    options.icon = logoPixmap();
    {
      std::lock_guard lock(mu_);
      options.texts = texts(labels_);
    }
    options.onItem = [this](int item) { action(item); };
    auto item = platform::StatusTray::start(std::move(options));
    if (!item) {
      base::logf("tray: %v; running without a tray icon", item.error());
      return;
    }
    std::lock_guard lock(mu_);
    item_ = std::move(*item);
  });
}

void winTray::refresh(trayLabels labels) {
  std::lock_guard lock(mu_);
  labels_ = std::move(labels);
  if (item_) item_->setTexts(texts(labels_));
}

void winTray::remove() {
  std::unique_ptr<platform::StatusTray> item;
  {
    std::lock_guard lock(mu_);
    item = std::move(item_);
  }
  // Outside the lock: the tray thread may be running `action`, which takes it.
  item.reset();
}

void winTray::action(int item) {
  std::function<void()> run;
  {
    std::lock_guard lock(mu_);
    run = item == platform::kTrayItemQuit ? onQuit_ : onOpen_;
  }
  if (run) base::spawnTask("tray-action", std::move(run));
}

bool winTray::registered() {
  std::lock_guard lock(mu_);
  return item_ && item_->registered();
}

void installTray(App& app) {
  if (quietBuild()) return;
  processTray().install(
      trayLabelsFor(uiLang(app)), [&app] { app.bringToFront(); }, [&app] { app.Quit(); });
}

void removeTray(App& app) {
  (void)app;
  processTray().remove();
}

void refreshTrayLabels(App& app) { processTray().refresh(trayLabelsFor(uiLang(app))); }

}  // namespace rizodiv
