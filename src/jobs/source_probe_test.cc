// Connection tests: a url probe that reaches a refused address or shows
// the query it was given, project sources accepted without a password, a
// saved source tested with the request's configuration instead of its own,
// a file kind "tested", and a credential shown in a failure.
#include "jobs/source_probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "httpc/client.h"
#include "httpc/test_peer.h"
#include "jobs/test_env.h"
#include "security/address.h"

namespace mirelo::jobs {
namespace {

using nlohmann::json;

// The one id OneSavedSource recognizes; any other id is not found.
constexpr const char* kProbeSourceID = "fedcba9876543210fedcba9876543210";

httpc::testing::Peer& ProbePeer() {
  // Allocated once and deleted only by the environment's TearDown, so the peer outlives every test
  // that calls ProbePeer.
  static auto* peer = new httpc::testing::Peer();
  return *peer;
}

class ProbePeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &ProbePeer(); }
};
[[maybe_unused]] auto* const kProbePeerEnv =
    ::testing::AddGlobalTestEnvironment(new ProbePeerEnvironment);

// The loopback peer counts as public; every other name keeps the strict
// checks.
httpc::DialGuard LoopbackAllowed() {
  return [](const ctx::Context& c,
            const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    if (host == "127.0.0.1") return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
    return httpc::StrictGuard()(c, host);
  };
}

// One saved source of "alice".
class OneSavedSource : public SavedSources {
 public:
  Result<source::Parsed> Resolve(std::string_view id, std::string_view owner,
                                 std::string_view) override {
    // The type argument is ignored; id and owner must both match, so bob asking for alice's id
    // gets "source_not_found".
    if (id != kProbeSourceID || owner != "alice") {
      return Fail(encerr::Error::New("source_not_found", "Source not found."));
    }
    source::Parsed out;
    out.spec = spec;
    // source_id is set on the returned spec so the copy names the saved source it came from.
    out.spec.source_id = kProbeSourceID;
    out.secrets.password = password;
    return out;
  }
  source::Spec spec;
  std::string password;
};

source::Spec Draft(std::string type, const json& configuration) {
  // Drafts have an empty source_id, so ParseSource treats them as inline definitions and never
  // resolves them.
  return source::Spec{
      .type = std::move(type), .source_id = "", .configuration = configuration.dump()};
}

class SourceProbeTest : public ::testing::Test {
 protected:
  // Hooks the fake saved-source store into the fixture's service before each test.
  void SetUp() override { env_.svc->SetSavedSources(&saved_); }
  Call Alice() { return WithOwnerUserID(Call(), "alice"); }
  Result<source::ProbeResult> Test(const source::Spec& spec) {
    return env_.svc->TestSource(Alice(), &spec);
  }

  testing::ServiceFixture env_;
  OneSavedSource saved_;
};

