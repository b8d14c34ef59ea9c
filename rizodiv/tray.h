// The tray icon and its menu.
#pragma once

namespace rizodiv {

class App;

void installTray(App& app);
void removeTray(App& app);

}  // namespace rizodiv
