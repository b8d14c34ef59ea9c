// The "doc_extract" command: its argument, its deadline and slot, and the reply
// built from the extraction.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "rizodiv/app.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/regular_file.h"

namespace rizodiv::files {

namespace {

constexpr char kBadMaxChars[] = "doc_extract max_chars must be a positive number";
constexpr char kSlotsBusy[] =
    "The computer is already extracting text from other files; try again.";
constexpr char kCodeTimeout[] = "timeout";

// Absent or null: the default. Otherwise a whole number above 0, lowered to the
// upper bound; nothing for anything else.
std::optional<int64_t> parseMaxChars(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return kDocMaxCharsDefault;
  auto it = cmd.find("max_chars");
  if (it == cmd.end() || it->is_null()) return kDocMaxCharsDefault;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v == 0) return std::nullopt;
    return static_cast<int64_t>(std::min<uint64_t>(v, kDocMaxCharsLimit));
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v <= 0) return std::nullopt;
    return std::min(v, kDocMaxCharsLimit);
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!std::isfinite(v) || v != std::trunc(v) || v <= 0) return std::nullopt;
    if (v >= static_cast<double>(kDocMaxCharsLimit)) return kDocMaxCharsLimit;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

nlohmann::json refusal(std::string_view code, std::string_view msg) {
  return {{"ok", false}, {"code", code}, {"error", msg}};
}

}  // namespace

nlohmann::json runDocExtract(App& app, const base::Context& ctx, const std::string& path,
                             const docOpener& open, const nlohmann::json& cmd) {
  std::optional<int64_t> maxChars = parseMaxChars(cmd);
  if (!maxChars) return {{"error", kBadMaxChars}};

  auto parent = std::const_pointer_cast<base::Context>(ctx.shared_from_this());
  base::CancelableContext deadline = base::withTimeout(parent, kDocExtractDeadline, *app.clock);
  struct EndDeadline {
    base::CancelFn cancel;
    ~EndDeadline() { cancel(); }
  } endDeadline{deadline.cancel};
  const base::Context& dctx = *deadline.context;

  extractionSlots& slots = docExtractSlots();
  if (!slots.acquire(dctx)) return refusal(kCodeTimeout, kSlotsBusy);
  struct GiveBack {
    extractionSlots& slots;
    ~GiveBack() { slots.release(); }
  } giveBack{slots};

  auto opened = open();
  if (!opened) return {{"error", opened.error().message()}};
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return {{"error", base::Error::fromErrno("stat " + path, errno).message()}};
  if (!S_ISREG(st.st_mode)) return {{"error", kNotRegularFile.message()}};
  if (st.st_size > kMaxRegularFileRead) return refusal(kDocCodeTooLarge, kDocFileTooLarge);
  DocResult<docText> text = extractDocumentText(dctx, path, fd, *maxChars);
  if (!text) {
    if (text.error().code.empty()) return {{"error", text.error().msg}};
    return refusal(text.error().code, text.error().msg);
  }
  return {{"ok", true},
          {"text", std::move(text->text)},
          {"chars", text->chars},
          {"truncated", text->truncated},
          {"format", text->format},
          {"size", text->size}};
}

}  // namespace rizodiv::files
