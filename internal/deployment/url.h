// The strict URL reading that the deployment rules are written against: a text is
// split into scheme, user information, host, port, path, query and fragment the
// way the service's own tooling splits it, so an address that the service would
// read differently is never accepted as a canonical one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace deployment {

struct ParsedURL {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // the rest of "scheme:rest" when rest does not begin with "/"
  bool hasUser = false;
  std::string hostname;  // decoded, without the brackets of an IPv6 literal
  std::string port;      // digits only; empty when none was given
  std::string path;      // decoded
  std::string rawPath;   // the path as written, kept only when it differs from `path` re-escaped
  std::string rawQuery;
  bool forceQuery = false;  // a bare "?" with nothing after it
  bool hasFragment = false;

  // The path in its escaped form: `rawPath` when that is a valid spelling of
  // `path`, otherwise `path` with every character escaped that a path may not
  // hold literally.
  std::string escapedPath() const;
};

base::Result<ParsedURL> parseURL(std::string_view text);

// The shortest slash-separated path equal to `path` after resolving "." and ".."
// segments and doubled slashes; "." for an empty result of a relative path.
std::string cleanPath(std::string_view path);

}  // namespace deployment
