/*
 * Brings the model files into a directory and checks each by size and SHA-256 before reporting
 * success. init_models_async claims a flag shared between callers, then init_models_claimed runs
 * ensure_models, which tests each file with verify_file, hands bad ones to download_one and tests
 * the whole set again at the end. download_one walks the source's bases in order, fetching through
 * one Client into a .part file that is renamed once its digest matches. Progress goes out as
 * events on the given sink, and the process-wide source sits behind a mutex.
 */
#include "ai/downloader.h"

#include <curl/curl.h>
#include <libsoup/soup.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/event_sink.h"
#include "base/sha256.h"
#include "base/thread_annotations.h"

namespace kavo::ai {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kavo::ai::downloader";
constexpr std::uint64_t kSpareBytes = 524288000;  // 500 MiB beyond the file

// The files of one pinned revision of the model repository: a later change of
// its main branch cannot make the pinned digests fail verification.
const char* kRepoPath =
    "/onnx-community/siglip2-base-patch16-224-ONNX/resolve/ba1f3b0843f24bc5417d38e19c37b287d719b2f4";
// The public mirror, then the hub.
const char* kMirror = "https://hf-mirror.com";
const char* kHub = "https://huggingface.co";

// Sizes and digests belong to the revision in kRepoPath, so the three must change together.
ModelSource make_product_source() {
  ModelSource s;
  const std::string base = std::string(kMirror) + kRepoPath;
  s.files = {
      {"vision_model_fp16.onnx", base + "/onnx/vision_model_fp16.onnx",
       "a1959f7bd3993a607e48839f6d01e25b876fe76afda301b028b78eef68aabd95", 186039516},
      {"text_model_fp16.onnx", base + "/onnx/text_model_fp16.onnx",
       "711da56ada0a4aa11c7dd3320df741081a3cae4f0ae1b5e5c6d5b294738d0eb0", 564862230},
      {"tokenizer.json", base + "/tokenizer.json",
       "cb9140fae3ac5122c972d37adf83e1248471a38147ad76f8215c8872c6fd8322", 34363039},
  };
  // The first base must be the one the file URLs start with: url_on_base swaps that prefix for
  // each later base, and leaves a URL without it unchanged.
  s.bases = {kMirror, kHub};
  return s;
}

// The source set for the process (tests and the test host set their own).
// Model tasks run detached and may still ask for the source while the
// process exits, after static destructors: the holder is never destroyed.
struct SourceHolder {
  base::Mutex lock;
  // Empty until set_model_source is called; model_source then falls back to product_source.
  std::optional<ModelSource> source GUARDED_BY(lock);
};

SourceHolder& source_holder() {
  static SourceHolder* const h = new SourceHolder;
  return *h;
}

// Call it right after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// Lets a digest written in upper-case hex match a lower-case one. The casts matter because tolower
// is undefined for negative char values.
bool eq_ignore_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The reason phrase of every registered status from the HTTP library; it
// answers "Unknown Error" for the rest, which get the code alone.
std::string http_status_text(long code) {
  const char* r = code > 0 && code < 1000 ? soup_status_get_phrase(guint(code)) : nullptr;
  if (!r || std::string_view(r) == "Unknown Error") return fmt::format("HTTP {}", code);
  return fmt::format("HTTP {} {}", code, r);
}

// Rewrites a URL from the first base to another, replacing every occurrence and not just the
// leading one: with first "A" and base "B", "A/x/A" becomes "B/x/B". An empty first is turned away
// at once, since searching for it would match everywhere and never advance.
std::string url_on_base(const std::string& url, const std::string& first, const std::string& base) {
  if (first.empty() || url.rfind(first, 0) != 0) return url;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = url.find(first, pos);
    if (hit == std::string::npos) break;
    out.append(url, pos, hit - pos);
    out += base;
    pos = hit + first.size();
  }
  out.append(url, pos);
  return out;
}

