// The change exchange with the service's sync API and the local database:
// pairing with the first copy, pulled and pushed batches, the pairing record.
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "rizodiv/localrt/runtime_contract.h"
#include "rizodiv/localrt/sync_session.h"

namespace rizodiv::localrt {

namespace {

constexpr char kForeignCode[] = "sync_foreign_copy";
constexpr char kHTTPCodePrefix[] = "sync_http:";
constexpr char kNetworkCode[] = "sync_network";
constexpr char kSyncPathPrefix[] = "/api/device/sync/";
constexpr int kBatchRows = 500;
constexpr int64_t kLargeCopyBytes = 20971520;
constexpr size_t kErrorBodyBytes = 65536;
constexpr size_t kAnswerBytes = size_t{64} << 20;

constexpr char kUpsertPairing[] =
    "INSERT INTO sync_state (key, value) VALUES ('pairing', $1::jsonb)\n"
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()";

// Keys in alphabetical order, each value escaped as a query component.
std::string encodeQuery(std::map<std::string, std::string> params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += base::queryEscape(k) + "=" + base::queryEscape(v);
  }
  return out;
}

// PostgreSQL's ISO timestamp text as RFC 3339 with at most nine fractional
// digits, trailing zeros dropped, and the zone offset ("Z" for UTC).
std::string rfc3339FromPg(std::string text) {
  if (text == "infinity" || text == "-infinity" || text.size() < 19) return text;
  text[10] = 'T';
  size_t zone = text.find_first_of("+-", 19);
  std::string clock = text.substr(0, zone);
  std::string offset = zone == std::string::npos ? "+00" : text.substr(zone);
  if (auto dot = clock.find('.'); dot != std::string::npos) {
    while (clock.back() == '0') clock.pop_back();
    if (clock.back() == '.') clock.pop_back();
  }
  if (offset.size() == 3) offset += ":00";
  if (offset.size() == 9) offset = offset.substr(0, 6);  // seconds in an old offset
  if (offset == "+00:00" || offset == "-00:00") return clock + "Z";
  return clock + offset;
}

}  // namespace

// --- errors ---

base::Error syncForeign(std::string why) { return base::Error(std::move(why), kForeignCode); }

bool isSyncForeign(const base::Error& err) { return err.codeInChain() == kForeignCode; }

base::Error syncHTTPError::toError() const {
  std::string text = Msg.empty() ? base::sprintf("the cloud answered %d %s", Status, Code) : Msg;
  return base::Error(std::move(text), base::sprintf("%s%d:%s", kHTTPCodePrefix, Status, Code));
}

std::optional<syncHTTPError> syncHTTPError::from(const base::Error& err) {
  std::string_view code = err.codeInChain();
  if (!code.starts_with(kHTTPCodePrefix)) return std::nullopt;
  code.remove_prefix(std::string_view(kHTTPCodePrefix).size());
  size_t colon = code.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  syncHTTPError out;
  out.Status = std::atoi(std::string(code.substr(0, colon)).c_str());
  out.Code = std::string(code.substr(colon + 1));
  out.Msg = err.message();
  return out;
}

bool isNetworkFailure(const base::Error& err) { return err.codeInChain() == kNetworkCode; }

bool permanentSyncRefusal(const base::Error& err) {
  auto refusal = syncHTTPError::from(err);
  if (!refusal || refusal->Status < 400 || refusal->Status > 499) return false;
  if (refusal->Code == kSyncUnavailableCode) return false;
  for (int passing : {401, 408, 409, 425, 429}) {
    if (refusal->Status == passing) return false;
  }
  return true;
}

// --- records ---

nlohmann::json syncPairing::toJSON() const {
  nlohmann::json j = {{"server", Server},           {"user_id", UserID},
                      {"company_id", CompanyID},    {"company_name", CompanyName},
                      {"fingerprint", Fingerprint}, {"pull", Pull},
                      {"push", Push},               {"complete", Complete}};
  if (!Uploads.empty()) j["uploads"] = Uploads;
  return j;
}

