// What the person's browser ends up at when a test's stand-in xdg-open was handed
// `argument`: the address a forwarding page sends it to, or the argument itself
// when it is no such page.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "platform/opener.h"

namespace testing_peers {

inline std::string forwardedAddress(const std::string& argument) {
  const std::string dir = platform::Opener::forwardingPageDir() + "/";
  if (argument.rfind(dir, 0) != 0) return argument;
  std::ifstream in(argument);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string start = "content=\"0; url=";
  const size_t from = page.find(start);
  if (from == std::string::npos) return argument;
  const size_t to = page.find('"', from + start.size());
  const std::string escaped = page.substr(from + start.size(), to - from - start.size());
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'},
                                    std::pair{"&gt;", '>'}, std::pair{"&quot;", '"'},
                                    std::pair{"&#39;", '\''}}) {
      const std::string e = entity;
      if (escaped.compare(i, e.size(), e) == 0) {
        out += c;
        i += e.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += escaped[i];
  }
  return out;
}

}  // namespace testing_peers
