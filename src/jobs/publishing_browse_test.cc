// The GeoServer and GeoNode pickers and source browsing refuse what they
// cannot use before any request leaves: the wrong kind, an unreadable
// configuration, a missing secret (worded by the GeoNode authentication),
// an anonymous caller.
#include <gtest/gtest.h>

#include <string>

#include "geonodeclient/client.h"
#include "geoserverclient/client.h"
#include "importers/geonode.h"
#include "importers/geoserver.h"
#include "jobs/delivery.h"
#include "jobs/service.h"
#include "jobs/test_env.h"

namespace mirelo::jobs {
namespace {

// One saved destination of owner "alice", whatever id is asked.
class OneSavedDestination : public SavedDestinations {
 public:
  // Ignores the id and the last argument. Any owner but "alice" gets destination_not_found;
  // otherwise the stored spec comes back with the stored secret as its password, so each case sets
  // both fields before calling.
  Result<destination::Parsed> Resolve(std::string_view, std::string_view owner,
                                      std::string_view) override {
    if (owner != "alice") {
      return Fail(encerr::Error::New("destination_not_found", "Destination not found."));
    }
    destination::Parsed out;
    out.spec = saved;
    out.secrets.password = secret;
    return out;
  }
  // Returned as is for any id, configuration included, so the saved settings are what the service
  // reads.
  destination::Spec saved;
  // Becomes the resolved password; an empty or all-space value drives the missing-secret refusals.
  std::string secret;
};

// Fails the test unless the result is an error carrying an encerr code, printing the error text
// otherwise, then compares code and message exactly.
template <class T>
void ExpectRefusal(const Result<T>& got, const std::string& code, const std::string& message) {
  ASSERT_FALSE(got);
  auto coded = encerr::As(got.error());
  ASSERT_TRUE(coded) << got.error().Text();
  EXPECT_EQ(coded->code(), code);
  EXPECT_EQ(coded->message(), message);
}

// Each case saves a destination under "d1" and calls through a reference holding only type and id,
// so the settings come from the saved store. Both pickers of a kind must refuse with the same
// message.
TEST(PublishingPickers, SavedDestinationsWithoutTheirSecretOrReadableSettings) {
  testing::ServiceFixture env;
  OneSavedDestination saved;
  env.svc->SetSavedDestinations(&saved);
  const Call alice = WithOwnerUserID(Call(), "alice");
  struct Case {
    const char* name;
    const char* type;
    const char* configuration;
    const char* secret;
    const char* message;
  } cases[] = {
      {"geoserver without password", "geoserver", R"({"url":"https://gs.example/geoserver"})", "",
       "GeoServer password is required."},
      {"geoserver settings unreadable", "geoserver", "{nope", "pw",
       "GeoServer destination configuration is not valid JSON."},
      {"geonode password auth in capitals", "geonode",
       R"({"url":"https://gn.example","auth_type":"PASSWORD","username":"u"})", "",
       "GeoNode password is required."},
      {"geonode token of spaces", "geonode", R"({"url":"https://gn.example","auth_type":"token"})",
       "   ", "A GeoNode API token is required."},
      {"geonode settings unreadable", "geonode", "[1", "tok",
       "GeoNode destination configuration is not valid JSON."},
  };
  // The cases cover: no password; unreadable settings; auth_type "PASSWORD", which still means
  // password authentication because it is compared ignoring case; and a token of spaces, which
  // counts as blank.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reassigned on each iteration so the fake returns this case's settings and secret.
    saved.saved = {.type = c.type, .destination_id = "d1", .configuration = c.configuration};
    saved.secret = c.secret;
    // No configuration here: the call has to use the saved one.
    const destination::Spec ref{.type = c.type, .destination_id = "d1"};
    if (std::string_view(c.type) == "geoserver") {
      ExpectRefusal(env.svc->ListGeoServerWorkspaces(alice, &ref), "invalid_destination",
                    c.message);
      ExpectRefusal(env.svc->ListGeoServerStores(alice, &ref, "w"), "invalid_destination",
                    c.message);
    } else {
      ExpectRefusal(env.svc->ListGeoNodeCategories(alice, &ref), "invalid_destination", c.message);
      ExpectRefusal(env.svc->GeoNodeCapabilities(alice, &ref), "invalid_destination", c.message);
    }
  }
  // Same id, but owner "bob" is refused as not found, whatever the saved type or secret.
  const destination::Spec theirs{.type = "geoserver", .destination_id = "d1"};
  ExpectRefusal(env.svc->ListGeoServerWorkspaces(WithOwnerUserID(Call(), "bob"), &theirs),
                "destination_not_found", "Destination not found.");
}

// No saved store is set: an inline destination of the other kind is refused for its type, whatever
// its URL and credentials.
TEST(PublishingPickers, AnInlineDestinationOfTheOtherKind) {
  testing::ServiceFixture env;
  const Call alice = WithOwnerUserID(Call(), "alice");
  const destination::Spec geoserver{
      .type = "geoserver",
      .configuration = R"({"url":"https://gs.example","username":"u","password":"pw"})"};
  ExpectRefusal(env.svc->ListGeoNodeCategories(alice, &geoserver), "invalid_destination",
                "A GeoNode destination is required.");
  const destination::Spec geonode{
      .type = "geonode",
      .configuration = R"({"url":"https://gn.example","auth_type":"token","password":"tok"})"};
  ExpectRefusal(env.svc->ListGeoServerWorkspaces(alice, &geonode), "invalid_destination",
                "A GeoServer destination is required.");
}

// A call with no owner is refused with source_not_allowed even for inline definitions, before any
// connection is built.
TEST(PublishingSourceBrowsing, AnonymousCallersCannotBrowseInlineDefinitions) {
  testing::ServiceFixture env;
  const source::Spec geoserver{
      .type = "geoserver",
      .configuration = R"({"url":"https://gs.example","username":"u","password":"pw"})"};
  ExpectRefusal(env.svc->DiscoverGeoServerSpec(Call(), &geoserver), "source_not_allowed",
                "Saved sources are only available when signed in.");
  const source::Spec geonode{
      .type = "geonode",
      .configuration = R"({"url":"https://gn.example","auth_type":"token","password":"tok"})"};
  ExpectRefusal(env.svc->DiscoverGeoNodeSpec(Call(), &geonode), "source_not_allowed",
                "Saved sources are only available when signed in.");
}

}  // namespace
}  // namespace mirelo::jobs