TEST_F(SourceProbeTest, URLSourceIsReachedOnlyThroughThePolicyItIsGiven) {
  const std::string address = ProbePeer().Plain("/bytes?n=10&token=abc#frag");
  const source::Spec draft = Draft("url", {{"url", address}});

  // The server's own guard refuses loopback.
  auto refused = Test(draft);
  ASSERT_FALSE(refused);
  // Only a non-empty error code is required, not a particular one.
  EXPECT_NE(refused.error().code(), "");

  importers::URLOptions o;
  o.guard = LoopbackAllowed();
  // After this registration the same draft is expected to succeed, so the probe now goes through
  // LoopbackAllowed.
  env_.svc->RegisterImporter(std::make_shared<importers::URL>(o));
  auto reached = Test(draft);
  ASSERT_TRUE(reached) << reached.error().Text();
  EXPECT_EQ(reached->type, "url");
  // The query and fragment are gone from the message, so "?n=10&token=abc#frag" never reaches the
  // caller.
  EXPECT_EQ(reached->message, "Reached " + ProbePeer().Plain("/bytes") + ".");
  // The url branch fills only type and message, so status_code stays 0.
  EXPECT_EQ(reached->status_code, 0);

  // A reachable peer that answers 404 still fails the probe.
  auto missing = Test(Draft("url", {{"url", ProbePeer().Plain("/status?code=404")}}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().code(), "");
}

struct ProbeCase {
  const char* name;
  source::Spec spec;
  std::string saved_password;  // for a saved reference
  const char* code;            // "" for success
  const char* message;
  // Null means the details are not compared.
  json details = nullptr;
};

TEST_F(SourceProbeTest, KindsWithoutAnOutsideCall) {
  saved_.spec = Draft("merginmaps", {{"url", "https://maps.example.org/"}, {"username", "u"}});
  // An empty type beside the saved id: the stored definition supplies the type.
  const source::Spec saved_ref{.type = "", .source_id = kProbeSourceID, .configuration = ""};
  // A request configuration beside a saved id changes nothing.
  const source::Spec saved_with_config{
      .type = "",
      .source_id = kProbeSourceID,
      .configuration = R"({"url":"https://elsewhere.example.net","username":"x"})"};
  const ProbeCase cases[] = {
      {"qfieldcloud draft",
       Draft("qfieldcloud", {{"url", "https://qfield.example.org/api/v1/"},
                             {"username", "u"},
                             {"password", "pw-1234"}}),
       "", "", "Ready to connect to QFieldCloud at https://qfield.example.org/api/v1/."},
      {"saved mergin maps", saved_ref, "pw-1234", "",
       "Ready to connect to Mergin Maps at https://maps.example.org."},
      {"saved with a request configuration", saved_with_config, "pw-1234", "",
       "Ready to connect to Mergin Maps at https://maps.example.org."},
      {"saved project source whose password is blanks", saved_ref, "   ", "invalid_source",
       "A password is required."},
      {"duckdb draft",
       Draft("duckdb", json::object()),
       "",
       "invalid_source",
       "This source type cannot be tested.",
       {{"type", "duckdb"}}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before every case, since the saved cases read it through OneSavedSource.
    saved_.password = c.saved_password;
    auto got = Test(c.spec);
    // An empty code string marks a case expected to succeed.
    if (*c.code == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->message, c.message);
      // Drafts report their own type; both saved cases resolve to the stored "merginmaps"
      // definition.
      EXPECT_EQ(got->type, c.spec.source_id.empty() ? c.spec.type : "merginmaps");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    if (!c.details.is_null()) {
      EXPECT_EQ(got.error().details(), c.details);
    }
  }

  // The saved source becomes a hub, so the same reference now tests the hub branch; a single space
  // counts as a blank token.
  saved_.spec = Draft("hub", {{"url", "https://hub.example.org"}});
  saved_.password = " ";
  auto hub = Test(saved_ref);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().message(), "A personal access token is required.");
  saved_.password = "tok-5678";
  auto unknown_host = Test(saved_ref);
  ASSERT_FALSE(unknown_host);
  // With a token present the check passes the token test and the hub check answers
  // "hub_unreachable" for this host.
  EXPECT_EQ(unknown_host.error().code(), "hub_unreachable");

  // Resolution errors come back as they are.
  auto foreign = env_.svc->TestSource(WithOwnerUserID(Call(), "bob"), &saved_ref);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), "source_not_found");
}

TEST_F(SourceProbeTest, DatabaseKindsBuildTheirRecordThenList) {
  // A postgis draft with only a host is refused by the connection builder, so no database probe
  // runs.
  auto incomplete = Test(Draft("postgis", {{"host", "db.example.org"}}));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code(), "invalid_source") << incomplete.error().Text();

  auto pending = Test(Draft("postgis", {{"host", "db.example.org"},
                                        {"database", "gis"},
                                        {"username", "u"},
                                        {"password", "pw-1234"}}));
  // The listing runs through the runtime, which this fixture has not.
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code(), "runtime_unavailable");
}

TEST_F(SourceProbeTest, AFailureNeverShowsTheTestedCredential) {
  // A saved URL source whose password happens to be a word of the failure.
  saved_.spec = Draft("url", {{"url", "http://127.0.0.1:9/private.geojson"}});
  // A bare reference: empty type and configuration, only the saved id.
  const source::Spec ref{.type = "", .source_id = kProbeSourceID, .configuration = ""};
  saved_.password = "";
  auto plain = Test(ref);
  ASSERT_FALSE(plain);
  const std::string word = "private";
  // The first run, with no password, shows that "private" appears in the plain failure message, so
  // the second run proves masking rather than absence.
  ASSERT_NE(plain.error().message().find(word), std::string::npos) << plain.error().message();

  saved_.password = word;
  auto masked = Test(ref);
  ASSERT_FALSE(masked);
  EXPECT_EQ(masked.error().code(), plain.error().code());
  // Same code, but the word is gone and "***" stands in its place.
  EXPECT_EQ(masked.error().message().find(word), std::string::npos);
  EXPECT_NE(masked.error().message().find("***"), std::string::npos) << masked.error().message();
}

}  // namespace
}  // namespace mirelo::jobs
