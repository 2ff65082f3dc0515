// The web client file routes on a real server: the built-in files with their
// types and cache rules, answered from the one copy the process keeps of
// each, the local sign-in token in the page (local mode only), a web folder
// read on every request with the built-in images as the fallback and the
// script joined from its parts when it holds no app.js, and the company
// logo's fallback to the built-in one.
#include "server/web_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "core/settings.h"
#include "server/server_state.h"
#include "tests/server/server_fixture.h"
#include "webclient/assets.h"
#include "webclient/script_parts.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ServerTest;
using norvane::testing::write_file;

constexpr char kNoStore[] = "no-store";
constexpr char kOneDay[] = "public, max-age=86400";

// The page of the built-in table with the token of `state`, as local mode
// serves it.
std::string local_page(const ServerState& state) { return with_local_token(embedded_index_html(), state.config.local_token); }

class WebRoutesTest : public ServerTest {
 protected:
  // A server on a fresh data directory; network mode on loopback, so that
  // the source check lets the test's client through.
  void start_with(bool network_mode, const fs::path& web_dir = {}) {
    ServerOptions options = options_for(temp_ / "data", 0);
    options.network_mode = network_mode;
    options.web_dir = web_dir;
    handle_ = start_on_free_port(options);
    client_ = client(handle_->port);
  }

  const ServerState& state() const { return *handle_->server_state; }

  httplib::Result get(const std::string& path) { return client_->Get(path); }

  std::unique_ptr<ServerHandle> handle_;
  std::unique_ptr<httplib::Client> client_;
};

TEST(LocalTokenTest, GoesRightBeforeTheFirstHeadEndOnly) {
  const std::string token = "0123456789abcdef01234567";
  EXPECT_EQ(with_local_token("<html><head><title>t</title></head><body></head></body>", token),
            "<html><head><title>t</title><meta name=\"norvane-local-token\" content=\"" + token +
                "\">\n</head><body></head></body>");
  EXPECT_EQ(with_local_token("<html><body>no head end</body>", token), "<html><body>no head end</body>");
  EXPECT_EQ(with_local_token("", token), "");
}

TEST_F(WebRoutesTest, ServesTheBuiltInFilesWithTheirTypesAndCacheRules) {
  start_with(false);
  struct Case {
    std::string path;
    std::string content_type;
    std::string cache_control;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", kNoStore, local_page(state())},
      {"/styles.css", "text/css; charset=utf-8", kNoStore, embedded_styles_css()},
      {"/app.js", "application/javascript; charset=utf-8", kNoStore, embedded_app_js()},
      {"/favicon.ico", "image/x-icon", kNoStore, *builtin_favicon_body()},
      {"/logo.jpg", "image/jpeg", kOneDay, *builtin_logo_body()},
      {"/company-logo", "image/jpeg", kNoStore, *builtin_logo_body()},
  };
  for (std::size_t i = 0; i < embedded_asset_count(); ++i) {
    const EmbeddedAsset& row = embedded_assets()[i];
    cases.push_back({row.path, row.content_type, kOneDay, hex_decode(row.hex)});
  }
  ASSERT_EQ(cases.size(), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache_control);
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->body, c.body);
    // Only the page carries the content security policy and refuses frames.
    EXPECT_EQ(res->has_header("Content-Security-Policy"), c.path == "/");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), c.path == "/" ? "DENY" : "");
  }
}

// The built-in files go out as the one copy the process keeps of each, never
// copied into an answer, so that a client that reads slowly pins a reference
// to it and not a copy of its own (the unread-answers test measures what
// that saves with the fonts). An answer's body is the process's bytes
// object itself: the accessor's, or for the page in local mode the one made
// with this server's token at start.
TEST_F(WebRoutesTest, BuiltInFilesAreAnsweredFromTheCopyOfTheProcess) {
  using Serve = std::function<void(const ServerState&, const HttpRequest&, HttpResponse&)>;
  const EmbeddedAsset& image = *find_embedded_asset("/icons/pwa-512x512.png");
  for (const bool network_mode : {false, true}) {
    SCOPED_TRACE(network_mode ? "network mode" : "local mode");
    handle_.reset();
    start_with(network_mode);
    const struct Case {
      const char* path;
      Serve serve;
      SharedBytes copy;
    } cases[] = {
        {"/", serve_index_html, network_mode ? embedded_page_body(kEmbeddedIndexHtml) : state().index_page},
        {"/styles.css", serve_styles_css, embedded_page_body(kEmbeddedStylesCss)},
        {"/app.js", serve_app_js, embedded_page_body(kEmbeddedAppJs)},
        {"/favicon.ico", serve_favicon, builtin_favicon_body()},
        {image.path,
         [&image](const ServerState& s, const HttpRequest& req, HttpResponse& res) {
           serve_embedded_asset(s, image, req, res);
         },
         embedded_asset_body(image)},
        {"/logo.jpg", serve_builtin_logo, builtin_logo_body()},
        {"/company-logo", serve_company_logo, builtin_logo_body()},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      ASSERT_NE(c.copy, nullptr);
      HttpRequest req;
      req.method = "GET";
      req.path = c.path;
      HttpResponse res;
      c.serve(state(), req, res);
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(res.body.empty()) << res.body.size() << " bytes of its own";
      EXPECT_EQ(res.shared_body.get(), c.copy.get());
    }
  }
}

TEST_F(WebRoutesTest, ThePageIsServedOnlyAtTheRoot) {
  start_with(false);
  for (const char* path : {"/index.html", "/webclient/index.html", "/icons/", "/styles.css/x"}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, R"({"error":"not_found","message":"接口不存在"})");
  }
}

