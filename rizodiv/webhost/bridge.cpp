#include "rizodiv/webhost/bridge.h"

#include "base/log.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::webhost {

void Bindings::bind(std::string_view method, BoundMethod fn) {
  methods_[boundName(method)] = Entry{std::move(fn), false};
}

void Bindings::bindForTopDocument(std::string_view method, BoundMethod fn) {
  methods_[boundName(method)] = Entry{std::move(fn), true};
}

std::vector<std::string> Bindings::names() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : methods_) out.push_back(name);
  return out;
}

std::optional<std::string> Bindings::dispatch(std::string_view message, Caller caller) const {
  using Json = nlohmann::json;
  Json call = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("callbackID") || !call["callbackID"].is_string() ||
      !call.contains("name") || !call["name"].is_string()) {
    base::logf("bridge: dropped a message that is not a call (%d bytes)",
               static_cast<int>(message.size()));
    return std::nullopt;
  }
  Json answer = {{"callbackid", call["callbackID"]}, {"result", nullptr}, {"error", nullptr}};
  const std::string name = call["name"].get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::array();
  auto method = methods_.find(name);
  if (method == methods_.end()) {
    answer["error"] = "unknown method " + name;
  } else if (method->second.topDocumentOnly && caller != Caller::TopDocument) {
    base::logf("bridge: refused %s from a frame", name);
    answer["error"] = name + ": only the window's own page may call this";
  } else if (!args.is_array()) {
    answer["error"] = name + ": the arguments are not a list";
  } else {
    base::Result<Json> result = base::fail("no result");
    try {
      result = method->second.fn(args);
    } catch (const std::exception& e) {
      result = base::fail(name + ": " + e.what());
    }
    if (result) {
      answer["result"] = std::move(*result);
    } else {
      base::logf("bridge: %s: %s", name, result.error().message());
      answer["error"] = result.error().message();
    }
  }
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rizodiv::webhost
