// Named UI events to the page: the one way every part of the program emits them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace rizodiv {

class App;

using UIEmitFn = std::function<void(const std::string&, const nlohmann::json&)>;

// An emitter holding the event sink and the window as they are now: events go to
// the sink when one is set, else to the window, else nowhere (before start-up
// stored the window every event is dropped).
UIEmitFn uiEmitter(App& app);
// Emits one event now.
void emitUI(App& app, const std::string& name, const nlohmann::json& payload);

}  // namespace rizodiv