std::optional<syncPairing> syncPairing::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  syncPairing p;
  p.Push.clear();
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() || base::readJsonString(&*it, out);
  };
  if (!text("server", p.Server) || !text("user_id", p.UserID) || !text("company_id", p.CompanyID) ||
      !text("company_name", p.CompanyName) || !text("fingerprint", p.Fingerprint) ||
      !text("pull", p.Pull) || !text("push", p.Push)) {
    return std::nullopt;
  }
  if (auto it = j.find("complete"); it != j.end() && !it->is_null() && !base::readJsonBool(&*it, p.Complete)) {
    return std::nullopt;
  }
  if (auto it = j.find("uploads"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& id : *it) {
      if (!id.is_string()) return std::nullopt;
      p.Uploads.push_back(id.get<std::string>());
    }
  }
  return p;
}

std::pair<std::string, int64_t> splitCursor(std::string_view cursor) {
  size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return {std::string(cursor), 0};
  std::string xid(cursor.substr(0, colon));
  if (xid.empty()) xid = "0";
  std::string rest(cursor.substr(colon + 1));
  int64_t id = 0;
  if (!rest.empty() && std::all_of(rest.begin() + (rest[0] == '-' || rest[0] == '+'), rest.end(), ::isdigit)) {
    try {
      id = std::stoll(rest);
    } catch (...) {
      id = 0;
    }
  }
  return {xid, id};
}

std::string jwtSubject(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return {};
  auto claims = base::base64RawUrlDecode(parts[1]);
  if (!claims) return {};
  auto parsed = base::parseJson(*claims);
  if (!parsed) return {};
  return base::jsonString(*parsed, "sub");
}

// --- the service ---

base::Result<base::HttpRequest> localSyncer::impl::request(const syncSession& s, const std::string& method,
                                                           const std::string& path) {
  if (auto checked = checkSession(s); !checked) return std::unexpected(checked.error());
  std::string server = s.owner ? s.owner->creds.server : creds().server;
  const std::string token = (s.owner ? s.owner->creds.token : creds().token).str();
  while (!server.empty() && server.back() == '/') server.pop_back();
  const bool http = server.starts_with("http://"), https = server.starts_with("https://");
  const std::string host = server.substr(http ? 7 : https ? 8 : 0);
  if ((!http && !https) || host.empty() || host[0] == '/' || host[0] == '?' || host[0] == '#') {
    return base::fail(kSyncNoServerText);
  }
  base::HttpRequest req;
  req.method = method;
  req.url = server + path;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.timeout = self.httpTimeout;
  req.maxResponseBytes = kAnswerBytes;
  req.caFile = caFile;
  req.cancel = s.ctx.get();
  return req;
}

namespace {

base::Error transportFailure(const base::Context& ctx, base::Error err) {
  if (auto ended = ctx.err()) return *ended;
  std::string text = err.message();
  return std::move(base::Error::wrap(std::move(text), std::move(err))).withCode(kNetworkCode);
}

}  // namespace

// The refusal an answer carries, if any.
std::optional<base::Error> syncResponseError(const base::HttpResponse& res, std::string_view path) {
  if (res.status < 300) return std::nullopt;
  if (res.status == 401) return kSyncReauth;
  std::string_view body = std::string_view(res.body).substr(0, kErrorBodyBytes);
  if (auto parsed = base::parseJson(body); parsed && parsed->is_object()) {
    auto detail = parsed->find("detail");
    if (detail != parsed->end() && detail->is_object()) {
      std::string code, text;
      if (base::readJsonString(*detail, "code", code) && !code.empty()) {
        base::readJsonString(*detail, "error", text);
        return syncHTTPError{res.status, code, text}.toError();
      }
    }
  }
  if (res.status == 404 && path.starts_with(kSyncPathPrefix)) {
    return syncHTTPError{404, kSyncUnavailableCode, kSyncUnavailableText}.toError();
  }
  return syncHTTPError{res.status, "", base::sprintf("the cloud answered %d", res.status)}.toError();
}

