#include "rizodiv/apps/app_offer.h"

#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/i18n.h"

namespace rizodiv::apps {
namespace {

const nlohmann::json* field(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() || it->is_null() ? nullptr : &*it;
}

base::Result<std::string> offerString(const nlohmann::json& m, const char* key, size_t bound,
                                      bool required) {
  const nlohmann::json* v = field(m, key);
  if (v == nullptr) {
    if (required) return base::fail(std::string(key) + " is missing");
    return std::string();
  }
  if (!v->is_string()) return base::fail(std::string(key) + " is not text");
  std::string text(base::trimSpace(v->get<std::string>()));
  if (text.size() > bound) return base::fail(std::string(key) + " is too long");
  if (required && text.empty()) return base::fail(std::string(key) + " is missing");
  return text;
}

bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> offerNumber(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return out;
    return std::nullopt;
  }
  return base::jsonWholeNumber(value);
}

base::Result<appOffer> parseAppOffer(const nlohmann::json& m) {
  appOffer o;
  struct textField {
    const char* key;
    size_t bound;
    bool required;
    std::string* out;
  };
  const textField head[] = {{"app_id", 64, true, &o.AppID},
                            {"slug", 64, true, &o.Slug},
                            {"name", 400, true, &o.Name},
                            {"version", 64, false, &o.Version},
                            {"version_id", 64, true, &o.VersionID},
                            {"manifest_url", 2048, false, &o.ManifestURL}};
  for (const auto& f : head) {
    auto text = offerString(m, f.key, f.bound, f.required);
    if (!text) return std::unexpected(text.error());
    *f.out = std::move(*text);
    if (f.out == &o.Name) o.Name = cleanAppName(o.Name);
  }
  const nlohmann::json* port = field(m, "port");
  auto portNumber = port != nullptr ? offerNumber(*port) : std::nullopt;
  if (!portNumber) return base::fail("port is not a number");
  o.Port = *portNumber;
  if (const nlohmann::json* rollback = field(m, "rollback")) {
    if (!rollback->is_boolean()) return base::fail("rollback is not true or false");
    o.Rollback = rollback->get<bool>();
  }
  if (const nlohmann::json* perms = field(m, "permissions")) {
    auto dumped = base::dumpJson(*perms);
    if (!dumped) return base::fail("permissions are not valid");
    o.Permissions = *dumped;
  }
  const nlohmann::json* artifact = field(m, "artifact");
  if (artifact == nullptr || !artifact->is_object()) return base::fail("artifact is missing");
  const textField inside[] = {{"url", 2048, true, &o.Artifact.URL},
                              {"platform", 32, false, &o.Artifact.Platform},
                              {"sha256", 64, false, &o.Artifact.SHA256}};
  for (const auto& f : inside) {
    auto text = offerString(*artifact, f.key, f.bound, f.required);
    if (!text) return base::fail("artifact " + text.error().message());
    *f.out = std::move(*text);
  }
  if (const nlohmann::json* size = field(*artifact, "size")) {
    auto n = offerNumber(*size);
    if (!n || *n < 0 || *n > kMaxArtifactBytes) return base::fail("artifact size is not valid");
    o.Artifact.Size = *n;
  }
  if (auto st = checkOffer(o); !st) return std::unexpected(st.error());
  return o;
}

base::Status checkOffer(const appOffer& o) {
  if (!isAppID(o.AppID)) return base::fail("app_id is not valid");
  if (!isAppSlug(o.Slug)) return base::fail("slug is not valid");
  if (!isAppID(o.VersionID)) return base::fail("version_id is not valid");
  if (base::trimSpace(o.Name).empty()) return base::fail("name is missing");
  if (!o.Version.empty() && !isAppSemver(o.Version)) return base::fail("version is not valid");
  if (o.Port < kMinAppPort || o.Port > kMaxAppPort) {
    return base::fail("port is outside the range apps use (30100-39999)");
  }
  if (o.Port == kBuiltinLocalPort) {
    return base::fail(uiString("en", "apps.port_reserved", {{"port", std::to_string(o.Port)}}));
  }
  if (o.Artifact.URL.empty()) return base::fail("artifact url is missing");
  if (!o.Artifact.SHA256.empty() && !hex64(o.Artifact.SHA256)) {
    return base::fail("artifact sha256 is not valid");
  }
  return {};
}

}  // namespace rizodiv::apps
