// The tray icon and its menu.
#pragma once

namespace rizodiv {

class App;

void installTray(App& app);
void removeTray(App& app);
// Relabels the tray menu in the current language.
void refreshTrayLabels(App& app);

}  // namespace rizodiv
