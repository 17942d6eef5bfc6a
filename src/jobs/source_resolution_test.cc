// Saved references resolved for the wrong caller, selections applied where
// they must not be, kinds dispatched wrongly, or the saved id lost from the
// job a reference created.
#include "jobs/source_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/test_env.h"

namespace mirelo::jobs {
namespace {

using nlohmann::json;

// The only id the fake knows; tests pad it with spaces to show that the resolver trims a reference
// before it asks the store.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Holds one saved source for owner "alice" and records what was asked.
class FakeSaved : public SavedSources {
 public:
  // Records each call as "id|owner|type", so a test can see which owner and kind reached the
  // store, or that nothing did.
  Result<source::Parsed> Resolve(std::string_view id, std::string_view owner,
                                 std::string_view type) override {
    asked.push_back(std::string(id) + "|" + std::string(owner) + "|" + std::string(type));
    // An unknown id and another owner's request for the known id get the same answer, so bob
    // asking for alice's id learns nothing more than "not found".
    if (id != kID || owner != "alice") {
      return Fail(encerr::Error::New("source_not_found", "Source not found."));
    }
    // A blank type accepts any stored kind; a non-blank one must match exactly, e.g. "url" against
    // the stored "postgis" gives invalid_source with details {"type":"postgis"}.
    if (!type.empty() && type != saved.type) {
      return Fail(encerr::Error::New("invalid_source", "That saved source is not this source type.",
                                     {{"type", saved.type}}));
    }
    // Returns the stored definition with source_id set and a fixed password, standing for the
    // decrypted credentials of a real store.
    source::Parsed out;
    out.spec = saved;
    out.spec.source_id = kID;
    out.secrets.password = "pw-saved";
    return out;
  }
  source::Spec saved;
  std::vector<std::string> asked;
};

// An empty type with a non-empty id makes a bare saved reference; a type with an id makes a typed
// reference.
source::Spec Ref(std::string type, std::string id, std::string configuration = "") {
  return source::Spec{.type = std::move(type), .source_id = std::move(id),
                      .configuration = std::move(configuration)};
}

class SourceResolutionTest : public ::testing::Test {
 protected:
  // Installs the fake before any call. The default stored PostGIS source has a connection but no
  // table, so a bare reference to it fails in the builder.
  void SetUp() override {
    env_.svc->SetSavedSources(&saved_);
    saved_.saved = Ref("postgis", "",
                       R"({"host":"db.example","port":5432,"database":"gis","username":"u",)"
                       R"("ssl_mode":"prefer"})");
  }
  // A signed-in call owned by "alice", the only owner the fake accepts.
  Call Alice() { return WithOwnerUserID(Call(), "alice"); }

  testing::ServiceFixture env_;
  FakeSaved saved_;
};

// Details are compared only when given, because the null default means "not checked".
void ExpectError(const JobOutcome& out, const std::string& code, const std::string& message,
                 const json& details = nullptr) {
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), code);
  EXPECT_EQ(out.error->message(), message);
  if (!details.is_null()) {
    EXPECT_EQ(out.error->details(), details);
  }
}

TEST_F(SourceResolutionTest, ReferencesNeedASignedInCallerAndTheirOwnSource) {
  source::Spec ref = Ref("", kID);
  // A call with no owner and an anonymous visitor hash are both refused before the store is
  // consulted, which the empty asked list then confirms.
  ExpectError(env_.svc->InspectSaved(Call(), &ref), "source_not_allowed",
              "Saved sources are only available when signed in.");
  ExpectError(env_.svc->InspectSaved(WithAnonHash(Call(), "visitor"), &ref), "source_not_allowed",
              "Saved sources are only available when signed in.");
  EXPECT_TRUE(saved_.asked.empty());

  // Bob is signed in but does not own the source, so the store reports it as not found.
  ExpectError(env_.svc->InspectSaved(WithOwnerUserID(Call(), "bob"), &ref), "source_not_found",
              "Source not found.");
  source::Spec typed = Ref("url", std::string("  ") + kID + " ");
  ExpectError(env_.svc->InspectSaved(Alice(), &typed), "invalid_source",
              "That saved source is not this source type.", {{"type", "postgis"}});
  // The padded id reached the store trimmed, along with the reference's own type.
  EXPECT_EQ(saved_.asked.back(), std::string(kID) + "|alice|url");

  // A fresh fixture with no saved sources installed, where every reference is not found.
  testing::ServiceFixture bare;
  ExpectError(bare.svc->InspectSaved(Alice(), &ref), "source_not_found", "Source not found.");
}

TEST_F(SourceResolutionTest, KindsWithoutAConversionInspectionAreRefused) {
  struct Case {
    source::Spec spec;
    std::string code, message;
  } cases[] = {
      {Ref("duckdb", "", R"({"filename":"a.duckdb","table":"roads"})"), "invalid_source",
       "Unknown source type."},
      {Ref("", ""), "invalid_source", "A source is required."},
      {Ref("upload", ""), "invalid_source",
       "File Upload cannot be saved. Uploads remain interactive."},
  };
  // Each case must fail without creating a job. An unknown kind, a blank definition and an upload
  // are all refused before any inspection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    JobOutcome out = env_.svc->InspectSaved(Alice(), &c.spec);
    ExpectError(out, c.code, c.message);
    EXPECT_FALSE(out.job);
  }
  // A null definition gets the same answer as a blank one.
  JobOutcome none = env_.svc->InspectSaved(Alice(), nullptr);
  ExpectError(none, "invalid_source", "A source is required.");

  // A sync kind behind a saved id is refused only after resolution reveals the kind, which is
  // echoed in the details.
  saved_.saved = Ref("qfieldcloud", "", R"({"username":"u"})");
  source::Spec ref = Ref("", kID);
  ExpectError(env_.svc->InspectSaved(Alice(), &ref), "invalid_source",
              "QFieldCloud and Mergin Maps are Sync Sources. Create a Sync Job instead of "
              "inspecting them as a conversion dataset.",
              {{"type", "qfieldcloud"}});
}

