#include "rizodiv/files/file_services.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/config.h"
#include "rizodiv/files/delete_tree.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/patch_engine.h"
#include "rizodiv/files/patch_workspace.h"
#include "rizodiv/files/pdf/child.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/files/ssh_import.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::files {

namespace {

bool allOf(std::string_view s, int (*pred)(int)) {
  for (char c : s) {
    if (pred(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalFold(s.substr(0, prefix.size()), prefix);
}

// ".nimbrook-patch-" + 32 hex + "-" + 3 digits, ".nimbrook-patch-created-" + 32 hex,
// or a write's temporary.
bool patchInternalName(std::string_view name) {
  if (writeTempName(name)) return true;
  if (hasPrefixFold(name, kPatchCreatedPrefix)) {
    std::string_view id = name.substr(kPatchCreatedPrefix.size());
    if (id.size() == kPatchIdHexDigits && allOf(id, ::isxdigit)) return true;
  }
  if (!hasPrefixFold(name, kPatchStagePrefix)) return false;
  std::string_view rest = name.substr(kPatchStagePrefix.size());
  if (rest.size() != kPatchIdHexDigits + 1 + kPatchStepDigits) return false;
  return allOf(rest.substr(0, kPatchIdHexDigits), ::isxdigit) && rest[kPatchIdHexDigits] == '-' &&
         allOf(rest.substr(kPatchIdHexDigits + 1), ::isdigit);
}

// The gate of the portal frame at `origin`, asked of the program's state each time.
sshGate sshFrameGate(App& app, const std::string& origin) {
  return [&app, origin] {
    return sshImportFrameAllowed(sshPortalStateOf(app), origin, app.clock->now());
  };
}

std::string sshFolder() { return permissions::homeFolder() + "/.ssh"; }

}  // namespace

std::string policyErrorText(const PolicyError& err) {
  if (const auto* policy = std::get_if<permissions::deletePolicyError>(&err)) return policy->text;
  if (const auto* shield = std::get_if<writeShieldError>(&err)) return shield->reason;
  return std::get<base::Error>(err).message();
}

std::expected<void, PolicyError> deleteAllowedPath(App& app, const base::Context& ctx,
                                                   const std::string& path) {
  auto prepared = prepareAllowedDelete(app, ctx, path);
  if (!prepared) return std::unexpected(prepared.error());
  if (!prepared->has_value()) return {};
  return (*prepared)->remove(ctx);
}

nlohmann::json executeDocExtract(App& app, const base::Context& ctx, const std::string& path,
                                 const std::function<base::Result<base::UniqueFd>()>& open,
                                 const nlohmann::json& cmd) {
  static std::once_flag pdfReader;
  // PDF text comes from a child of this program (the reader never runs in-process).
  std::call_once(pdfReader, [] { setPdfTextExtractor(&pdf::pdfText); });
  return runDocExtract(app, ctx, path, open, cmd);
}

std::expected<std::vector<std::string>, PolicyError> applyStructuredPatch(
    App& app, const base::Context& ctx, const std::string& root, const std::string& node,
    const std::string& input, const std::function<base::Status()>& agentCheck) {
  auto changed = runPatchTransaction(app, ctx, root, node, input, agentCheck);
  if (changed) return *changed;
  const base::Error& err = changed.error();
  // Shield refusals go back as refusals with the kind that would open them.
  std::string_view code = err.codeInChain();
  if (code.starts_with(kPatchShieldCodePrefix)) {
    return std::unexpected(PolicyError(permissions::deletePolicyError{
        std::string(code.substr(kPatchShieldCodePrefix.size())), err.message()}));
  }
  if (code == kPatchWriteShieldCode) {
    return std::unexpected(PolicyError(writeShieldError{err.message()}));
  }
  return std::unexpected(PolicyError(err));
}

bool patchInternalPath(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (patchInternalName(std::string_view(path).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string writeTempNotesDir() {
  const std::string data = appDataDir();
  return data.empty() ? "" : data + "/write-temps";
}

void settleSharedFolders(App& app, std::optional<std::vector<std::string>> folders) {
  if (std::string notes = writeTempNotesDir(); !notes.empty()) sweepWriteTemps(notes);
  const std::vector<std::string> list = folders ? *folders : sharedFolders(app);
  for (const std::string& folder : list) {
    if (folder.empty()) continue;
    if (auto settled = settlePatchLeftovers(app, folder, folders); !settled) {
      base::logf("files: unfinished patch in %q not settled: %s", folder,
                 settled.error().message());
    }
  }
}

nlohmann::json DiscoverSSHConnections(App& app, const std::string& origin) {
  return discoverSSHConnections(sshFrameGate(app, origin), sshFolder());
}

nlohmann::json ImportSSHConnections(App& app, const std::string& origin,
                                    const std::vector<std::string>& aliases,
                                    const std::string& locale) {
  webhost::RuntimeContextPtr window;
  {
    std::lock_guard lock(app.mu);
    window = app.ctx;
  }
  std::optional<webhost::FrontendRef::Use> host;
  if (window && window->frontend) host.emplace(window->frontend.use());
  return importSSHConnections(sshFrameGate(app, origin), host ? host->get() : nullptr,
                              sshFolder(), aliases, locale);
}

}  // namespace rizodiv::files
