// The real kiosk in another language, started as a service starts it: with
// LANG unset or "C", where the C library's own choice of language would
// ignore every catalogue. The language is the configuration's alone.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

// Code 1001 is checked in, and any other code gets an extended checkout. The replies carry only a
// type and data, so the headline words the tests wait for must come from the kiosk.
void startEventServer(LocalHttpServer& srv) {
  srv.server().Post("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
    const std::string code = nlohmann::json::parse(req.body).at("chip_code");
    if (code == "1001") {
      res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines 2026"})",
                      "application/json");
      // Without this return the checkout below would replace the body just set.
      return;
    }
    res.set_content(R"({"type":"checkout","name":"Ada Lovelace","eventTitle":"Engines 2026",)"
                    R"("extended":true})",
                    "application/json");
  });
  srv.start();
}

std::unique_ptr<PtyProcess> startKiosk(const TempDir& dir,
                                       const std::string& config,
                                       const std::vector<std::string>& env) {
  // The stream is a temporary that closes at the end of this statement, so the whole configuration
  // is on disk before the kiosk starts.
  std::ofstream(dir.file("config.yaml")) << config;
  PtyProcess::Options o = testing::kioskOptions(dir);
  o.env.insert(o.env.end(), env.begin(), env.end());
  return std::make_unique<PtyProcess>(o);
}

TEST(KioskLanguageEndToEnd, FollowsTheConfigurationWhateverTheEnvironmentSays) {
  LocalHttpServer srv;
  startEventServer(srv);
  // French and Italian are neither the configured German nor the English default, so a kiosk that
  // followed LANGUAGE would fail the waits below.
  const std::vector<std::vector<std::string>> environments = {
      {},  // LANG unset, as under systemd
      {"LANG=C"},
      {"LANG=C", "LANGUAGE=fr"},
      {"LC_ALL=C.UTF-8", "LANGUAGE=it"},
  };
  for (const auto& env : environments) {
    // back() on an empty list is undefined, hence the check. Only the last variable is named: the
    // third case is traced as LANGUAGE=fr.
    SCOPED_TRACE(env.empty() ? "LANG unset" : env.back());
    TempDir dir;
    auto kiosk = startKiosk(
        dir, "endpoint: \"" + srv.url("/api/checkin") + "\"\nlanguage: de\nshow_names: false\n",
        env);
    ASSERT_TRUE(kiosk->waitForText("Bitte Chip scannen...")) << kiosk->screen();
    EXPECT_TRUE(kiosk->screenHas("Check-in-Terminal"));
    EXPECT_TRUE(kiosk->screenHas("Esc zum Beenden"));
    kiosk->type("1001\r");
    ASSERT_TRUE(kiosk->waitForText("EINGECHECKT")) << kiosk->screen();
    EXPECT_TRUE(kiosk->screenHas("Engines 2026"));
    // The server did send the name, so its absence from the card comes from show_names.
    EXPECT_FALSE(kiosk->screenHas("Ada")) << kiosk->screen();
    kiosk->type("1002\r");
    // The two escaped bytes are ä in UTF-8, expected even under LANG=C. The second escape ends
    // before the n, which is no hex digit.
    ASSERT_TRUE(kiosk->waitForText("AUSGECHECKT (Verl\xc3\xa4ngert)")) << kiosk->screen();
    kiosk->type("\x1b");
    EXPECT_EQ(kiosk->waitExit(), 0) << kiosk->screen();
  }
}

// English needs no catalogue, and a LANGUAGE of the environment does not
// turn it into another language.
TEST(KioskLanguageEndToEnd, EnglishStaysEnglishUnderAnotherLanguage) {
  LocalHttpServer srv;
  startEventServer(srv);
  TempDir dir;
  // No language and no show_names here: the test relies on the defaults, English and names shown.
  auto kiosk = startKiosk(dir, "endpoint: \"" + srv.url("/api/checkin") + "\"\n",
                          {"LANG=C.UTF-8", "LANGUAGE=de"});
  ASSERT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
  kiosk->type("1001\r");
  ASSERT_TRUE(kiosk->waitForText("CHECKED IN")) << kiosk->screen();
  EXPECT_TRUE(kiosk->screenHas("Ada Lovelace"));
  kiosk->type("\x1b");
  EXPECT_EQ(kiosk->waitExit(), 0) << kiosk->screen();
}

}  // namespace
}  // namespace vantry
