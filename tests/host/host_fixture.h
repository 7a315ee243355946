// Tests that drive kavo-test-host over HTTP: a command invoked as the page
// invokes it, and a fixture with one host on a home of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "host_process.h"
#include "support/temp_dir.h"

namespace kavo::test {

// POST /invoke/<name> with `args` as JSON: the status and the parsed body,
// {0, null} when no answer came.
inline std::pair<int, Json> invoke_on(httplib::Client& client, const std::string& name, const Json& args) {
  auto res = client.Post(("/invoke/" + name).c_str(), args.dump(), "application/json");
  if (!res) return {0, nullptr};
  return {res->status, Json::parse(res->body, nullptr, false)};
}

// One host on `home` and a client to it (read timeout 20 s); skipped where
// KAVO_TEST_HOST does not name the host program.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVO_TEST_HOST")) GTEST_SKIP() << "KAVO_TEST_HOST is not set";
    start();
  }
  // Ends the host there is and starts a new one on the same home.
  void start() {
    host.reset();
    host = std::make_unique<HostProcess>(home.path());
    ASSERT_GT(host->port(), 0) << "first line: " << host->first_line();
    client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
    client->set_read_timeout(20, 0);
  }
  std::pair<int, Json> invoke(const std::string& name, const Json& args) { return invoke_on(*client, name, args); }

  TempDir home;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace kavo::test
