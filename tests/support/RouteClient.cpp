/*
 * Sends test requests along one of two routes chosen at construction: straight to a
 * TProcessorClient, or as HTTPS posts to a started TServerFixture. The constructor sets exactly
 * one of processor_ and server_, and Call checks processor_ first. On either route the constructor
 * logs in once and keeps the session in session_.
 */
#include "tests/support/RouteClient.h"

#include "tests/support/SessionRequest.h"

namespace qv::test {

std::string RouteName(const ::testing::TestParamInfo<TRoute>& info) {
  // Gives the parameterized tests the suffixes Processor and Service.
  return info.param == TRoute::Processor ? "Processor" : "Service";
}

void PrintTo(TRoute route, std::ostream* out) { *out << (route == TRoute::Processor ? "processor" : "service"); }

TRouteClient::TRouteClient(const TProgramFolder& folder, TRoute route, std::size_t keepOpen) {
  if (route == TRoute::Processor) {
    processor_ = std::make_unique<TProcessorClient>(folder.DatabaseFile(), keepOpen);
    // On the processor route the session is the user id, passed as sessionUserId on every call.
    session_ = processor_->LoginUserId();
    return;
  }
  server_ = std::make_unique<TServerFixture>(folder.Home());
  server_->Start();
  // On the service route the session id from the /Login reply is put into each request body by
  // WithSession.
  session_ = ServiceLogin(*server_, kAdminUser, kAdminPassword);
}

TRouteClient::~TRouteClient() = default;

std::string TRouteClient::Call(const std::string& path, const std::string& xml) {
  if (processor_) {
    try {
      return processor_->Call(path, xml, session_);
    } catch (const std::exception&) {
      // Any exception becomes "!raised", so tests compare reply texts the same way on both routes.
      return "!raised";
    }
  }
  const THttpResult reply = server_->Post(path, WithSession(xml, session_));
  if (reply.Status != 200) return "!status " + std::to_string(reply.Status);
  // EXPECT_EQ records a failure but lets the body still be returned.
  EXPECT_EQ(reply.Header("content-type"), "text/html") << path;
  return reply.Body;
}

}  // namespace qv::test