// A missing or unreadable file counts as length 0, so download_one then asks for the whole file
// instead of a range.
std::uint64_t file_len(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// What one GET came to.
enum class Outcome { Complete, NoResponse, TimedOut, RangeRefused, BadStatus, FileError, BodyError };

// status stays 0 when no HTTP answer arrived; error is empty for Complete.
struct Fetch {
  Outcome outcome = Outcome::Complete;
  long status = 0;
  std::string error;
};

// One HTTP client for a whole initialisation.
class Client {
 public:
  // Keeps a reference to the source, which must outlive the client. Creating the handle can fail,
  // so ok() has to be checked before get().
  explicit Client(const ModelSource& src) : src_(src), curl_(curl_easy_init()) {}
  ~Client() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  bool ok() const { return curl_ != nullptr; }

  // GET url into the part file, from byte `from` (a Range request when > 0).
  // `on_chunk` gets the part file's length after each chunk written.
  template <class F>
  Fetch get(const std::string& url, const fs::path& part, std::uint64_t from, F on_chunk) {
    // The initialisers are positional and follow the field order of Sink, so a field added in the
    // middle shifts them. progress and curl are filled in below.
    Sink sink{part, from > 0, nullptr, false, 0, {}, false, 0};
    std::function<void(std::uint64_t)> progress = on_chunk;
    sink.progress = &progress;
    // Clears the options of the previous GET, above all its Range, while the handle keeps its live
    // connections for reuse.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "kavo-model-downloader");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!src_.extra_ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, src_.extra_ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(src_.connect_timeout).count()));
    // A transfer slower than this limit for low_speed_time ends as a timeout. There is no limit on
    // the total time, so a slow but steady download of a large file may run on.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, src_.low_speed_limit);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(src_.low_speed_time.count()));
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
    // libcurl may leave the buffer untouched on failure, so clearing it keeps curl_text from
    // repeating the message of an earlier GET.
    errbuf_[0] = 0;
    std::string range;
    if (from > 0) {
      // An open-ended range: with 1000 bytes on disk, "1000-" asks for byte 1000 to the end.
      range = std::to_string(from) + "-";
      curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::write_cb);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
    sink.curl = curl_;

    const CURLcode rc = curl_easy_perform(curl_);
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    Fetch f;
    f.status = code;
    // Writes are buffered, so a full disk may show only at the flush or the close; both count. The
    // errno of a failed flush is saved because fclose can overwrite it.
    auto close_file = [&]() -> bool {
      if (!sink.file) return true;
      const bool good = std::fflush(sink.file) == 0 && !std::ferror(sink.file);
      const int saved = errno;
      const bool closed = std::fclose(sink.file) == 0;
      sink.file = nullptr;
      if (!good || !closed) {
        errno = good ? errno : saved;
        return false;
      }
      return true;
    };
    // Tested before rc: a failed write aborts the transfer, and the resulting curl error would
    // otherwise pass for a broken body.
    if (sink.file_failed) {
      close_file();
      return {Outcome::FileError, code, sink.file_error};
    }
    // A refused status also aborts the transfer, but there the status is what matters, so it goes
    // on to the checks below.
    if (rc != CURLE_OK && !sink.refused) {
      const std::string text = curl_text(rc);
      close_file();
      // Comes before the status tests because a transfer can stall after a 200 or 206. Reported as
      // TimedOut, it lets download_one resume at the next base; as BodyError it would end the
      // download. A connect timeout lands here too, not in NoResponse.
      if (rc == CURLE_OPERATION_TIMEDOUT) return {Outcome::TimedOut, code, text};
      if (code == 0) return {Outcome::NoResponse, code, text};
      if (code >= 200 && code <= 299) return {Outcome::BodyError, code, text};
      return {Outcome::BadStatus, code, http_status_text(code)};
    }
    if (code == 416) return {Outcome::RangeRefused, code, http_status_text(code)};
    if (code < 200 || code > 299) return {Outcome::BadStatus, code, http_status_text(code)};
    // An answer with an empty body may never reach write_cb, so the part file is opened here to
    // create it, or to empty it on a restart.
    if (!sink.file && !open_part(sink, code)) return {Outcome::FileError, code, sink.file_error};
    if (!close_file()) return {Outcome::FileError, code, errno_text()};
    return f;
  }

 private:
  // State shared between get and the write callback for one GET. file stays null until the first
  // accepted chunk, and length counts the whole part file, including bytes from earlier GETs.
  struct Sink {
    fs::path part;
    bool range_sent;
    FILE* file;
    bool refused;  // a status we do not take a body from
    std::uint64_t length;
    std::string file_error;
    bool file_failed;
    long code;
    std::function<void(std::uint64_t)>* progress = nullptr;
    CURL* curl = nullptr;
  };

  static bool open_part(Sink& s, long code) {
    // A whole file (200) in answer to a Range request starts the part over.
    const bool restart = code == 200 && s.range_sent;
    // Append mode continues a 206 answer after the bytes already there. Appending a full 200 body
    // to them would corrupt the file, hence the truncating mode for a restart.
    s.file = std::fopen(s.part.c_str(), restart ? "wb" : "ab");
    if (!s.file) {
      s.file_error = errno_text();
      s.file_failed = true;
      return false;
    }
    s.length = restart ? 0 : file_len(s.part);
    return true;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<Sink*>(user);
    const size_t len = size * n;
    // The status is known only once the answer arrives, so the file is opened at the first chunk.
    // An error page is thus refused before it can touch the part file.
    if (!s.file) {
      long code = 0;
      curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200 || code > 299) {
        s.refused = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (!open_part(s, code)) return CURL_WRITEFUNC_ERROR;
    }
    if (std::fwrite(data, 1, len, s.file) != len) {
      s.file_error = errno_text();
      s.file_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // After resuming at 1000 bytes, a chunk of 200 reports 1200, so progress carries on instead of
    // starting from zero.
    s.length += len;
    (*s.progress)(s.length);
    return len;
  }

  std::string curl_text(CURLcode rc) const {
    return errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  }

  const ModelSource& src_;
  CURL* curl_;
  char errbuf_[CURL_ERROR_SIZE];
};

// Fetches one file, trying each base in turn. base and span place it on the overall progress
// scale: the second of three files has 1/3 and 1/3, so half of it reads 0.5.
Result<bool, AppError> download_one(Client& client, const fs::path& dir, const ModelSpec& spec,
                                    base::EventSink* app, float base, float span,
                                    const ModelSource& src) {
  const std::uint64_t free = free_space(dir);
  const std::uint64_t need = spec.size + kSpareBytes;
  // A result of 0 means the free space is unknown and skips the check. For the 34,363,039-byte
  // tokenizer the need is 558,651,039 bytes, shown as 532MB since the shift rounds down.
  if (free != 0 && free < need) {
    return Err(AppError::Download(
        fmt::format("not enough disk space: need ~{}MB, have {}MB", need >> 20, free >> 20)));
  }
  const fs::path target = dir / spec.name;
  const fs::path part = dir / (spec.name + ".part");
  // Bytes left by an earlier run are not resumed; resuming happens only within this call, between
  // tries and bases.
  remove_quietly(part);
  std::string last_error;
  const std::string first = src.bases.empty() ? std::string() : src.bases.front();

  for (const std::string& b : src.bases) {
    const std::string url = url_on_base(spec.url, first, b);
    emit_download_event(app, "downloading", spec.name, "downloading from " + b, std::nullopt, b, base);
    int failed_sends = 0;
    bool complete = false;
    for (;;) {
      const std::uint64_t from = file_len(part);
      Fetch f = client.get(url, part, from, [&](std::uint64_t len) {
        // The cap keeps a body longer than expected from passing this file's share, and the lower
        // bound of 1 avoids dividing by zero.
        const float frac = static_cast<float>(std::min(len, spec.size)) /
                           static_cast<float>(std::max<std::uint64_t>(spec.size, 1));
        emit_download_event(app, "downloading", spec.name, "", std::nullopt, b, base + span * frac);
      });
      if (f.outcome == Outcome::Complete) {
        complete = true;
        break;
      }
      // No answer at all is worth retrying on the same base: three such failures, each followed by
      // the wait, before moving on. The count starts afresh for each base.
      if (f.outcome == Outcome::NoResponse) {
        last_error = f.error;
        ++failed_sends;
        std::this_thread::sleep_for(src.retry_wait);
        if (failed_sends >= 3) break;
        continue;
      }
      // The part file is already as long as the remote file or longer, so it is dropped and
      // fetched from byte 0.
      if (f.outcome == Outcome::RangeRefused && from > 0) {
        remove_quietly(part);
        continue;
      }
      // These end the whole download without trying further bases. The part file stays behind
      // until ensure_models removes it before the next attempt.
      if (f.outcome == Outcome::FileError || f.outcome == Outcome::BodyError) {
        return Err(AppError::Download(f.error));
      }
      // A status outside 2xx, a refused Range on an empty part file, or a
      // stalled transfer: next base, the part file kept for resuming.
      last_error = f.error;
      break;
    }
    if (!complete) continue;

    const std::uint64_t got = file_len(part);
    std::error_code ec;
    if (!fs::exists(part, ec)) {
      last_error = "No such file or directory";
      continue;
    }
    // The part file is kept: the next base can resume a short one, while one that is too long
    // normally draws a 416 there and starts over.
    if (got != spec.size) {
      last_error = fmt::format("size mismatch: expected {}, got {}", spec.size, got);
      continue;
    }
    // Here base:: still means the namespace despite the parameter of that name, as lookup before
    // :: ignores variables.
    auto digest = base::sha256_hex(part);
    if (!digest) {
      last_error = digest.error();
      continue;
    }
    if (!eq_ignore_ascii_case(*digest, spec.sha256)) {
      last_error = fmt::format("expected {}, got {}", spec.sha256, *digest);
      emit_download_event(app, "verifying", spec.name, "hash mismatch, switching mirror",
                 fmt::format("Expected {}, Got {}", spec.sha256, *digest), b, base + span);
      // The length is right but the content is not, so resuming would be pointless; the next base
      // must send the file from the start.
      remove_quietly(part);
      continue;
    }
    // Both names are in one directory, so the target name appears only with content that has
    // passed the size and digest checks.
    fs::rename(part, target, ec);
    if (ec) return Err(AppError::Download(ec.message()));
    emit_download_event(app, "locked", spec.name, "verified", std::nullopt, b, base + span);
    return true;
  }
  remove_quietly(part);
  return Err(AppError::Download(fmt::format("all mirrors failed for {}: {}", spec.name,
                                            last_error.empty() ? "unknown" : last_error)));
}

}  // namespace

const ModelSource& product_source() {
  static const ModelSource* const s = new ModelSource(make_product_source());  // never destroyed, as above
  return *s;
}

// Affects later calls of model_source; an initialisation already running keeps the copy it took.
void set_model_source(ModelSource source) {
  SourceHolder& h = source_holder();
  base::MutexLock g(h.lock);
  h.source = std::move(source);
}

// Returns a copy, so the caller can use it after the lock is released.
ModelSource model_source() {
  SourceHolder& h = source_holder();
  base::MutexLock g(h.lock);
  return h.source ? *h.source : product_source();
}

// An empty result means the file is good; otherwise it holds the reason. The size is compared
// first, which spares reading and hashing hundreds of megabytes when it is already wrong.
std::optional<std::string> verify_file(const fs::path& dir, const ModelSpec& spec) {
  std::error_code ec;
  const fs::path p = dir / spec.name;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return "missing";
  const auto len = fs::file_size(p, ec);
  if (ec) return "missing";
  if (len != spec.size) return fmt::format("size mismatch: expected {}, got {}", spec.size, len);
  auto digest = base::sha256_hex(p);
  if (!digest) return digest.error();
  if (!eq_ignore_ascii_case(*digest, spec.sha256))
    return fmt::format("expected {}, got {}", spec.sha256, *digest);
  return std::nullopt;
}

// Counts the blocks open to unprivileged users, in units of f_frsize. Failure gives 0, which
// download_one reads as unknown.
std::uint64_t free_space(const fs::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A null sink makes this a no-op, so callers need no check. mismatch becomes JSON null when
// absent, keeping the key in every event.
void emit_download_event(base::EventSink* app, const std::string& status, const std::string& file_name,
                const std::string& message, const std::optional<std::string>& mismatch,
                const std::string& mirror, float progress) {
  if (!app) return;
  Json j = Json::object();
  j["status"] = status;
  j["file_name"] = file_name;
  j["progress"] = base::float32_json(progress);
  j["message"] = message;
  j["sha256_mismatch"] = mismatch ? Json(*mismatch) : Json(nullptr);
  j["mirror"] = mirror;
  // A failing listener must not stop the download. Progress events are also sent from inside a
  // libcurl callback, where an exception would unwind through C code.
  try {
    app->emit("model-download", j);
  } catch (...) {
  }
}

// Any kind other than Degraded is announced as verified. The "-" stands for no particular file or
// mirror.
void emit_model_status(base::EventSink* app, const ModelStatus& status) {
  if (status.kind == ModelStatus::Kind::Degraded) {
    emit_download_event(app, "error", "-", "AI degraded: " + status.text, std::nullopt, "-", 1.0f);
  } else {
    emit_download_event(app, "locked", "-", "all models verified", std::nullopt, "-", 1.0f);
  }
}

Result<std::string, AppError> ensure_models(base::EventSink* app, const fs::path& dir) {
  // The temporary source lives until the call returns, which covers the reference held by the
  // Client inside.
  return ensure_models(app, dir, model_source());
}

Result<std::string, AppError> ensure_models(base::EventSink* app, const fs::path& dir,
                                            const ModelSource& src) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(AppError::Io(ec));
  static std::once_flag curl_once;
  // Global setup runs once per process and before the first handle is created.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Client client(src);
  if (!client.ok()) return Err(AppError::Download("failed to create the HTTP client"));

  const float n = static_cast<float>(src.files.size());
  const float span = 1.0f / n;
  for (size_t i = 0; i < src.files.size(); ++i) {
    const ModelSpec& spec = src.files[i];
    const float base = static_cast<float>(i) / n;
    // Files that already pass are kept and only reported, so a complete directory needs no network
    // access.
    auto reason = verify_file(dir, spec);
    if (!reason) {
      emit_download_event(app, "locked", spec.name, "verified (cached)", std::nullopt, "-", base + span);
      continue;
    }
    base::log_warn(kTarget, "model {} invalid ({}), redownloading", spec.name, *reason);
    remove_quietly(dir / spec.name);
    remove_quietly(dir / (spec.name + ".part"));
    KAVO_TRY(download_one(client, dir, spec, app, base, span, src));
  }
  // Tests every file again, cached ones included, so success describes the directory as it is at
  // the end and not as it was when each file was handled.
  for (const ModelSpec& spec : src.files) {
    if (auto reason = verify_file(dir, spec))
      return Err(AppError::Model(fmt::format("{}: {}", spec.name, *reason)));
  }
  emit_download_event(app, "locked", "-", "all models verified", std::nullopt, "-", 1.0f);
  return std::string("cpu");
}

Result<std::string> init_models_async(base::EventSink* app, const fs::path& dir,
                                      std::atomic<bool>& downloading) {
  // exchange sets the flag and tells whether it was already set, so of several simultaneous
  // callers just one goes on to download.
  if (downloading.exchange(true, std::memory_order_acq_rel)) {
    // Another initialisation is at work: look at what it left.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ModelSource src = model_source();
    for (const ModelSpec& spec : src.files) {
      // A set result is a fault, so one bad file is enough to answer "models not ready". The flag
      // is left alone here, as it belongs to the other caller.
      if (verify_file(dir, spec)) return Err("models not ready");
    }
    return std::string("cpu");
  }
  return init_models_claimed(app, dir, downloading);
}

// The caller must already have set downloading, as init_models_async does; this function clears it
// once ensure_models returns.
Result<std::string> init_models_claimed(base::EventSink* app, const fs::path& dir,
                                        std::atomic<bool>& downloading) {
  auto r = ensure_models(app, dir);
  // Cleared before the result is examined, so a failed run also lets a later call try again.
  downloading.store(false, std::memory_order_release);
  if (!r) {
    const std::string text = r.error().to_string();
    base::log_error(kTarget, "model init failed: {}", text);
    return Err(text);
  }
  return std::move(*r);
}

}  // namespace kavo::ai
