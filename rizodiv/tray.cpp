#include "rizodiv/tray.h"

namespace rizodiv {

// No tray is shown by this build; the window's own controls and Quit remain.
void installTray(App& app) { (void)app; }
void removeTray(App& app) { (void)app; }
void refreshTrayLabels(App& app) { (void)app; }

}  // namespace rizodiv
