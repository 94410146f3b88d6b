// A run whose network takes connections and never answers: the first price list costs its
// time-out, and nothing else of the run waits for that network again. Each run takes the
// LiteLLM list's 10-second time-out.
#include <gtest/gtest.h>

#include <thread>

#include "kit/env.h"
#include "kit/http_server.h"
#include "kit/run.h"

namespace qm {
namespace {

using kit::HttpServer;
using kit::ScriptedResponse;
using namespace std::chrono_literals;

// A model that only a models.dev catalogue prices: the readers' lookups ask for it.
constexpr const char* kUnknownModelLine =
    R"({"type":"assistant","message":{"model":"zzz-unknown-model","id":"msg_1","usage":{"input_tokens":10,"output_tokens":5}},"requestId":"r","timestamp":"2025-10-01T10:00:00.000Z"})"
    "\n";

const ScriptedResponse kNeverAnswered{.body = "{}", .delay = 600s};

TEST(SilentNetwork, OneWaitPerRun) {
  kit::TempDir home;
  kit::write_file(home / ".claude/projects/p/s.jsonl", kUnknownModelLine);

  // Direct: both hosts take the connection and never answer.
  HttpServer litellm, models_dev;
  litellm.on("/prices.json", kNeverAnswered);
  models_dev.on("/api.json", kNeverAnswered);
  kit::RunOptions direct;
  direct.env = kit::base_env(home.path().string());
  direct.env["LOG_LEVEL"] = "4";
  direct.env["QUILLIMARE_LITELLM_URL"] = litellm.url("/prices.json");
  direct.env["QUILLIMARE_MODELS_DEV_URL"] = models_dev.url("/api.json");

  // Through a proxy that takes the tunnel's request and never answers; the hosts behind it
  // are never reached.
  HttpServer proxy, hidden_litellm, hidden_models_dev;
  for (const auto* host : {&hidden_litellm, &hidden_models_dev})
    proxy.on("127.0.0.1:" + std::to_string(host->port()), kNeverAnswered);
  kit::RunOptions proxied = direct;
  proxied.env["HTTP_PROXY"] = proxy.url();
  proxied.env["QUILLIMARE_LITELLM_URL"] = hidden_litellm.url("/prices.json");
  proxied.env["QUILLIMARE_MODELS_DEV_URL"] = hidden_models_dev.url("/api.json");

  kit::RunResult direct_run, proxied_run;
  {
    std::jthread a([&] { direct_run = kit::run({QM_BINARY, "summary", "--json"}, direct); });
    std::jthread b([&] { proxied_run = kit::run({QM_BINARY, "summary", "--json"}, proxied); });
  }
  const std::string warnings =
      "WARN  Failed to fetch LiteLLM pricing (request timed out after 10000 ms); using embedded pricing.\n"
      "WARN  Failed to fetch models.dev pricing (not sent: an earlier request on this network timed out); using "
      "LiteLLM pricing.\n";
  for (const auto* r : {&direct_run, &proxied_run}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, warnings);
    EXPECT_NE(r->out.find("\"zzz-unknown-model\""), std::string::npos) << r->out;
  }
  EXPECT_EQ(litellm.requests().size(), 1u);
  EXPECT_TRUE(models_dev.requests().empty());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(hidden_litellm.port()));
  EXPECT_TRUE(hidden_litellm.requests().empty());
}

}  // namespace
}  // namespace qm
