// The browser client's files under /app/ on the application port: served from memory with strict
// headers and versioned references when web_client is on; refused outside the folder; and the
// API, and /app/ itself while the client is off, answered exactly as without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/InstallSettings.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempFolder.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A small client: a page, a script importing another from a subfolder, a style; a secret beside
// the folder and a link inside it that points at the secret.
void WriteClient(const fs::path& folder, const std::string& scriptText = "export const x = 1;\n") {
  Write(folder / "web" / "index.html",
        "<!doctype html><link rel=\"stylesheet\" href=\"style.css\"><script type=\"module\" src=\"app.js\"></script>"
        "<a href=\"https://example.org/x.js\">elsewhere</a><p>It's here</p>");
  Write(folder / "web" / "app.js", "import { x } from './lib/x.js';\nconsole.log(\"app.js\", x);\n");
  Write(folder / "web" / "lib" / "x.js", scriptText);
  Write(folder / "web" / "style.css", "body { color: black; }\n");
  Write(folder / "secret.txt", "not for the web\n");
  fs::create_symlink(folder / "secret.txt", folder / "web" / "link.txt");
}

THttpResult Get(TServerFixture& fx, const std::string& target, const std::string& method = "GET",
                const std::string& body = "") {
  TRequest r;
  r.Method = method;
  r.Target = target;
  r.Body = body;
  r.ContentType = body.empty() ? "" : kFormContentType;
  return fx.Request(r);
}

std::string VersionIn(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(app\.js\?v=([0-9a-f]+))")) ? m[1].str() : "";
}

