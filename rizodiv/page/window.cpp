// The window's own methods: edition, quit, hide, opening a web address, copying a
// text to the desktop's clipboard, and the native yes/no question every view asks
// before something destructive.
#include "rizodiv/account/adoption.h"
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindWindowMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;
  b.bind("Edition", [app](const Json&) -> base::Result<Json> { return app->Edition(); });
  b.bind("Quit", [app](const Json&) -> base::Result<Json> {
    app->Quit();
    return nullptr;
  });
  b.bind("HideWindow", [app](const Json&) -> base::Result<Json> {
    app->HideWindow();
    return nullptr;
  });
  b.bind("OpenURL", [app](const Json& args) -> base::Result<Json> {
    auto url = stringArg(args, 0, "OpenURL");
    if (!url) return base::fail(url.error());
    app->OpenURL(*url);
    return nullptr;
  });
  // The window refuses the page's own clipboard writes; a text the person asked to
  // copy goes through the program instead, and only for the window's own page.
  b.bindForTopDocument("ClipboardSetText", [app](const Json& args) -> base::Result<Json> {
    auto text = stringArg(args, 0, "ClipboardSetText");
    if (!text) return base::fail(text.error());
    auto window = app->windowContext();
    if (!window) return base::fail("ClipboardSetText: the window is not open");
    if (auto set = window->frontend->clipboardSetText(*text); !set) return base::fail(set.error());
    return nullptr;
  });
  b.bind("Confirm", [app](const Json& args) -> base::Result<Json> {
    auto message = stringArg(args, 0, "Confirm");
    if (!message) return base::fail(message.error());
    // A question that could not be asked rejects the page's call with the reason in
    // the person's language: the page says why nothing happened instead of silence.
    auto yes = account::askConfirm(*app, *message);
    if (!yes) return base::fail(yes.error());
    return *yes;
  });
}

}  // namespace rizodiv::page
