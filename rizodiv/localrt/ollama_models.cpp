#include "rizodiv/localrt/ollama_models.h"

#include <algorithm>
#include <map>

#include "base/http_client.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "platform/memory.h"
#include "rizodiv/app.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::localrt {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMaxProgressLine = size_t{1} << 20;
constexpr size_t kRefusalBytes = 512;

double gb(int64_t bytes) { return static_cast<double>(bytes) / 1e9; }

base::Result<base::HttpResponse> call(const std::string& method, const std::string& url,
                                      std::string body, base::Duration timeout) {
  base::HttpRequest r;
  r.method = method;
  r.url = url;
  r.timeout = timeout;
  if (!body.empty()) {
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  return base::httpDo(r);
}

// One progress line of a download, when it has the shape Ollama gives it.
struct progressLine {
  std::string error, digest;
  int64_t total = 0, completed = 0;
};

std::optional<progressLine> parseProgress(std::string_view line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  progressLine p;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    out = it->get<int64_t>();
    return true;
  };
  std::string status;
  if (!text("status", status) || !text("digest", p.digest) || !text("error", p.error) ||
      !number("total", p.total) || !number("completed", p.completed)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

Json toJson(const ModelPull& p) {
  return {{"id", p.ID},         {"status", p.Status},   {"percent", p.Percent},
          {"doneGB", p.DoneGB}, {"totalGB", p.TotalGB}, {"error", p.Error}};
}

Json toJson(const LocalModelsView& v) {
  Json models = Json::array(), catalog = Json::array();
  for (const auto& m : v.Models) {
    models.push_back({{"id", m.ID}, {"sizeGB", m.SizeGB}, {"embed", m.Embed}});
  }
  for (const auto& c : v.Catalog) {
    catalog.push_back({{"id", c.ID},
                       {"name", c.Name},
                       {"blurb", c.Blurb},
                       {"sizeGB", c.SizeGB},
                       {"minRamGB", c.MinRAM},
                       {"embed", c.Embed},
                       {"default", c.Default}});
  }
  return {{"installed", v.Installed}, {"running", v.Running},
          {"version", v.Version},     {"models", models},
          {"catalog", catalog},       {"ramGB", v.RAMGB},
          {"pull", v.Pull ? toJson(*v.Pull) : Json(nullptr)},
          {"platform", v.Platform}};
}

const std::vector<CatalogModel>& modelCatalog() {
  static const std::vector<CatalogModel> catalog = {
      {"brenvik-1.5:35b", "Brenvik 1.5",
       "The model Nimbrook is built around: the best answers, needs a large computer.", 22.6, 32,
       false, true},
      {"gemma3:12b", "Gemma 3 · 12B", "A good all-rounder for most computers.", 8.1, 16, false,
       false},
      {"qwen3:8b", "Qwen 3 · 8B", "Quick and capable, at home on a laptop.", 5.2, 12, false, false},
      {"gemma3:4b", "Gemma 3 · 4B", "The lightest choice: fast answers, simpler ones.", 3.3, 8,
       false, false},
      {"bge-m3:latest", "BGE-M3 (search)",
       "Lets your agents search your documents offline. Not a chat model.", 1.2, 4, true, false},
  };
  return catalog;
}

bool isEmbedModel(const std::string& name) {
  return name.find("embed") != std::string::npos || name.starts_with("bge-");
}

std::string modelNameError(const std::string& name) {
  if (name.empty()) return kNotAModelName;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return kNotAModelName;
  }
  // Ollama keeps a model under its name's path segments: none may climb out.
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view seg = std::string_view(name).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return kNotAModelName;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return "";
}

bool ollamaInstalled() { return base::lookPath(kOllamaProgram).has_value(); }

std::string ollamaVersion(const std::string& base) {
  auto r = call("GET", base + "/api/version", "", 2s);
  if (!r) return "";
  Json j = Json::parse(r->body, nullptr, false);
  if (!j.is_object()) return "";
  std::string version;
  if (auto it = j.find("version"); it != j.end() && it->is_string()) version = *it;
  return version.empty() ? "?" : version;
}

std::vector<LocalModel> ollamaModels(const std::string& base) {
  std::vector<LocalModel> out;
  auto r = call("GET", base + "/api/tags", "", 3s);
  if (!r) return out;
  Json j = Json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("models") || !j["models"].is_array()) return out;
  for (const Json& m : j["models"]) {
    if (!m.is_object()) continue;
    std::string name = m.value("name", Json()).is_string() ? m["name"].get<std::string>() : "";
    std::string remote =
        m.value("remote_host", Json()).is_string() ? m["remote_host"].get<std::string>() : "";
    if (name.empty() || !remote.empty() || name.ends_with(":cloud")) continue;
    int64_t size = m.value("size", Json()).is_number() ? m["size"].get<int64_t>() : 0;
    out.push_back({name, gb(size), isEmbedModel(name)});
  }
  std::sort(out.begin(), out.end(),
            [](const LocalModel& a, const LocalModel& b) { return a.ID < b.ID; });
  return out;
}

