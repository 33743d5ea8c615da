#pragma once
// Shared pieces of the emulator's own tests: one emulator per suite, reset
// before each test, and small HTTPS helpers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/farm_emulator_process.hpp"

namespace pmf::test {

using nlohmann::json;

struct Answer {
  int status = 0;
  json body;  // null when not JSON
  std::string text;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { farm_ = std::make_unique<FarmEmulatorProcess>(); }
  static void TearDownTestSuite() { farm_.reset(); }
  void SetUp() override { farm_->reset(); }

  static FarmEmulatorProcess& farm() { return *farm_; }

  // A call to the farm API (path relative to "/api/v2").
  static Answer api(const std::string& method, const std::string& path, const json& body = nullptr,
                    const std::string& token = "", httplib::Headers extra = {}) {
    auto cli = farm().api_client();
    if (!token.empty()) extra.emplace("Authorization", "Bearer " + token);
    std::string full = "/api/v2" + path;
    std::string payload = body.is_null() ? "null" : body.dump();
    httplib::Result r = method == "GET"      ? cli->Get(full.c_str(), extra)
                        : method == "DELETE" ? cli->Delete(full.c_str(), extra, payload, "application/json")
                                             : cli->Post(full.c_str(), extra, payload, "application/json");
    if (!r) throw std::runtime_error("api " + path + ": " + httplib::to_string(r.error()));
    Answer a{r->status, json::parse(r->body, nullptr, false), r->body, r->headers};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }

  // Signs in and answers {access, refresh} from the default token shape.
  static std::pair<std::string, std::string> sign_in(const std::string& user, const std::string& password) {
    Answer a = api("POST", "/auth/credentials", json{{"username", user}, {"password", password}});
    if (a.status != 200) throw std::runtime_error("sign-in failed: " + a.text);
    return {a.body["data"]["token"], a.body["data"]["refresh_token"]};
  }

  static inline std::unique_ptr<FarmEmulatorProcess> farm_;
};

// The JSON payload of a JWT-shaped token (base64url, no padding).
inline json jwt_payload(const std::string& token) {
  auto a = token.find('.'), b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  std::string seg = token.substr(a + 1, b - a - 1), out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : seg) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return nullptr;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return json::parse(out, nullptr, false);
}

}  // namespace pmf::test
