// Local models through Ollama: what it holds, a short catalogue to download
// from, one download at a time with its progress, stopping it, and removing a
// model. Only Ollama's HTTP API on the loopback interface is spoken to.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::localrt {

inline constexpr char kOllamaBase[] = "http://127.0.0.1:11434";
inline constexpr char kOllamaProgram[] = "ollama";
inline constexpr char kOllamaDownloadPage[] = "https://ollama.com/download";
inline constexpr char kNotAModelName[] = "That is not a model name.";

// One download, and the payload of "local:model_pull".
struct ModelPull {
  std::string ID;
  std::string Status;  // "pulling", "done", "failed" or "cancelled"
  int64_t Percent = 0;
  double DoneGB = 0, TotalGB = 0;
  std::string Error;
};
nlohmann::json toJson(const ModelPull& p);

struct LocalModel {
  std::string ID;
  double SizeGB = 0;
  bool Embed = false;
};

struct CatalogModel {
  std::string ID, Name, Blurb;
  double SizeGB = 0;
  int MinRAM = 0;
  bool Embed = false, Default = false;
};

struct LocalModelsView {
  bool Installed = false, Running = false;
  std::string Version;
  std::vector<LocalModel> Models;
  std::vector<CatalogModel> Catalog;
  int RAMGB = 0;
  std::optional<ModelPull> Pull;
  std::string Platform;
};
nlohmann::json toJson(const LocalModelsView& v);

const std::vector<CatalogModel>& modelCatalog();
bool isEmbedModel(const std::string& name);
// kNotAModelName for a name that is empty or holds white space, a control
// character, a quote, a backslash, or an empty, "." or ".." path segment; "" else.
std::string modelNameError(const std::string& name);

// A program named "ollama" is on the search path.
bool ollamaInstalled();
// The running Ollama's version; empty when it does not answer in 2 s, "?"
// when it answers without one.
std::string ollamaVersion(const std::string& base);
// The models Ollama holds here (not those it only reaches remotely), by name.
std::vector<LocalModel> ollamaModels(const std::string& base);
// Downloads `model`, calling `progress` with the completed and total bytes
// summed over the layers announced so far. Only `ctx` stops it.
base::Status pullModel(const base::ContextPtr& ctx, const std::string& base,
                       const std::string& model,
                       const std::function<void(int64_t completed, int64_t total)>& progress);

// The one download of the program and the calls around it.
class modelPuller : public std::enable_shared_from_this<modelPuller> {
 public:
  using Emit = std::function<void(const ModelPull&)>;

  explicit modelPuller(std::string base = kOllamaBase) : baseURL(std::move(base)) {}

  LocalModelsView view();
  // "" when the download started, else the refusal.
  std::string pull(const std::string& name, Emit emit);
  void cancel();
  // "" when Ollama removed it, else the failure.
  std::string remove(const std::string& name);
  // The current or last download.
  std::optional<ModelPull> current();

  const std::string baseURL;

 private:
  void run(const base::ContextPtr& ctx, uint64_t seq, const std::string& model, const Emit& emit);
  // Applies `change` to the current record while it is `model`'s; the copy to emit.
  std::optional<ModelPull> update(const std::string& model,
                                  const std::function<void(ModelPull&)>& change);

  std::mutex mu_;  // guards cur_, cancel_ and pullSeq_; no call to Ollama is made under it
  std::optional<ModelPull> cur_;
  base::CancelFn cancel_;
  uint64_t pullSeq_ = 0;  // numbers the downloads, so each clears only its own cancel_
};

// Page methods.
LocalModelsView LocalModels(App& app);
std::string PullLocalModel(App& app, const std::string& name);
void CancelLocalModelPull(App& app);
std::string DeleteLocalModel(App& app, const std::string& name);
void OpenOllamaDownload(App& app);

}  // namespace rizodiv::localrt