base::Status pullModel(const base::ContextPtr& ctx, const std::string& base,
                       const std::string& model,
                       const std::function<void(int64_t, int64_t)>& progress) {
  // Ended by `ctx`, or by us once the answer has said all it will.
  auto stream = base::withCancel(ctx);
  int status = 0;
  bool answered = false;
  std::string line, refusal;
  std::optional<base::Error> failure;
  std::map<std::string, std::pair<int64_t, int64_t>> layers;  // digest -> total, completed

  auto stop = [&](base::Error e) {
    if (!failure) failure = std::move(e);
    stream.cancel();
  };
  auto take = [&](std::string_view text) {
    auto p = parseProgress(text);
    if (!p) return;
    if (!p->error.empty()) return stop(base::Error(p->error));
    if (p->digest.empty() || p->total <= 0) return;
    layers[p->digest] = {p->total, p->completed};
    int64_t total = 0, completed = 0;
    for (const auto& [digest, tc] : layers) {
      total += tc.first;
      completed += tc.second;
    }
    progress(completed, total);
  };

  base::HttpRequest r;
  r.method = "POST";
  r.url = base + "/api/pull";
  r.body = Json{{"model", model}, {"stream", true}}.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  r.timeout = base::Duration::zero();
  r.cancel = stream.context.get();
  r.onBody = [&](int code, std::string_view piece) {
    answered = true;
    status = code;
    if (failure) return;
    if (code < 200 || code > 299) {
      refusal.append(piece.substr(0, kRefusalBytes - std::min(kRefusalBytes, refusal.size())));
      // Enough of the refusal has been read; the rest would not be shown.
      if (refusal.size() >= kRefusalBytes) stream.cancel();
      return;
    }
    while (!piece.empty() && !failure) {
      size_t nl = piece.find('\n');
      line.append(piece.substr(0, nl));
      if (line.size() > kMaxProgressLine) return stop(base::Error("a progress line of Ollama is too long"));
      if (nl == std::string_view::npos) return;
      take(line);
      line.clear();
      piece.remove_prefix(nl + 1);
    }
  };
  auto res = base::httpDo(r);
  if (failure) return base::fail(*failure);
  if (ctx->done()) return base::fail(ctx->cause().value_or(base::kCanceled));
  if (res) status = res->status;
  if (answered || res) {
    if (status < 200 || status > 299) {
      return base::fail("Ollama refused: " + std::string(base::trimSpace(refusal)));
    }
  }
  if (!res) {
    if (!answered) return base::fail("Ollama did not answer. Is it running?");
    return base::fail(res.error());
  }
  if (!line.empty()) take(line);
  if (failure) return base::fail(*failure);
  return {};
}

// --- modelPuller ---

std::optional<ModelPull> modelPuller::current() {
  std::lock_guard lock(mu_);
  return cur_;
}

