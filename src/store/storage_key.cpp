#include "store/storage_key.h"

#include "base/utf8.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace kavo::store {

namespace {

// UTF-8 -> UTF-16 with U+FFFD for every invalid sequence.
std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string out(static_cast<size_t>(len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), len, &len, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::string to_utf8(const std::u16string& text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), &status);
  std::string out(static_cast<size_t>(len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len, &len, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::u16string in = to_utf16(text);
  if (in.empty()) return {};
  // Lower-casing may lengthen the text (one character to several).
  std::u16string out(in.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                               static_cast<int32_t>(in.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return to_utf8(in);
    out.resize(static_cast<size_t>(len));
    return to_utf8(out);
  }
  return to_utf8(in);
}

std::string normalize_storage_path(std::string_view path) {
  std::string abs;
  if (!path.empty() && path.front() == '/') {
    abs.assign(path);
  } else {
    std::string cwd = current_dir();
    if (cwd.empty()) {
      abs.assign(path);
    } else {
      abs = cwd;
      if (abs.back() != '/') abs.push_back('/');
      abs.append(path);
    }
  }
  // Only the text form: invalid UTF-8 (possible in the current directory)
  // becomes U+FFFD. Letter case stays: Linux tells Photos from photos.
  std::string key = base::lossy_utf8(abs);
  for (char& c : key)
    if (c == '\\') c = '/';
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace kavo::store