TEST_F(SourceResolutionTest, SavedPostGISRunsItsBuilderWithTheSelectionThenImports) {
  // Without a table the builder refuses before the kind's answer.
  source::Spec ref = Ref("", kID);
  ExpectError(env_.svc->InspectSaved(Alice(), &ref), "invalid_source",
              "A PostGIS table is required.");

  // The request's configuration supplies the table as the run's selection, laid over the stored
  // connection.
  source::Spec with_table = Ref("postgis", kID, R"({"schema":"public","table":"roads"})");
  JobOutcome out = env_.svc->InspectSaved(Alice(), &with_table);
  // Built and imported: without a runtime the import fails on a job that
  // records the saved source.
  ExpectError(out, "runtime_unavailable", "Mirelo processing runtime is unavailable.");
  ASSERT_TRUE(out.job);
  // The job exists even though the import failed, and it records which saved source created it.
  EXPECT_EQ(out.job->origin.source_id, kID);

  // Trailing text after the JSON object makes the selection invalid, and the request is refused
  // before any job is created.
  source::Spec bad = Ref("", kID, R"({"table":"roads"} trailing)");
  ExpectError(env_.svc->InspectSaved(Alice(), &bad), "invalid_source",
              "Source resource configuration is not valid JSON.");
}

TEST_F(SourceResolutionTest, SavedS3NeedsTheObjectKeyOfTheRequest) {
  saved_.saved = Ref("s3", "", R"({"bucket":"data-bucket","region":"eu-west-1"})");
  struct Case {
    std::string selection, code, message;
    bool job;
  } cases[] = {
      {R"({"key":""})", "invalid_parameter", "An object key is required.", false},
      // The selection cannot move the bucket; the saved source has no keys,
      // so the importer refuses it and the job is recorded failed.
      {R"({"key":"roads.gpkg","bucket":"elsewhere"})", "invalid_parameter",
       "Access key and secret key are required.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    source::Spec ref = Ref("s3", kID, c.selection);
    JobOutcome out = env_.svc->InspectSaved(Alice(), &ref);
    ExpectError(out, c.code, c.message);
    // Only the second case gets past the builder, so only it leaves a failed job behind.
    EXPECT_EQ(out.job != nullptr, c.job);
    if (out.job) {
      EXPECT_EQ(Service::Snapshot(*out.job).origin.source_id, kID);
    }
  }
}

TEST_F(SourceResolutionTest, SavedURLReachesTheURLImportAndTheJobKeepsTheTrimmedID) {
  saved_.saved = Ref("url", "", R"({"url":"http://127.0.0.1:9/roads.geojson"})");
  // A typed reference with a padded id; the job must record the trimmed form.
  source::Spec ref = Ref("url", std::string(" ") + kID + "  ");
  JobOutcome out = env_.svc->InspectSaved(Alice(), &ref);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "url_not_allowed");
  ASSERT_TRUE(out.job);
  Job job = Service::Snapshot(*out.job);
  EXPECT_EQ(job.origin.kind, "url");
  EXPECT_EQ(job.origin.source_id, kID);
  EXPECT_EQ(job.status, "failed");
  // The record on disk carries it too.
  Result<SharedJob> reread = env_.svc->Get(job.id);
  ASSERT_TRUE(reread);
  EXPECT_EQ(Service::Snapshot(**reread).origin.source_id, kID);
}

TEST_F(SourceResolutionTest, InlineURLInspectsWithoutSourceID) {
  // An upper-case "URL" is still accepted as the url kind. An anonymous caller may inspect an
  // inline definition, and the resulting job records no saved id.
  source::Spec inline_url = Ref("URL", "", R"({"url":"http://127.0.0.1:9/a.geojson"})");
  JobOutcome out = env_.svc->InspectSaved(Call(), &inline_url);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "url_not_allowed");
  ASSERT_TRUE(out.job);
  EXPECT_EQ(Service::Snapshot(*out.job).origin.source_id, "");
}

TEST_F(SourceResolutionTest, DiscoverUsesTheSavedSourceAsStored) {
  // A connection-level use ignores the request's configuration, even one
  // that is not JSON at all.
  source::Spec ref = Ref("featureserver", kID, "{not json");
  Result<FeatureServerInfo> other = env_.svc->DiscoverFeatureServerSpec(Alice(), &ref);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "That saved source is not this source type.");
  // The stored address reaches discovery, whose guard refuses it.
  saved_.saved =
      Ref("featureserver", "", R"({"url":"https://10.0.0.5/arcgis/rest/services/A/FeatureServer"})");
  // The same reference now matches the stored kind, so the stored url, not the request's text,
  // goes to discovery.
  Result<FeatureServerInfo> later = env_.svc->DiscoverFeatureServerSpec(Alice(), &ref);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code(), "url_not_allowed");
}

}  // namespace
}  // namespace mirelo::jobs
