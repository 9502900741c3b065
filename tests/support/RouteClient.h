// TRouteClient: requests that go one of two ways, so that one test runs through both: straight
// to a processor on the program folder's database, or over HTTPS to a real service on the folder.
// Either way the client logs in once as the administrator and every request carries that session.
//
//   class ReportsTest : public ::testing::TestWithParam<TRoute> { … TRouteClient client_{folder_, GetParam()}; };
//   INSTANTIATE_TEST_SUITE_P(Routes, ReportsTest, kBothRoutes, RouteName);
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {

enum class TRoute { Processor, Service };

inline const auto kBothRoutes = ::testing::Values(TRoute::Processor, TRoute::Service);
std::string RouteName(const ::testing::TestParamInfo<TRoute>& info);
void PrintTo(TRoute route, std::ostream* out);

class TRouteClient {
 public:
  // keepOpen: the attachments the processor route keeps open for concurrent requests.
  TRouteClient(const TProgramFolder& folder, TRoute route, std::size_t keepOpen = 2);
  ~TRouteClient();

  // The reply text. A failure that leaves the processor reads "!raised", a reply of the service
  // with another status than 200 "!status N"; a reply with 200 must be sent as text/html.
  std::string Call(const std::string& path, const std::string& xml);
  bool ThroughService() const { return server_ != nullptr; }

 private:
  std::unique_ptr<TProcessorClient> processor_;
  std::unique_ptr<TServerFixture> server_;
  std::string session_;  // the service's session id, or the processor's session user id
};

}  // namespace qv::test
