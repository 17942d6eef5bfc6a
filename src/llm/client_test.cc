/*
 * Exercises Client against a fake chat-completions service that is started once for the suite and
 * reset before each test, so rules and the request log never carry over between tests. The tests
 * check the exact request body and headers and the trimming of the answer. They also cover how
 * each kind of service failure is reported with the key masked, the time-out, a refused
 * connection, disabled clients, and how the constructor cleans its settings.
 */
#include "llm/client.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "encerr/error.h"
#include "llm/test_fake_llm.h"

namespace mirelo::llm {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class ClientTest : public ::testing::Test {
 protected:
  // One fake serves every test in the suite; SetUp clears its rules and log before each test.
  static void SetUpTestSuite() { fake_ = new testing::FakeLLM(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  Client Make(milliseconds timeout = milliseconds(5000)) const {
    // The appended "/" is what CleanBaseURL must strip, and the logged path checked below shows no
    // doubled slash.
    return Client(true, fake_->key(), "test-model", fake_->BaseURL() + "/", timeout);
  }
  static testing::FakeLLM* fake_;
};
testing::FakeLLM* ClientTest::fake_ = nullptr;

TEST_F(ClientTest, SendsTheDocumentedRequestAndTrimsTheAnswer) {
  fake_->Answer("  {\"ok\": true}\n");
  Result<std::string> got = Make().Complete(ctx::Context::Background(), "Answer in JSON.", "hi");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"ok\": true}");

  // Exactly one logged request shows that Complete sends once and does not retry.
  json log = fake_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer " + fake_->key());
  // Keys in the documented order, exactly two messages, temperature 0.
  EXPECT_EQ(log[0]["body"],
            "{\"model\":\"test-model\",\"messages\":[{\"role\":\"system\",\"content\":"
            "\"Answer in JSON.\"},{\"role\":\"user\",\"content\":\"hi\"}],\"temperature\":0,"
            "\"response_format\":{\"type\":\"json_object\"}}");
}

// Content made only of white space trims to "", which is still a success, not an error.
TEST_F(ClientTest, WhitespaceContentIsAnEmptySuccess) {
  fake_->Answer(" \n\t ");
  Result<std::string> got = Make().Complete(ctx::Context::Background(), "json", "x");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
}

// Each failure of the service as the client reports it; the key never
// shows, even where the service echoes it.
TEST_F(ClientTest, ReportsServiceFailures) {
  struct Case {
    const char* name;
    json rule;
    std::string want;  // exact text, or prefix when ends with '*'
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // The 401 case has the service echo the key inside its message, so it checks masking. The 502
  // case has no error.message and falls back to status and body. The not-JSON case fixes only the
  // start of the text.
  const Case cases[] = {
      {"401 with error.message", {{"status", 401}, {"error", "Invalid token " + fake_->key()}},
       "llm api: Invalid token ***"},
      {"502 html body", {{"status", 502}, {"body", html}}, "llm api: HTTP 502: " + html},
      {"empty choices", {{"choices", json::array()}}, "llm api: empty response"},
      {"not json", {{"raw", "certainly! here you go"}}, "invalid character*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["match"] = "";
    fake_->SetRules(json::array({rule}));
    Result<std::string> got = Make().Complete(ctx::Context::Background(), "json", "x");
    ASSERT_FALSE(got);
    const std::string text = got.error().Text();
    // Client errors are plain; callers add their own codes.
    EXPECT_FALSE(got.error().coded());
    if (c.want.back() == '*') {
      EXPECT_EQ(text.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // Checked for every case, including those whose text never came from the service.
    EXPECT_EQ(text.find(fake_->key()), std::string::npos);
  }
}

// The fake echoes the rejected key in its refusal. The client masks its own key, so the message
// prefix ends in "***.".
TEST_F(ClientTest, AWrongKeyIsRefusedWithoutShowingIt) {
  Client wrong(true, "sk-wrong-key-9876", "m", fake_->BaseURL(), milliseconds(5000));
  Result<std::string> got = wrong.Complete(ctx::Context::Background(), "json", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("llm api: Incorrect API key provided: ***.", 0), 0u)
      << got.error().Text();
}

TEST_F(ClientTest, TimesOutOnASlowModel) {
  // The fake waits 3 seconds before answering, while the client allows 500 ms. Finishing in under
  // 3 seconds shows the request was abandoned.
  fake_->SetRules(json::array({{{"match", ""}, {"delay", 3}, {"content", "{}"}}}));
  auto start = std::chrono::steady_clock::now();
  Result<std::string> got = Make(milliseconds(500)).Complete(ctx::Context::Background(), "json", "x");
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ClientTest, ARefusedConnectionIsATransportError) {
  // Binding to port 0 on loopback lets the kernel pick a free port. Closing the socket leaves that
  // port with no listener, so the client's connection is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(s);  // nothing listens there now
  Client c(true, "sk-abcdef", "m", "http://127.0.0.1:" + std::to_string(port) + "/v1",
           milliseconds(2000));
  Result<std::string> got = c.Complete(ctx::Context::Background(), "json", "x");
  ASSERT_FALSE(got);
  // The dial error keeps its kDial identity because its text holds no key, so Masked returns it
  // unchanged.
  EXPECT_TRUE(encerr::Is(got.error(), httpc::kDial)) << got.error().Text();
}

TEST_F(ClientTest, DisabledClientsSendNothing) {
  const Client off(false, fake_->key(), "m", fake_->BaseURL(), milliseconds(1000));
  const Client blank_key(true, "   ", "m", fake_->BaseURL(), milliseconds(1000));
  // Both the explicit switch and a key made only of spaces disable the client.
  for (const Client* c : {&off, &blank_key}) {
    EXPECT_FALSE(c->Enabled());
    Result<std::string> got = c->Complete(ctx::Context::Background(), "json", "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "LLM is disabled or missing API key");
  }
  // An empty log shows that neither client reached the service.
  EXPECT_TRUE(fake_->Log().empty());
}

TEST(ClientSettingsTest, CleansTheSettings) {
  struct Case {
    std::string base, want_base, model, want_model;
    milliseconds timeout, want_timeout;
  };
  const Case cases[] = {
      {" http://m.test/v1/ ", "http://m.test/v1", " gpt-x ", "gpt-x", milliseconds(0),
       milliseconds(120000)},
      {"http://m.test/v1//", "http://m.test/v1/", "", kDefaultModel, milliseconds(-5),
       milliseconds(120000)},
      {"  ", kDefaultBaseURL, "  ", kDefaultModel, milliseconds(7000), milliseconds(7000)},
  };
  for (const Case& c : cases) {
    // The key " key " is padded but not blank, so each client here is enabled.
    Client cl(true, " key ", c.model, c.base, c.timeout);
    EXPECT_EQ(cl.BaseURL(), c.want_base);
    EXPECT_EQ(cl.Model(), c.want_model);
    EXPECT_EQ(cl.Timeout(), c.want_timeout);
    EXPECT_TRUE(cl.Enabled());
  }
  config::LLMConfig cfg;
  cfg.enabled = true;
  // A default config has no key, so the enabled flag alone is not enough.
  EXPECT_FALSE(Client::FromConfig(cfg)->Enabled());  // no key
  cfg.api_key = "sk-1";
  EXPECT_TRUE(Client::FromConfig(cfg)->Enabled());
  EXPECT_FALSE(Enabled(nullptr));
}

}  // namespace
}  // namespace mirelo::llm
