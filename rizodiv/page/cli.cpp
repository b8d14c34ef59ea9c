// The methods of the terminal picker and of the chats' terminal views: the
// connections of this computer, finding native sessions, connecting,
// disconnecting and stopping them, and reading and typing into a view.
#include <algorithm>

#include "base/json.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

namespace {

using Json = nlohmann::json;

// An error text of the program's function: empty resolves, else it rejects.
base::Result<Json> settled(const std::string& error) {
  if (!error.empty()) return base::fail(error);
  return nullptr;
}

// Session id and generation: the first two arguments of most methods.
base::Result<std::pair<std::string, std::string>> sessionArgs(const Json& args,
                                                              std::string_view method) {
  auto id = stringArg(args, 0, method);
  if (!id) return base::fail(id.error());
  auto generation = stringArg(args, 1, method);
  if (!generation) return base::fail(generation.error());
  return std::pair{*id, *generation};
}

void bindTerminalResult(webhost::Bindings& b, const std::shared_ptr<App>& app,
                        std::string_view name,
                        cli::CLITerminalResult (*act)(App&, const std::string&,
                                                      const std::string&)) {
  b.bind(name, [app, act, name = std::string(name)](const Json& args) -> base::Result<Json> {
    auto s = sessionArgs(args, name);
    if (!s) return base::fail(s.error());
    return cli::toJson(act(*app, s->first, s->second));
  });
}

base::Result<int> sizeArg(const Json& args, size_t i, std::string_view method) {
  auto n = intArg(args, i, method);
  if (!n) return base::fail(n.error());
  // Out of range sizes are refused further in as invalid dimensions.
  return static_cast<int>(std::clamp<int64_t>(*n, -1, 100000));
}

}  // namespace

void bindCLIMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  b.bind("GetCLITerminals", [app](const Json&) -> base::Result<Json> {
    return cli::toJson(cli::GetCLITerminals(*app));
  });
  b.bind("DiscoverCLITerminals", [app](const Json& args) -> base::Result<Json> {
    return cli::toJson(cli::DiscoverCLITerminals(
        *app, cli::discoveryRequestFromJson(args.is_array() && !args.empty() ? args[0] : Json())));
  });
  b.bind("ConnectCLITerminal", [app](const Json& args) -> base::Result<Json> {
    return cli::toJson(cli::ConnectCLITerminal(
        *app, cli::connectRequestFromJson(args.is_array() && !args.empty() ? args[0] : Json())));
  });
  bindTerminalResult(b, app, "DisconnectCLITerminal", cli::DisconnectCLITerminal);
  bindTerminalResult(b, app, "StopCLITerminalTurn", cli::StopCLITerminalTurn);
  b.bind("OpenCLITerminalChat", [app](const Json& args) -> base::Result<Json> {
    auto s = sessionArgs(args, "OpenCLITerminalChat");
    if (!s) return base::fail(s.error());
    return settled(cli::OpenCLITerminalChat(*app, s->first, s->second));
  });
  b.bind("OpenCLIAgentSetup", [app](const Json& args) -> base::Result<Json> {
    auto provider = stringArg(args, 0, "OpenCLIAgentSetup");
    if (!provider) return base::fail(provider.error());
    return settled(cli::OpenCLIAgentSetup(*app, *provider));
  });
  b.bind("ShowCLITerminalApp", [app](const Json& args) -> base::Result<Json> {
    // Older pages name no chat; they get the answer that names none.
    auto text = [&](size_t i) {
      return args.is_array() && args.size() > i && args[i].is_string() ? args[i].get<std::string>()
                                                                        : std::string();
    };
    return settled(cli::ShowCLITerminalApp(*app, text(0), text(1)));
  });

  b.bind("OpenChatTerminalView", [app](const Json& args) -> base::Result<Json> {
    const Json r = args.is_array() && !args.empty() && args[0].is_object() ? args[0] : Json::object();
    cli::ChatTerminalViewRequest request;
    request.agentSlug = base::jsonString(r, "agentSlug");
    request.conversationId = base::jsonString(r, "conversationId");
    request.connectionId = base::jsonString(r, "connectionId");
    request.connectionGeneration = base::jsonString(r, "connectionGeneration");
    // A missing or odd size is refused further in as invalid dimensions.
    auto size = [&](const char* key) {
      auto n = r.contains(key) ? base::jsonWholeNumber(r[key]) : std::nullopt;
      return n ? static_cast<int>(std::clamp<int64_t>(*n, -1, 100000)) : 0;
    };
    request.cols = size("cols");
    request.rows = size("rows");
    return cli::toJson(cli::OpenChatTerminalView(*app, request));
  });
  b.bind("ReadChatTerminalView", [app](const Json& args) -> base::Result<Json> {
    auto s = sessionArgs(args, "ReadChatTerminalView");
    if (!s) return base::fail(s.error());
    auto view = stringArg(args, 2, "ReadChatTerminalView");
    if (!view) return base::fail(view.error());
    auto after = intArg(args, 3, "ReadChatTerminalView");
    if (!after || *after < 0)
      return base::fail("ReadChatTerminalView: argument 4 must be a whole number");
    auto cols = sizeArg(args, 4, "ReadChatTerminalView");
    if (!cols) return base::fail(cols.error());
    auto rows = sizeArg(args, 5, "ReadChatTerminalView");
    if (!rows) return base::fail(rows.error());
    return cli::toJson(cli::ReadChatTerminalView(*app, s->first, s->second, *view,
                                                 static_cast<uint64_t>(*after), *cols, *rows));
  });
  b.bind("WriteChatTerminalView", [app](const Json& args) -> base::Result<Json> {
    auto s = sessionArgs(args, "WriteChatTerminalView");
    if (!s) return base::fail(s.error());
    auto view = stringArg(args, 2, "WriteChatTerminalView");
    if (!view) return base::fail(view.error());
    auto input = stringArg(args, 3, "WriteChatTerminalView");
    if (!input) return base::fail(input.error());
    return settled(cli::WriteChatTerminalView(*app, s->first, s->second, *view, *input));
  });
  b.bind("CloseChatTerminalView", [app](const Json& args) -> base::Result<Json> {
    auto s = sessionArgs(args, "CloseChatTerminalView");
    if (!s) return base::fail(s.error());
    auto view = stringArg(args, 2, "CloseChatTerminalView");
    if (!view) return base::fail(view.error());
    return settled(cli::CloseChatTerminalView(*app, s->first, s->second, *view));
  });
}

}  // namespace rizodiv::page