TEST_F(WebRoutesTest, LocalModeInsertsExactlyOneTokenElement) {
  start_with(false);
  ASSERT_TRUE(std::regex_match(state().config.local_token, std::regex("[0-9a-f]{24}")));
  auto res = get("/");
  ASSERT_TRUE(res);
  const std::string element = "<meta name=\"norvane-local-token\" content=\"" + state().config.local_token + "\">\n";
  const std::string source = embedded_index_html();
  const std::size_t head_end = source.find("</head>");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(res->body.substr(head_end, element.size()), element);
  EXPECT_EQ(res->body.find("norvane-local-token"), res->body.rfind("norvane-local-token"));
  // Take the element out again and the source page remains.
  EXPECT_EQ(res->body.substr(0, head_end) + res->body.substr(head_end + element.size()), source);
}

TEST_F(WebRoutesTest, NetworkModeServesThePageByteForByte) {
  start_with(true);
  auto res = get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(embedded_index_html()));
  EXPECT_EQ(res->body.find("norvane-local-token"), std::string::npos);
}

TEST_F(WebRoutesTest, AWebFolderIsReadOnEveryRequestWithBuiltInImagesAsFallback) {
  const fs::path web = temp_ / "web";
  write_file(web / "index.html", "<html><head></head><body>one</body></html>\n");
  write_file(web / "favicon.ico", "folder icon");
  write_file(web / "icons" / "pwa-192x192.png", "folder png");
  start_with(false, web);

  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, with_local_token("<html><head></head><body>one</body></html>\n", state().config.local_token));

  // An edit shows at the next request; a page without "</head>" goes out as
  // it is, token or not.
  write_file(web / "index.html", "<p>two</p>\n");
  page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>two</p>\n");

  auto icon = get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->body, "folder icon");
  EXPECT_EQ(icon->get_header_value("Cache-Control"), kNoStore);

  auto own = get("/icons/pwa-192x192.png");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "folder png");
  EXPECT_EQ(own->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(own->get_header_value("Cache-Control"), kOneDay);

  auto fallback = get("/icons/pwa-512x512.png");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 200);
  EXPECT_EQ(fallback->body, hex_decode(find_embedded_asset("/icons/pwa-512x512.png")->hex));

  // The style sheet and script have no built-in fallback here; nor has a
  // page removed after the start.
  fs::remove(web / "index.html");
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"/styles.css", "前端文件不存在：styles.css"},
           {"/app.js", "前端文件不存在：app.js"},
           {"/", "前端文件不存在：index.html"}}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, R"({"error":"not_found","message":")" + message + R"("})");
  }
}

TEST_F(WebRoutesTest, AnEmptyPageFileInTheWebFolderIsNotFound) {
  const fs::path web = temp_ / "web";
  write_file(web / "index.html", "<html></html>\n");
  write_file(web / "app.js", "");
  start_with(true, web);
  auto res = get("/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"not_found","message":"前端文件不存在：app.js"})");
}

TEST_F(WebRoutesTest, AWebFolderWithoutAppJsServesItsScriptParts) {
  const fs::path web = temp_ / "web";
  write_file(web / "index.html", "<html></html>\n");
  write_file(web / "app" / "parts.txt", "second.js\nfirst.js\n");
  write_file(web / "app" / "first.js", "var first;\n");
  write_file(web / "app" / "second.js", "var second;\n");
  start_with(true, web);
  auto joined = get("/app.js");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, 200);
  EXPECT_EQ(joined->get_header_value("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(joined->body, std::string(kScriptPrologue) + "var second;\n\nvar first;\n\n" + kScriptEpilogue);

  // The folder's own app.js wins over its parts.
  write_file(web / "app.js", "var own;\n");
  auto own = get("/app.js");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "var own;\n");

  // A list naming a part that is not there serves no script.
  fs::remove(web / "app.js");
  write_file(web / "app" / "parts.txt", "first.js\nmissing.js\n");
  auto broken = get("/app.js");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 404);
  EXPECT_EQ(broken->body, R"({"error":"not_found","message":"前端文件不存在：app.js"})");
}

TEST_F(WebRoutesTest, TheSourceFolderServesTheScriptTheBuildEmbeds) {
  start_with(true, norvane::testing::source_dir() / "webclient");
  auto res = get("/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == embedded_app_js()) << "the folder's parts and the embedded script differ";
}

TEST_F(WebRoutesTest, TheCompanyLogoFallsBackToTheBuiltInOne) {
  start_with(false);
  write_file(temp_ / "data" / "assets" / "company-logo.png", "uploaded png");
  write_file(temp_ / "secret.png", "outside the data directory");
  struct Case {
    const char* stored;
    const char* content_type;
    std::string body;
  } cases[] = {
      {"assets/company-logo.png", "image/png", "uploaded png"},
      {"assets/company-logo.jpg", "image/jpeg", *builtin_logo_body()},  // file gone
      {"../secret.png", "image/jpeg", *builtin_logo_body()},
      {"/etc/hostname", "image/jpeg", *builtin_logo_body()},
      {"", "image/jpeg", *builtin_logo_body()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    handle_->server_state->db->write([&](Tx& tx) { set_setting(tx, kSettingCompanyLogoPath, c.stored); });
    auto res = get("/company-logo?v=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(res->get_header_value("Cache-Control"), kNoStore);
    EXPECT_EQ(res->body, c.body);
  }
}

}  // namespace
}  // namespace norvane