base::Status localSyncer::impl::call(const syncSession& s, const std::string& method,
                                     const std::string& path, const nlohmann::json* body,
                                     nlohmann::json* answer, std::string* raw,
                                     const std::string* bodyText) {
  std::string encoded;
  if (body) {
    auto dumped = base::dumpJson(*body);
    if (!dumped) return std::unexpected(dumped.error());
    encoded = std::move(*dumped);
  } else if (bodyText) {
    encoded = *bodyText;
  }
  auto req = request(s, method, path);
  if (!req) return std::unexpected(req.error());
  req->headers.emplace_back("Accept", "application/json");
  if (body || bodyText) {
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = std::move(encoded);
  }
  auto res = httpc.Do(*req);
  if (!res) return std::unexpected(transportFailure(*s.ctx, res.error()));
  std::string_view bare = path.substr(0, path.find('?'));
  if (auto refused = syncResponseError(*res, bare)) return std::unexpected(*refused);
  if (answer) {
    auto parsed = base::parseJson(res->body);
    if (!parsed) return std::unexpected(parsed.error());
    *answer = std::move(*parsed);
    if (raw) *raw = std::move(res->body);
  }
  return checkSession(s);
}

// --- the database ---

base::Result<std::optional<syncPairing>> readPairing(const base::Context& ctx, pgConn& conn) {
  auto value = conn.queryValue(ctx, "SELECT value::text FROM sync_state WHERE key = 'pairing'");
  if (!value) {
    if (value.error().is(kPgNoRows)) return std::optional<syncPairing>();
    return std::unexpected(value.error());
  }
  if (!*value) return std::optional<syncPairing>();
  auto parsed = base::parseJson(**value);
  if (!parsed) return std::optional<syncPairing>();
  return syncPairing::fromJSON(*parsed);
}

base::Status writePairing(const base::Context& ctx, pgConn& conn, const syncPairing& pairing) {
  auto dumped = base::dumpJson(pairing.toJSON());
  if (!dumped) return std::unexpected(dumped.error());
  return conn.exec(ctx, kUpsertPairing, {*dumped});
}

base::Status applyAndSave(const base::Context& ctx, pgConn& conn, const std::string& changes,
                          const syncPairing* pairing) {
  // The batch and the cursor after it go in one transaction, sent at once.
  const std::vector<pgValue> applyArgs = {changes, std::string("cloud")};
  std::vector<pgValue> pairingArgs;
  std::vector<pgStatement> statements = {
      {"SELECT sync_apply($1::jsonb, $2, ARRAY['two_way','cloud_to_mac'])::text", applyArgs}};
  if (pairing) {
    auto dumped = base::dumpJson(pairing->toJSON());
    if (!dumped) return std::unexpected(dumped.error());
    pairingArgs.push_back(std::move(*dumped));
    statements.push_back({kUpsertPairing, pairingArgs});
  }
  return conn.transaction(ctx, statements);
}

base::Status keepRejected(const base::Context& ctx, pgConn& conn, const std::string& changes,
                          const std::string& reason) {
  return conn.exec(ctx,
                   "INSERT INTO sync_conflicts (kind, table_name, pk, change, origin, reason)\n"
                   "SELECT 'error', c->>'table', c->'pk', c, '', $2 FROM jsonb_array_elements($1::jsonb) c",
                   {changes, reason});
}

namespace {

// Raw JSON: the service's values are passed on as it wrote them, so a number
// keeps every digit it was sent with (a double would round it). The text has
// already been read as valid JSON.

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && jsonSpace(t[i])) ++i;
  return i;
}

