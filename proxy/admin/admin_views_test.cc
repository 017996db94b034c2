// Golden texts of the views: keys in their order, nulls kept, maps ascending.
#include "proxy/admin/admin_views.h"

#include <gtest/gtest.h>

namespace kelp_proxy::admin {
namespace {

TEST(AdminViews, StatusKeepsEveryKeyWithNullsAndSortedMaps) {
  StatusView v;
  v.components = components::components();
  v.status.mode = "redact";
  v.status.day = 20000;
  v.status.redacted_by_kind_today = {{"PHONE", 1}, {"EMAIL", 2}, {"CARD", 3}};
  v.gateway_port = 8787;
  const std::string want =
      R"({"version":"0.1.34","components":[)"
      R"({"name":"kelp-engine","version":"0.2.1","checksum":null,"url":")" + components::component("kelp-engine").url + R"("},)"
      R"({"name":"kelp-vault","version":"0.2.1","checksum":null,"url":")" + components::component("kelp-vault").url + R"("}],)"
      R"("running":true,"mode":"redact","day":20000,"requests_today":0,)"
      R"("channels":{"extension":{"requests_today":0,"last_seen_ms":null},"desktop":{"requests_today":0,"last_seen_ms":null},"api":{"requests_today":0,"last_seen_ms":null}},)"
      R"("redacted_today":0,"redacted_by_kind_today":{"CARD":3,"EMAIL":2,"PHONE":1},"blocked_today":0,"warned_today":0,"errors_today":0,)"
      R"("added_latency_median_ms":0.0,"added_latency_p95_ms":0.0,"unknown_placeholders":0,"unknown_events":0,)"
      R"("last_error":null,"config_error":null,"listen_error":null,"ner_error":null,"restart_required":false,)"
      R"("desktop_unprotected":[],"extension_version":null,"config_revision":0,)"
      R"("endpoints":{"anthropic":"http://127.0.0.1:8787/anthropic","openai":"http://127.0.0.1:8787/openai/v1"},)"
      R"("vault":{"entries":0,"oldest_created_at":null,"persistent":false}})";
  EXPECT_EQ(write(v), want);
}

TEST(AdminViews, AComponentPageOnlyWhereTheBuildNamesTheRegistry) {
  struct Case {
    std::string_view pages;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"https://registry.example/crates", "https://registry.example/crates/kelp-engine/0.2.1"},
      {"https://registry.example/crates/", "https://registry.example/crates/kelp-engine/0.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(components::component_page(c.pages, "kelp-engine", "0.2.1"), c.want) << c.pages;
}

TEST(AdminViews, GoldenTexts) {
  CertStatus cert;
  cert.port = 8789;
  cert.message = "No certificate yet. Set one up to intercept Claude or ChatGPT.";
  cert.capture_dir = "/d/captures";
  EXPECT_EQ(write(cert),
            R"({"supported":true,"installed":false,"trusted":false,"enabled":false,"port":8789,"common_name":null,)"
            R"("message":"No certificate yet. Set one up to intercept Claude or ChatGPT.","capture":false,"capture_dir":"/d/captures"})");

  VerifyResult verify{"openai", false, std::nullopt, 3, "Could not reach the proxy: refused"};
  EXPECT_EQ(write(verify),
            R"({"provider":"openai","ok":false,"status":null,"latency_ms":3,"message":"Could not reach the proxy: refused"})");

  TestResult test{{{2, 17, "EMAIL", "built-in", "ann@example.com"}}, "é [EMAIL_1]", "é ann@example.com"};
  EXPECT_EQ(write(test),
            R"({"matches":[{"start":2,"end":17,"kind":"EMAIL","source":"built-in","text":"ann@example.com"}],)"
            R"("redacted":"é [EMAIL_1]","restored":"é ann@example.com"})");

  NerView ner;
  ner.install = {false, false, 0, "distilbert"};
  ner.job.error = "name detection is not available on this system: no ONNX Runtime build for linux-x86_64";
  EXPECT_EQ(write(ner),
            R"({"install":{"supported":false,"installed":false,"download_bytes":0,"model":"distilbert"},)"
            R"("job":{"downloading":false,"done_bytes":0,"total_bytes":0,"error":"name detection is not available on this system: no ONNX Runtime build for linux-x86_64"},)"
            R"("enabled":false,"loaded":false,"error":null})");

  DocsView docs;
  docs.install.version = "pdfium-7881";
  FileTypeView pdf{"pdf", "PDF", {"pdf"}, "documents", true, false, boost::json::object{{"state", "ready"}}};
  docs.types.push_back(pdf);
  EXPECT_EQ(write(docs),
            R"({"install":{"supported":true,"installed":false,"download_bytes":0,"version":"pdfium-7881"},)"
            R"("job":{"downloading":false,"done_bytes":0,"total_bytes":0,"error":null},"enabled":false,"loaded":false,)"
            R"("types":[{"id":"pdf","name":"PDF","extensions":["pdf"],"group":"documents","default_enabled":true,)"
            R"("enabled":false,"status":{"state":"ready"}}]})");

  kelp_docs::Converted c;
  c.markdown = "# A";
  c.pages = 2;
  c.unreadable_pages = 1;  // not part of the answer
  EXPECT_EQ(kelp_text::json::write(converted_view(c)), R"({"markdown":"# A","pages":2,"scanned_pages":0,"images_dropped":0})");

  RulesView rules;
  rules.locked = {"rules.detectors.email"};
  const std::string r = write(rules);
  EXPECT_TRUE(r.starts_with(R"({"rules":{"version":1,"detectors":{"email":{"enabled":true})")) << r;
  EXPECT_TRUE(r.ends_with(R"("locked":["rules.detectors.email"]})")) << r;

  ConfigView config;
  config.placeholder_explanation_default = "note";
  const std::string cfg = write(config);
  EXPECT_TRUE(cfg.starts_with(R"({"settings":{"version":1,"proxy":)")) << cfg;
  EXPECT_TRUE(cfg.ends_with(R"("locked":[],"placeholder_explanation_default":"note"})")) << cfg;
}

}  // namespace
}  // namespace kelp_proxy::admin
