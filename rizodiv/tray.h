// The tray icon and its menu: the icon brings the hidden window back and ends the
// program. Its tooltip is the product's title; a left click opens the window; its
// menu holds Open and Quit, in the person's language.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {
class StatusTray;
}

namespace rizodiv {

class App;

struct trayLabels {
  std::string Title;
  std::string Open;
  std::string Quit;
};
// The labels in `lang` ("en" when empty).
trayLabels trayLabelsFor(std::string_view lang);

// One tray icon. The process has one (`installTray`); tests make their own on a
// bus of their own.
class winTray {
 public:
  // `busAddress` empty: the session bus.
  explicit winTray(std::string busAddress = {});
  ~winTray();

  // Sets the labels and actions and, the first time only, puts up the icon. With
  // no bus the program runs without a tray, logged once.
  void install(trayLabels labels, std::function<void()> onOpen, std::function<void()> onQuit);
  // New labels: the tooltip changes at once, the menu the next time it opens.
  void refresh(trayLabels labels);
  // Takes the icon down; no new one is put up afterwards.
  void remove();
  // Runs Quit for item 2 and Open for any other, on a task of its own.
  void action(int item);
  // Whether a panel took the icon.
  bool registered();

 private:
  const std::string busAddress_;
  std::once_flag started_;
  std::mutex mu_;  // guards the fields below
  trayLabels labels_;
  std::function<void()> onOpen_;
  std::function<void()> onQuit_;
  std::unique_ptr<platform::StatusTray> item_;
};

void installTray(App& app);
void removeTray(App& app);
// Relabels the tray menu in the current language.
void refreshTrayLabels(App& app);

}  // namespace rizodiv
