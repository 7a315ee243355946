// The update manifest reader on any text: an answer that can always be sent
// to the page, an update only with a remote digest that differs from ours.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (kavo::base::set_log_max_level(kavo::base::LogLevel::Error), true);
  (void)quiet;
  const std::string local(64, 'a');
  // The check hands the reader the body made valid UTF-8, as here.
  const std::string text = kavo::base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const kavo::update::UpdateInfo info = kavo::update::evaluate_update(text, local, kavo::update::kPlatformKey);
  FUZZ_CHECK(info.local_sha == local);
  if (info.available) FUZZ_CHECK(info.remote_sha && *info.remote_sha != local);
  kavo::base::Json j;
  to_json(j, info);
  FUZZ_CHECK(kavo::base::is_valid_utf8(kavo::base::json_text(j)));
  return 0;
}
