/*
 * Decides whether a different build is on offer by hashing the running executable and comparing
 * the digest with the one a downloaded JSON manifest lists for a platform. check_update does the
 * outside work in order (base, executable, digest, HTTP client, fetch) and returns an empty result
 * at the first failure, so local_sha is filled only once a body has arrived. evaluate_update then
 * works on text alone, and whether it set remote_sha tells "up to date" from "no data" in the log.
 */
#include "update/update.h"

#include "base/json_parse.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "base/log.h"

namespace kavo::update {
namespace {

constexpr const char* kTarget = "kavo::update";
// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxBody = 4 << 20;

// Digests are compared as strings, so both sides pass through here: " AB12\n" and "ab12" come out
// equal. Only ASCII letters change, whatever the locale.
std::string trim_lower(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps the local digest but leaves remote_sha unset, which check_update reads as a manifest
// without usable data.
UpdateInfo no_data(std::string local) {
  UpdateInfo info;
  info.local_sha = std::move(local);
  return info;
}

struct Fetch {
  std::string body;
  bool too_large = false;
};

// curl calls this for each piece of the body, size * n bytes long. Returning any other count makes
// curl fail with a write error, and too_large lets check_update log the real cause. The limit is
// tested before appending, so body never grows past 4 << 20 = 4194304 bytes.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* f = static_cast<Fetch*>(user);
  std::size_t len = size * n;
  if (f->body.size() + len > kMaxBody) {
    f->too_large = true;
    return 0;  // aborts the transfer
  }
  f->body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The static runs curl_global_init once, even when several threads arrive together, and a failure
// is remembered for the rest of the process.
bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

const char* orq(const std::optional<std::string>& v) { return v ? v->c_str() : "?"; }

}  // namespace

// Unset optionals become null rather than being left out, so a reader finds the same five keys
// every time.
void to_json(Json& j, const UpdateInfo& info) {
  j = Json::object();
  j["available"] = info.available;
  j["version"] = info.version ? Json(*info.version) : Json(nullptr);
  j["url"] = info.url ? Json(*info.url) : Json(nullptr);
  j["local_sha"] = info.local_sha;
  j["remote_sha"] = info.remote_sha ? Json(*info.remote_sha) : Json(nullptr);
}

// Each level is checked for its type before it is read. A missing platform or digest ends in
// no_data, while a missing version or url only leaves that field unset.
UpdateInfo evaluate_update(std::string_view manifest, std::string_view local_sha,
                           std::string_view platform) {
  std::string local = trim_lower(local_sha);
  auto parsed = base::parse_json(manifest);
  if (!parsed) {
    base::log_info(kTarget, "update check: version.json unreadable: {}", parsed.error());
    return no_data(local);
  }
  const Json& root = *parsed;
  if (!root.is_object()) return no_data(local);
  auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) return no_data(local);
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) return no_data(local);
  auto sha = entry->find("sha256");
  if (sha == entry->end() || !sha->is_string()) return no_data(local);
  std::string remote = trim_lower(sha->get_ref<const std::string&>());
  // An empty digest would differ from a real local one and be announced as an update.
  if (remote.empty()) return no_data(local);

  UpdateInfo info;
  auto version = root.find("version");
  if (version != root.end() && version->is_string()) info.version = version->get<std::string>();
  auto url = entry->find("url");
  if (url != entry->end() && url->is_string()) info.url = url->get<std::string>();
  // Any difference counts, even when the manifest names an older build: version plays no part in
  // the decision.
  info.available = remote != local;
  info.local_sha = std::move(local);
  info.remote_sha = std::move(remote);
  return info;
}

std::string_view configured_update_base() {
#ifdef KAVO_UPDATE_BASE
  return KAVO_UPDATE_BASE;
#else
  return {};
#endif
}

UpdateInfo check_update(const std::string& base, std::chrono::milliseconds timeout) {
  if (base.empty()) {
    base::log_info(kTarget, "update check: no update host configured");
    return {};
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    base::log_info(kTarget, "update check failed: current_exe: {}", ec.message());
    return {};
  }
  auto local = base::sha256_hex(exe);
  if (!local) {
    base::log_info(kTarget, "update check failed: sha256 of {}: {}", exe.string(), local.error());
    return {};
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_ready() ? curl_easy_init() : nullptr);
  if (!curl) {
    base::log_info(kTarget, "update check failed: client: {}", "cannot create an HTTP client");
    return {};
  }
  std::string url = base + kManifestPath;
  // Follow redirects, but never from https down to anything else.
  const char* protocols = url.rfind("https://", 0) == 0 ? "https" : "http,https";
  // curl keeps raw pointers to fetch and errbuf, so both must stay alive until curl_easy_perform
  // has returned.
  Fetch fetch;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the whole transfer, connecting included. A value of 0 would mean no limit to curl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Signals belong to the whole process, so curl must not use them for its timeouts when this runs
  // on one of several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kavo-update-check");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // errbuf has the more detailed text but can be empty, and then the general text for the code
    // is used. The size limit overrides both, since curl knows it only as a failed write.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (fetch.too_large) why = "response too large";
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Once a response head has arrived the failure is the body's.
    if (status != 0)
      base::log_info(kTarget, "update check failed: read body: {}", why);
    else
      base::log_info(kTarget, "update check failed: fetch version.json: {}", why);
    return {};
  }
  // The status is not examined: an error page reads as a manifest without data.
  UpdateInfo info = evaluate_update(base::lossy_utf8(fetch.body), *local, kPlatformKey);
  if (info.available)
    base::log_info(kTarget, "update available: v{} (local {} != remote {})", orq(info.version),
              info.local_sha, orq(info.remote_sha));
  else if (info.remote_sha)
    base::log_info(kTarget, "update check: up to date (v{})", orq(info.version));
  else
    base::log_info(kTarget, "update check: no version.json data for this platform");
  return info;
}

}  // namespace kavo::update
