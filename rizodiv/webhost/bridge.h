// The bound-method table and the dispatcher: decodes one call message from the page,
// runs the bound method and encodes the answer the page runtime settles its promise
// with.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rizodiv::webhost {

// Receives the call's arguments (a JSON array) and answers its result.
using BoundMethod = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;

// The document a call came from, as the browser reports it: the window's top
// document, or a frame inside it (which the origin gate may also have let through).
enum class Caller { TopDocument, Frame };

class Bindings {
 public:
  // `method` is the bare name ("Edition"); the page calls it as window.go.main.App.Edition.
  void bind(std::string_view method, BoundMethod fn);
  // A method that reaches past the window (the desktop's clipboard): only the top
  // document may call it; a frame's call is answered with an error.
  void bindForTopDocument(std::string_view method, BoundMethod fn);
  // Every full name, for the page runtime.
  std::vector<std::string> names() const;

  // One message from the page: a call {"name", "args", "callbackID"} answers the result
  // text {"result", "error", "callbackid"} for the page runtime; anything else answers
  // nothing. Runs the method on the calling thread.
  std::optional<std::string> dispatch(std::string_view message,
                                      Caller caller = Caller::TopDocument) const;

 private:
  struct Entry {
    BoundMethod fn;
    bool topDocumentOnly = false;
  };
  std::map<std::string, Entry, std::less<>> methods_;
};

}  // namespace rizodiv::webhost