void ExpectStrictHeaders(const THttpResult& r, const std::string& what) {
  const std::string policy = r.Header("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << what;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << what;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << what;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << what;
}

class WebClientTest : public ::testing::Test {
 protected:
  void StartWith(bool on) {
    WriteClient(fx.Folder());
    fx.Server().SetWebClient(on);
    fx.Start();
  }
  TServerFixture fx;
};

TEST_F(WebClientTest, ServesTheFilesWithStrictHeadersAndVersionedReferences) {
  StartWith(true);
  const THttpResult page = Get(fx, "/app/");
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");  // the entry page is always asked again
  ExpectStrictHeaders(page, "index.html");
  const std::string version = VersionIn(page.Body);
  ASSERT_EQ(version.size(), 16u) << page.Body;
  EXPECT_NE(page.Body.find("href=\"style.css?v=" + version + "\""), std::string::npos) << page.Body;
  EXPECT_NE(page.Body.find("href=\"https://example.org/x.js\""), std::string::npos);  // not ours: as written
  EXPECT_NE(page.Body.find("It's here"), std::string::npos);
  EXPECT_EQ(Get(fx, "/app/index.html").Body, page.Body);

  const THttpResult script = Get(fx, "/app/app.js?v=" + version);
  ASSERT_EQ(script.Status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.Header("Cache-Control"), "public, max-age=31536000, immutable");
  ExpectStrictHeaders(script, "app.js");
  EXPECT_NE(script.Body.find("from './lib/x.js?v=" + version + "'"), std::string::npos) << script.Body;
  EXPECT_NE(script.Body.find("console.log(\"app.js\", x)"), std::string::npos) << script.Body;  // no import: as written
  // Asked for under another version (an old page), the file is not to be kept.
  EXPECT_EQ(Get(fx, "/app/app.js").Header("Cache-Control"), "no-cache");
  EXPECT_EQ(Get(fx, "/app/app.js?v=0000").Header("Cache-Control"), "no-cache");
  EXPECT_EQ(Get(fx, "/app/style.css?v=" + version).Header("Content-Type"), "text/css; charset=utf-8");
  const THttpResult head = Get(fx, "/app/lib/x.js", "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_TRUE(head.Body.empty());

  // Files are read once: a change on disk shows only after a restart, under a new version.
  Write(fx.Folder() / "web" / "lib" / "x.js", "export const x = 2;\n");
  EXPECT_EQ(Get(fx, "/app/lib/x.js").Body, "export const x = 1;\n");
  fx.Stop();
  TServerFixture again;
  WriteClient(again.Folder(), "export const x = 2;\n");
  again.Server().SetWebClient(true);
  again.Start();
  const std::string changed = VersionIn(Get(again, "/app/").Body);
  EXPECT_EQ(changed.size(), 16u);
  EXPECT_NE(changed, version);
}

TEST_F(WebClientTest, RefusesWhatIsNoFileOfTheClient) {
  StartWith(true);
  struct TCase {
    const char* Method;
    const char* Target;
    int Status;
  };
  const TCase cases[] = {
      {"GET", "/app/../secret.txt", 400},     {"GET", "/app/%2e%2e/secret.txt", 400},
      {"GET", "/app/..%2fsecret.txt", 400},   {"GET", "/app/lib/..%2f..%2fsecret.txt", 400},
      {"GET", "/app/%5c..%5csecret.txt", 400}, {"GET", "/app//etc/passwd", 400},
      {"GET", "/app/link.txt", 404},          {"GET", "/app/lib/", 404},
      {"GET", "/app/lib", 404},               {"GET", "/app/nothing.js", 404},
      {"GET", "/app/INDEX.HTML", 404},        {"POST", "/app/index.html", 405},
      {"PUT", "/app/index.html", 501},
  };
  for (const TCase& c : cases) {
    const THttpResult r = Get(fx, c.Target, c.Method);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target;
    EXPECT_EQ(r.Body.find("not for the web"), std::string::npos) << c.Target;
    if (c.Status != 501) ExpectStrictHeaders(r, c.Target);
  }
  const THttpResult moved = Get(fx, "/app");
  EXPECT_EQ(moved.Status, 301);
  EXPECT_EQ(moved.Header("Location"), "/app/");
  EXPECT_EQ(Get(fx, "/app/", "GET", std::string(64, 'x')).Status, 413);  // a file request carries no body
}

// Off (the setting's default): /app/ is a path like any other the API does not know, and with the
// client on the API's replies are what they were.
TEST_F(WebClientTest, OffByDefaultAndTheApiUnchanged) {
  TServerFixture on;
  WriteClient(on.Folder());
  on.Server().SetWebClient(true);
  on.Start();
  StartWith(false);
  EXPECT_FALSE(TInstallSettings().WebClient);

  const THttpResult offPage = Get(fx, "/app/");
  const THttpResult unknown = Get(fx, "/nothing/");
  EXPECT_EQ(offPage.Status, unknown.Status);
  EXPECT_EQ(offPage.Body.find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(offPage.Header("Content-Security-Policy"), "");
  const std::string notAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
  EXPECT_EQ(fx.Post("/app/", "<r><sessionid>x</sessionid></r>").Body, notAuthorized);

  for (TServerFixture* server : {&fx, &on}) {
    const THttpResult refused = server->Post("/", "<r/>");
    EXPECT_EQ(refused.Status, 200);
    EXPECT_EQ(refused.Body, notAuthorized);
    EXPECT_EQ(refused.Header("Content-Type"), "text/html");
    EXPECT_EQ(refused.Header("Content-Security-Policy"), "");
    EXPECT_EQ(server->Post("/GetUsers", "<r><sessionid>x</sessionid></r>").Body, notAuthorized);
  }
}

// Setup turns the client on for a new installation; a settings file without the key keeps it off,
// and a value other than on or off is refused.
TEST(WebClientSetting, NewInstallationsOnOlderOnesOff) {
  TTempFolder folder("qvweb");
  PrepareProgramFolder(folder.Path(), "admin", "Adm-Passw0rd-1", false);
  EXPECT_TRUE(LoadInstallSettings(folder.Path()).WebClient);

  TTempFolder older("qvweb");
  Write(older.Path() / "quorvane.conf", "default_management_password=abcdefabcdef\n");
  EXPECT_FALSE(LoadInstallSettings(older.Path()).WebClient);
  Write(older.Path() / "quorvane.conf", "web_client = off\n");
  EXPECT_FALSE(LoadInstallSettings(older.Path()).WebClient);
  Write(older.Path() / "quorvane.conf", "web_client=yes\n");
  EXPECT_THROW(LoadInstallSettings(older.Path()), std::runtime_error);
}

}  // namespace
}  // namespace qv::test