// Past the string that starts at t[i] (a quote).
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the value that starts at t[i].
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i;
    }
    return i;
  }
  while (i < t.size() && !jsonSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// The elements of an array, or the values of an object with their keys.
struct rawItem {
  std::string key;
  std::string_view value;
};
base::Result<std::vector<rawItem>> rawItems(std::string_view t) {
  std::vector<rawItem> out;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || (t[i] != '[' && t[i] != '{'))
    return base::fail("not a JSON array or object");
  const bool object = t[i] == '{';
  const char close = object ? '}' : ']';
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] != close) {
    rawItem item;
    if (object) {
      if (t[i] != '"') return base::fail("a member name is not a string");
      const size_t end = skipString(t, i);
      const std::string_view name = t.substr(i, end - i);
      if (name.size() >= 2 && name.find('\\') == std::string_view::npos &&
          base::isValidUtf8(name)) {
        item.key = name.substr(1, name.size() - 2);
      } else {
        auto key = base::parseJson(name);
        if (!key || !key->is_string()) return base::fail("a member name is not a string");
        item.key = key->get<std::string>();
      }
      i = skipSpace(t, end);
      if (i >= t.size() || t[i] != ':') return base::fail("a member has no value");
      i = skipSpace(t, i + 1);
    }
    const size_t end = skipValue(t, i);
    if (end == i) return base::fail("a value is missing");
    item.value = t.substr(i, end - i);
    out.push_back(std::move(item));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

// `raw` compacted onto `out`: white space between tokens dropped, numbers as
// written. A string with an escape or a byte that is not UTF-8 is written as
// the program writes any string, so what reaches the database reads the same
// as when it was decoded.
base::Status appendCompact(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (jsonSpace(c)) {
      ++i;
    } else if (c == '"') {
      const size_t end = skipString(raw, i);
      const std::string_view token = raw.substr(i, end - i);
      if (token.find('\\') == std::string_view::npos && base::isValidUtf8(token)) {
        out += token;
      } else {
        auto text = base::parseJson(token);
        if (!text || !text->is_string()) return base::fail("a string in the answer cannot be read");
        base::appendJsonString(out, text->get_ref<const std::string&>());
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return {};
}

// The member `key` of the object `raw` (the last one, as when it is decoded).
std::optional<std::string_view> rawMember(std::string_view raw, std::string_view key) {
  auto items = rawItems(raw);
  if (!items) return std::nullopt;
  std::optional<std::string_view> found;
  for (const rawItem& item : *items) {
    if (item.key == key) found = item.value;
  }
  return found;
}

}  // namespace

base::Result<std::string> snapshotBatch(const std::string& table,
                                        const std::vector<std::string>& pk, std::string_view rows,
                                        std::string& lastPK) {
  // A page is written straight into one text, each row and its key copied from
  // the answer in place: a tree of change objects would be built, encoded and
  // freed again for every row of every page, and in a first copy that churn is
  // much of what this side costs. Keys go in the order an encoded object has
  // them (sorted, each once; a repeated column keeps its last value).
  std::vector<std::string> cols = pk;
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  std::vector<std::string> colKeys;  // each column's encoded name and ':'
  for (const std::string& col : cols) {
    std::string key;
    base::appendJsonString(key, col);
    colKeys.push_back(std::move(key) + ':');
  }
  std::string tableField = R"(,"table":)";
  base::appendJsonString(tableField, table);
  tableField += '}';
  auto list = rawItems(rows);
  if (!list) return std::unexpected(list.error());
  std::string out = "[";
  std::string key;
  for (const rawItem& row : *list) {
    if (out.size() > 1) out += ',';
    out += R"({"at":"-infinity","data":)";
    const bool object = !row.value.empty() && row.value.front() == '{';
    if (object) {
      auto fields = rawItems(row.value);
      if (!fields) return std::unexpected(fields.error());
      std::map<std::string, std::string_view> named;
      for (rawItem& f : *fields) named[std::move(f.key)] = f.value;
      out += '{';
      bool first = true;
      for (const auto& [name, value] : named) {
        if (!first) out += ',';
        first = false;
        base::appendJsonString(out, name);
        out += ':';
        if (auto ok = appendCompact(out, value); !ok) return std::unexpected(ok.error());
      }
      out += '}';
      key = "{";
      for (size_t c = 0; c < cols.size(); ++c) {
        if (c > 0) key += ',';
        key += colKeys[c];
        auto it = named.find(cols[c]);
        if (it == named.end()) {
          key += "null";
        } else if (auto ok = appendCompact(key, it->second); !ok) {
          return std::unexpected(ok.error());
        }
      }
      key += '}';
    } else {
      if (auto ok = appendCompact(out, row.value); !ok) return std::unexpected(ok.error());
      key = "{";
      for (size_t c = 0; c < cols.size(); ++c) {
        if (c > 0) key += ',';
        key += colKeys[c] + "null";
      }
      key += '}';
    }
    out += R"(,"op":"I","pk":)";
    out += key;
    out += tableField;
  }
  out += ']';
  if (!list->empty()) lastPK = key;
  return out;
}

std::pair<int64_t, int64_t> countLocal(const base::Context& ctx, pgConn& conn, std::string_view pushCursor) {
  auto [xid, id] = splitCursor(pushCursor);
  int64_t pending = 0, conflicts = 0;
  auto count = [](const base::Result<pgValue>& v) -> int64_t {
    if (!v || !*v) return 0;
    try {
      return std::stoll(**v);
    } catch (...) {
      return 0;
    }
  };
  pending = count(conn.queryValue(ctx, "SELECT count(*) FROM sync_local_since($1::text::xid8, $2, 100000)",
                                  {xid, std::to_string(id)}));
  conflicts = count(conn.queryValue(
      ctx, "SELECT count(*) FROM sync_conflicts WHERE resolved_at IS NULL AND kind IN ('lost', 'error')"));
  return {pending, conflicts};
}

// --- pairing and rounds ---

base::Result<syncPairing> localSyncer::impl::pair(const syncSession& s, pgConn& conn,
                                                  const std::optional<syncPairing>& stored) {
  const std::string& server = s.owner ? s.owner->creds.server : creds().server;
  const std::string fingerprint = s.owner ? s.owner->creds.fingerprint : creds().fingerprint;
  const std::string fp = "fingerprint=" + base::queryEscape(fingerprint);
  bool wasApproved;
  {
    std::lock_guard lock(mu);
    wasApproved = approved;
  }
  if (currentLimits().Limited && !stored && !wasApproved) {
    nlohmann::json estimate;
    if (auto got = call(s, "GET", "/api/device/sync/estimate?" + fp, nullptr, &estimate); !got) {
      return std::unexpected(got.error());
    }
    int64_t bytes = estimate.is_object() ? base::jsonInt64(estimate, "bytes").value_or(0) : 0;
    if (bytes > kLargeCopyBytes) {
      publishSession(s, [&](SyncStatus& st) {
        st.State = "needs_consent";
        st.Error.clear();
        st.Progress.clear();
        st.Limited = true;
        st.EstimateBytes = bytes;
      });
      return std::unexpected(kSyncWaitingConsent);
    }
  }
  publishSession(s, [](SyncStatus& st) {
    st.State = "pairing";
    st.Progress.clear();
    st.Error.clear();
    st.EstimateBytes = 0;
  });
  nlohmann::json answer;
  const nlohmann::json pairBody = {{"fingerprint", fingerprint}};
  if (auto got = call(s, "POST", "/api/device/sync/pair", &pairBody, &answer); !got) {
    return std::unexpected(got.error());
  }
  if (!answer.is_object()) return base::fail("the cloud's pairing answer is not an object");
  nlohmann::json company = answer.value("company", nlohmann::json::object());
  if (!company.is_object()) company = nlohmann::json::object();
  const std::string companyID = base::jsonString(company, "id");
  if (stored && !stored->CompanyID.empty() && stored->CompanyID != companyID) {
    return std::unexpected(syncForeign("This computer keeps a copy of another company."));
  }
  if (!stored) {
    auto others = conn.queryValue(*s.ctx, "SELECT count(*) FROM companies WHERE id <> $1::uuid", {companyID});
    if (!others) return std::unexpected(others.error());
    if (*others && **others != "0") {
      return std::unexpected(syncForeign("This computer's Nimbrook holds data from before sync."));
    }
  }
  syncPairing next;
  next.Server = server;
  next.UserID = base::jsonString(answer, "user_id");
  next.CompanyID = companyID;
  next.CompanyName = base::jsonString(company, "name");
  next.Pull = base::jsonString(answer, "cursor");
  next.Fingerprint = fingerprint;
  if (stored) {
    next.Push = stored->Push;
    next.Uploads = stored->Uploads;
  }
  auto scoped = withSessionCommit(s, [&] {
    return pgTransaction(conn, *s.ctx, [&]() -> base::Status {
      if (auto role = conn.exec(*s.ctx,
                                "INSERT INTO sync_state (key, value) VALUES ('role', '\"mac\"')\n"
                                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()");
          !role) {
        return role;
      }
      if (auto scope = conn.exec(*s.ctx,
                                 "INSERT INTO sync_scope (company_id, user_id) VALUES ($1::uuid, $2::uuid) "
                                 "ON CONFLICT DO NOTHING",
                                 {next.CompanyID, next.UserID});
          !scope) {
        return scope;
      }
      return writePairing(*s.ctx, conn, next);
    });
  });
  if (!scoped) return std::unexpected(scoped.error());
  publishSession(s, [&](SyncStatus& st) {
    st.State = "copying";
    st.Company = next.CompanyName;
  });

  // The tables and their key columns, as the service lists them.
  struct table {
    std::string name;
    std::vector<std::string> pk;
  };
  std::vector<table> tables;
  if (auto it = answer.find("tables"); it != answer.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      table entry{base::jsonString(t, "table"), {}};
      if (auto pk = t.find("pk"); pk != t.end() && pk->is_array()) {
        for (const auto& col : *pk) {
          if (col.is_string()) entry.pk.push_back(col.get<std::string>());
        }
      }
      tables.push_back(std::move(entry));
    }
  }
  // One snapshot page, turned into the batch that applies it.
  struct snapshotPage {
    size_t rows = 0;
    std::string changes;  // the encoded batch, when there are rows
    std::string last;     // the last row's key: the next page's "after"
    bool more = false;    // the service has another page of this table
  };
  auto fetchPage = [&](const syncSession& fs, const table& t,
                       const std::optional<std::string>& after) -> base::Result<snapshotPage> {
    std::map<std::string, std::string> params = {
        {"fingerprint", fingerprint}, {"table", t.name}, {"limit", std::to_string(kBatchRows)}};
    if (after) params["after"] = *after;
    nlohmann::json page;
    std::string text;
    if (auto got = call(fs, "GET", "/api/device/sync/snapshot?" + encodeQuery(params), nullptr,
                        &page, &text);
        !got) {
      return std::unexpected(got.error());
    }
    size_t count = 0;
    if (auto it = page.is_object() ? page.find("rows") : page.end(); it != page.end() && it->is_array()) {
      count = it->size();
    }
    snapshotPage out;
    out.rows = count;
    out.more = !(page.is_object() && base::jsonBool(page, "done")) && count > 0;
    if (count == 0) return out;
    auto rows = rawMember(text, "rows");
    if (!rows) return base::fail("the cloud's snapshot page cannot be read");
    auto encoded = snapshotBatch(t.name, t.pk, *rows, out.last);
    if (!encoded) return std::unexpected(encoded.error());
    out.changes = std::move(*encoded);
    return out;
  };
  // The page fetched while the one before it is applied. Dropping it ends its
  // request and waits for its thread, so nothing of it outlives the copy.
  struct pageAhead {
    base::CancelableContext ctx;
    std::future<base::Result<snapshotPage>> page;
    ~pageAhead() {
      if (!page.valid()) return;
      ctx.cancel();
      page.wait();
    }
  };
  const int n = static_cast<int>(tables.size());
  for (int j = 1; j <= n; ++j) {
    const table& t = tables[static_cast<size_t>(j - 1)];
    int64_t copied = 0;
    auto page = fetchPage(s, t, std::nullopt);
    for (;;) {
      if (!page) return std::unexpected(page.error());
      // Pages are fetched in order and applied in order, each in its own
      // commit; the next one is on its way while this one is applied, and
      // never more than one.
      pageAhead ahead;
      if (page->more) {
        ahead.ctx = base::withCancel(s.ctx);
        ahead.page = std::async(std::launch::async,
                                [&fetchPage, &t, fs = syncSession{ahead.ctx.context, s.owner}, after = page->last] {
                                  return fetchPage(fs, t, after);
                                });
      }
      if (page->rows > 0) {
        auto applied = withSessionCommit(s, [&] { return applyAndSave(*s.ctx, conn, page->changes, nullptr); });
        if (!applied) return std::unexpected(applied.error());
        copied += static_cast<int64_t>(page->rows);
      }
      publishSession(s, [&](SyncStatus& st) {
        st.Progress = base::sprintf("%d/%d %s: %d", j, n, t.name, copied);
        st.CopyStep = j;
        st.CopySteps = n + 1;
      });
      if (!ahead.page.valid()) break;
      page = ahead.page.get();
    }
  }
  next.Complete = true;
  if (auto stored2 = withSessionCommit(s, [&] { return writePairing(*s.ctx, conn, next); }); !stored2) {
    return std::unexpected(stored2.error());
  }
  publishSession(s, [&](SyncStatus& st) {
    st.Progress = "files";
    st.CopyStep = n + 1;
    st.CopySteps = n + 1;
  });
  if (auto fetched = fetchFiles(s, conn); !fetched) return std::unexpected(fetched.error());
  publishSession(s, [](SyncStatus& st) {
    st.Progress.clear();
    st.CopyStep = 0;
    st.CopySteps = 0;
  });
  return next;
}

base::Status localSyncer::impl::round(const syncSession& s, pgConn& conn, syncPairing& pairing) {
  publishSession(s, [](SyncStatus& st) {
    if (st.State != "synced") st.State = "syncing";
  });
  bool touched = false;
  for (;;) {
    auto pulled = pull(s, conn, pairing);
    if (!pulled) return std::unexpected(pulled.error());
    touched = touched || pulled->second;
    if (!pulled->first) break;
  }
  const syncLimits limits = currentLimits();
  bool limitsChanged;
  {
    std::lock_guard lock(mu);
    limitsChanged = !(limits == fileLimits);
  }
  if (touched || limitsChanged) {
    if (auto fetched = fetchFiles(s, conn); !fetched) return fetched;
  }
  for (;;) {
    auto pushed = push(s, conn, pairing);
    if (!pushed) return std::unexpected(pushed.error());
    if (!*pushed) break;
  }
  if (auto flushed = flushUploads(s, conn, pairing); !flushed) return flushed;
  auto [pending, conflicts] = countLocal(*s.ctx, conn, pairing.Push);
  const int64_t waiting = pending + static_cast<int64_t>(pairing.Uploads.size());
  const std::string now = base::formatRfc3339(clock.now());
  publishSession(s, [&](SyncStatus& st) {
    st.State = "synced";
    st.Company = pairing.CompanyName;
    st.Waiting = waiting;
    st.Conflicts = conflicts;
    st.LastSync = now;
    st.Limited = limits.Limited;
    st.Progress.clear();
    st.Error.clear();
    st.CopyStep = 0;
    st.CopySteps = 0;
    st.Foreign = false;
  });
  return {};
}

base::Result<std::pair<bool, bool>> localSyncer::impl::pull(const syncSession& s, pgConn& conn,
                                                            syncPairing& pairing) {
  const std::string fingerprint = s.owner ? s.owner->creds.fingerprint : creds().fingerprint;
  nlohmann::json answer;
  std::string text;
  const std::string query =
      encodeQuery({{"fingerprint", fingerprint}, {"after", pairing.Pull}, {"limit", std::to_string(kBatchRows)}});
  if (auto got = call(s, "GET", "/api/device/sync/changes?" + query, nullptr, &answer, &text);
      !got) {
    return std::unexpected(got.error());
  }
  if (!answer.is_object()) return base::fail("the cloud's changes answer is not an object");
  auto changes = answer.find("changes");
  if (changes == answer.end() || !changes->is_array() || changes->empty()) return std::pair{false, false};
  std::map<std::string, std::string> deleted = deletedFilePaths(s, conn, *changes);
  // Each change goes to the database as the service wrote it, compacted.
  auto raw = rawMember(text, "changes");
  if (!raw) return base::fail("the cloud's changes answer cannot be read");
  std::string encoded;
  if (auto ok = appendCompact(encoded, *raw); !ok) return std::unexpected(ok.error());
  syncPairing copy = pairing;
  copy.Pull = base::jsonString(answer, "cursor");
  auto applied = withSessionCommit(s, [&] { return applyAndSave(*s.ctx, conn, encoded, &copy); });
  if (!applied) return std::unexpected(applied.error());
  pairing = std::move(copy);
  (void)withSessionCommit(s, [&]() -> base::Status {
    removeDeletedFiles(s, conn, deleted);
    return {};
  });
  const bool touched = encoded.find("\"table\":\"data_files\"") != std::string::npos;
  return std::pair{base::jsonBool(answer, "more"), touched};
}

base::Result<bool> localSyncer::impl::push(const syncSession& s, pgConn& conn, syncPairing& pairing) {
  const std::string fingerprint = s.owner ? s.owner->creds.fingerprint : creds().fingerprint;
  auto [xid, id] = splitCursor(pairing.Push);
  auto rows = conn.query(*s.ctx,
                         "SELECT xid::text, id, table_name, op, pk::text, coalesce(data::text, 'null'), at\n"
                         "FROM sync_local_since($1::text::xid8, $2, $3)",
                         {xid, std::to_string(id), std::to_string(kBatchRows)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return false;
  // Each change is written as it is sent: the database's own text of the key
  // and the row goes out as it stands, so no number loses a digit.
  std::string changes = "[";
  std::vector<std::string> uploads;
  std::string cursor = pairing.Push;
  for (const pgRow& row : *rows) {
    if (row.size() != 7 || !row[0] || !row[1] || !row[2] || !row[3] || !row[4] || !row[5] || !row[6]) {
      return base::fail("a local change row is incomplete");
    }
    auto pk = base::parseJson(*row[4]);
    if (!pk) return std::unexpected(pk.error());
    if (auto data = base::parseJson(*row[5]); !data) return std::unexpected(data.error());
    if (*row[2] == "data_files" && *row[3] == "I" && pk->is_object()) {
      std::string fileID;
      if (base::readJsonString(*pk, "id", fileID) && !fileID.empty()) uploads.push_back(fileID);
    }
    if (changes.size() > 1) changes += ',';
    changes += R"({"at":)";
    base::appendJsonString(changes, rfc3339FromPg(*row[6]));
    changes += R"(,"data":)";
    if (auto ok = appendCompact(changes, *row[5]); !ok) return std::unexpected(ok.error());
    changes += R"(,"op":)";
    base::appendJsonString(changes, *row[3]);
    changes += R"(,"pk":)";
    if (auto ok = appendCompact(changes, *row[4]); !ok) return std::unexpected(ok.error());
    changes += R"(,"table":)";
    base::appendJsonString(changes, *row[2]);
    changes += '}';
    cursor = *row[0] + ":" + *row[1];
  }
  changes += ']';
  std::string body = R"({"changes":)" + changes + R"(,"fingerprint":)";
  base::appendJsonString(body, fingerprint);
  body += '}';
  if (auto sent = call(s, "POST", "/api/device/sync/changes", nullptr, nullptr, nullptr, &body);
      !sent) {
    if (!permanentSyncRefusal(sent.error())) return std::unexpected(sent.error());
    const std::string reason = sent.error().message();
    auto kept = withSessionCommit(s, [&] { return keepRejected(*s.ctx, conn, changes, reason); });
    if (!kept) return std::unexpected(kept.error());
  }
  syncPairing copy = pairing;
  copy.Push = cursor;
  copy.Uploads.insert(copy.Uploads.end(), uploads.begin(), uploads.end());
  auto stored = withSessionCommit(s, [&] { return writePairing(*s.ctx, conn, copy); });
  if (!stored) return std::unexpected(stored.error());
  pairing = std::move(copy);
  return rows->size() == static_cast<size_t>(kBatchRows);
}

// --- the local database's address and the latest conversation ---

std::string dsnQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::pair<std::string, bool> localPostgresDSN(const std::string& home) {
  auto ports = base::readFileCapped(home + "/" + kPortsFile, 1 << 20);
  if (!ports) return {"", false};
  auto parsed = base::parseJson(*ports);
  if (!parsed || !parsed->is_object()) return {"", false};
  auto pgIt = parsed->find(kPortsPG);
  if (pgIt == parsed->end()) return {"", false};
  auto port = base::jsonWholeNumber(*pgIt);
  if (!port || *port == 0) return {"", false};
  const std::string socketDir = home + "/" + kSocketFolder;
  struct stat st{};
  if (::stat((socketDir + "/" + kPGSocketPrefix + std::to_string(*port)).c_str(), &st) != 0) return {"", false};
  return {base::sprintf("host=%s port=%d user=zuvuded dbname=zuvuded sslmode=disable application_name=nimbrook-sync",
                        dsnQuote(socketDir), *port),
          true};
}

base::Result<localConversation> lastConversation(const base::ContextPtr& ctx, const std::string& dsn) {
  auto conn = pgConn::connect(*ctx, dsn);
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      *ctx,
      "SELECT a.slug, c.id::text, coalesce(a.status::text, '') FROM agent_conversations c JOIN agents a ON a.id = "
      "c.agent_id\n"
      "WHERE c.channel IN ('portal', 'app') AND coalesce(a.audience, '') <> 'external'\n"
      "ORDER BY coalesce(c.last_message_at, c.created_at) DESC NULLS LAST LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(kPgNoRows);
  const pgRow& row = rows->front();
  return localConversation{row[0].value_or(""), row[1].value_or(""), row[2].value_or("")};
}

}  // namespace rizodiv::localrt
