// A transport failure's kind is set where curl's result is known, and the
// command layer answers each kind one way, whatever curl's text says.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "command/cmd_error.hpp"
#include "util/http/client.hpp"
#include "util/http/curl_kind.hpp"

namespace pmf::util::http::test {
namespace {

using Kind = TransportError::Kind;

const std::string kUnreachable(command::kNetUnreachableMessage);
const std::string kNotBuilt = "could not build the request";

command::CmdError as_command(Kind kind, const std::string& text) {
  return command::into_command_error(std::make_exception_ptr(TransportError(kind, text)),
                                     command::TransportAnswer::unreachable);
}

TEST(TransportFailureKind, EachCurlResultHasOneKindAndOneCommandAnswer) {
  struct Row {
    CURLcode result;
    long redirects;
    Kind kind;
    std::string code, message;
  } rows[] = {
      {CURLE_COULDNT_CONNECT, 0, Kind::connect, "net.unreachable", kUnreachable},
      {CURLE_OPERATION_TIMEDOUT, 0, Kind::timeout, "net.unreachable", kUnreachable},
      {CURLE_COULDNT_RESOLVE_HOST, 0, Kind::dns, "net.unreachable", kUnreachable},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, Kind::proxy, "net.unreachable", kUnreachable},
      {CURLE_PEER_FAILED_VERIFICATION, 0, Kind::tls, "net.unreachable", kUnreachable},
      {CURLE_TOO_MANY_REDIRECTS, 10, Kind::redirect_refused, "net.unreachable", kUnreachable},
      // Only a redirect can make a scheme we did not ask for.
      {CURLE_UNSUPPORTED_PROTOCOL, 1, Kind::redirect_refused, "net.unreachable", kUnreachable},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, Kind::other, "net.unreachable", kUnreachable},
      {CURLE_RECV_ERROR, 0, Kind::other, "net.unreachable", kUnreachable},
      {CURLE_GOT_NOTHING, 0, Kind::other, "net.unreachable", kUnreachable},
      {CURLE_URL_MALFORMAT, 0, Kind::request_not_built, "internal", kNotBuilt},
      {CURLE_BAD_FUNCTION_ARGUMENT, 0, Kind::request_not_built, "internal", kNotBuilt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(curl_easy_strerror(row.result));
    const Kind kind = curl_failure_kind(row.result, row.redirects);
    EXPECT_EQ(kind_name(kind), kind_name(row.kind));
    // curl's own text, whatever it says, decides nothing.
    const command::CmdError e = as_command(kind, curl_easy_strerror(row.result));
    EXPECT_EQ(pmf::command::code_text(e.code), row.code);
    EXPECT_EQ(e.message, row.message);
  }
}

TEST(TransportFailureKind, TheRealClientToldARequestItCouldNotBuild) {
  const Client c = build_shared_http_client();
  for (const char* url : {"", "http://127.0.0.1:99999/", "http://[::1/", "http://exa mple.com/"}) {
    SCOPED_TRACE(url);
    Request r;
    r.url = url;
    try {
      c.send(r);
      ADD_FAILURE() << "sent";
    } catch (const TransportError& e) {
      EXPECT_EQ(kind_name(e.kind()), kind_name(Kind::request_not_built)) << e.what();
      EXPECT_EQ(as_command(e.kind(), e.what()).code, pmf::command::Code::internal);
    }
  }
  Request r;
  r.url = "http://127.0.0.1:1/";
  r.method = "PUT";
  r.body = StreamBody{};  // no reader
  try {
    c.send(r);
    ADD_FAILURE() << "sent";
  } catch (const TransportError& e) {
    EXPECT_EQ(kind_name(e.kind()), kind_name(Kind::request_not_built)) << e.what();
  }
}

}  // namespace
}  // namespace pmf::util::http::test