LocalModelsView modelPuller::view() {
  LocalModelsView v;
  v.Catalog = modelCatalog();
  v.Platform = "linux";
  v.Installed = ollamaInstalled();
  v.Version = ollamaVersion(baseURL);
  v.Running = !v.Version.empty();
  if (v.Running) {
    v.Installed = true;
    v.Models = ollamaModels(baseURL);
  }
  v.Pull = current();
  v.RAMGB = platform::installedMemoryGB();
  return v;
}

std::string modelPuller::pull(const std::string& name, Emit emit) {
  std::string model(base::trimSpace(name));
  if (auto refused = modelNameError(model); !refused.empty()) return refused;
  auto ctx = base::withCancel(base::background());
  ModelPull record;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (cur_ && cur_->Status == "pulling") {
      return cur_->ID + " is still downloading. Wait for it, or stop it first.";
    }
    cur_.emplace();
    cur_->ID = model;
    cur_->Status = "pulling";
    cancel_ = ctx.cancel;
    seq = ++pullSeq_;
    record = *cur_;
  }
  emit(record);
  base::spawnTask("model pull", [self = shared_from_this(), ctx = ctx.context, model, seq,
                                 emit = std::move(emit)] { self->run(ctx, seq, model, emit); });
  return "";
}

std::optional<ModelPull> modelPuller::update(const std::string& model,
                                             const std::function<void(ModelPull&)>& change) {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->ID != model) return std::nullopt;
  change(*cur_);
  return cur_;
}

void modelPuller::run(const base::ContextPtr& ctx, uint64_t seq, const std::string& model,
                      const Emit& emit) {
  auto progress = [&](int64_t completed, int64_t total) {
    auto copy = update(model, [&](ModelPull& p) {
      p.DoneGB = gb(completed);
      p.TotalGB = gb(total);
      if (total > 0) p.Percent = completed * 100 / total;
    });
    if (copy) emit(*copy);
  };
  auto ok = pullModel(ctx, baseURL, model, progress);
  std::optional<ModelPull> copy;
  if (ok) {
    copy = update(model, [](ModelPull& p) {
      p.Status = "done";
      p.Percent = 100;
    });
  } else if (ctx->done()) {
    {
      std::lock_guard lock(mu_);
      if (cur_ && cur_->ID == model) cur_.reset();
    }
    copy.emplace();
    copy->ID = model;
    copy->Status = "cancelled";
  } else {
    copy = update(model, [&](ModelPull& p) {
      p.Status = "failed";
      p.Error = ok.error().message();
    });
  }
  {
    // The download's context is done with; a later cancel must not reach it. A
    // download started as soon as this one stopped "pulling" keeps its own.
    std::lock_guard lock(mu_);
    if (pullSeq_ == seq) cancel_ = base::CancelFn();
  }
  if (copy) emit(*copy);
}

void modelPuller::cancel() {
  base::CancelFn fn;
  {
    std::lock_guard lock(mu_);
    fn = cancel_;
  }
  fn();
}

std::string modelPuller::remove(const std::string& name) {
  if (auto refused = modelNameError(name); !refused.empty()) return refused;
  auto r = call("DELETE", baseURL + "/api/delete", Json{{"model", name}}.dump(), 30s);
  if (!r) return "Ollama did not answer.";
  if (r->status >= 200 && r->status <= 299) return "";
  return "Ollama could not remove " + name + ".";
}

// --- page methods ---

LocalModelsView LocalModels(App& app) { return app.models->view(); }

std::string PullLocalModel(App& app, const std::string& name) {
  auto emit = uiEmitter(app);
  return app.models->pull(name, [emit](const ModelPull& p) {
    emit("local:model_pull", nlohmann::ordered_json::parse(toJson(p).dump()));
  });
}

void CancelLocalModelPull(App& app) { app.models->cancel(); }

std::string DeleteLocalModel(App& app, const std::string& name) {
  return app.models->remove(name);
}

void OpenOllamaDownload(App& app) { app.OpenURL(kOllamaDownloadPage); }

}  // namespace rizodiv::localrt
