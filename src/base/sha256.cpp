#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace kavo::base {
namespace {

constexpr std::size_t kChunk = 1 << 20;

using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

std::string to_hex(const Sha256Digest& digest, std::size_t bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes && i < digest.size(); ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

Result<std::string> sha256_hex(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Err(os_error(errno));
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err("sha256 unavailable");
  // The buffer holds a small file whole and one byte more (so that its
  // second read ends the loop) and is left uninitialised: the duplicate
  // finder digests thumbnails of ~10 KB by the hundred thousand, and a
  // zero-filled 1 MiB block, which the allocator maps afresh each time, cost
  // several times the hashing.
  struct stat st;
  std::size_t size = kChunk;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) < kChunk)
    size = std::max<std::size_t>(std::size_t(st.st_size) + 1, 4096);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.get(), size);
    if (n < 0) return Err(os_error(errno));  // no retry, also for EINTR
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  Sha256Digest md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  return to_hex(md);
}

}  // namespace kavo::base
