// A loopback HTTPS server with a certificate made for the test, whose
// answers each test scripts per path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kavo::test {

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpsServer();
  ~HttpsServer();

  std::string origin() const;         // https://127.0.0.1:<port>
  const std::string& ca_file() const;  // the certificate to trust
  void on(const std::string& path, Handler h);
  // "path" or "path bytes=N-", one entry per request, in order.
  std::vector<std::string> requests() const;
  void clear_requests();

  // A body served with a Range-aware 200/206 answer.
  static Handler file(std::string body);

  // An https origin on a port where nothing listens.
  static std::string refused_origin();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::test
