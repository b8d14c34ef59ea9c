#include "rizodiv/app_data.h"

#include "platform/paths.h"

namespace rizodiv {

std::string appDataDir() {
  auto home = platform::homeDir();
  if (!home || home->empty() || home->front() != '/') return {};
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h == "/" ? "/.nimbrook" : h + "/.nimbrook";
}

}  // namespace rizodiv
