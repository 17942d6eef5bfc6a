// Import kinds missing, duplicated or accepted while disabled.
#include "importers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "importers/url.h"

namespace mirelo::importers {
namespace {

// An always-failing adapter whose kind and title the test chooses, used to see which of two
// same-kind registrations survives.
class Fixed final : public Adapter {
 public:
  Fixed(std::string kind, std::string title) : kind_(std::move(kind)), title_(std::move(title)) {}
  importers::Descriptor Descriptor() const override { return {kind_, title_, "", true}; }
  std::string Kind() const override { return kind_; }
  Outcome Materialize(const ctx::Context&, const Request&) const override {
    return Outcome::Failure(encerr::Error::New("x", "x"));
  }

 private:
  std::string kind_, title_;
};

// Kinds come back in key order, not the order Default registered them in, and only upload, url and
// hub report implemented.
TEST(RegistryTest, DefaultHoldsTheEightKinds) {
  Registry r = Default();
  std::vector<std::string> want = {"azureblob", "featureserver", "gdrive", "http",
                                   "hub",       "s3",            "upload", "url"};
  EXPECT_EQ(r.Kinds(), want);
  for (const Descriptor& d : r.Descriptors()) {
    bool built = d.kind == "upload" || d.kind == "url" || d.kind == "hub";
    EXPECT_EQ(d.implemented, built) << d.kind;
    EXPECT_FALSE(d.title.empty()) << d.kind;
  }
  EXPECT_EQ(r.Must("upload").Descriptor(),
            (Descriptor{"upload", "Upload a file", "Drag and drop or browse for a spatial dataset",
                        true}));
}

// Adds nineteen kinds to Default's eight. Seven of them (url, http, featureserver, s3, azureblob,
// gdrive, hub) replace existing keys, so 8 + 12 = 20. upload is never re-registered, so Get still
// returns the very same pointer.
TEST(RegistryTest, ServiceRegistrationGivesTwentyKinds) {
  Registry r = Default();
  auto upload = r.Get("upload");
  for (const char* kind : {"url", "http", "featureserver", "s3", "azureblob", "gdrive", "hub",
                           "postgis", "sqlserver", "mysql", "oracle", "duckdb", "bigquery",
                           "snowflake", "geoserver", "geonode", "ogcfeatures", "stac", "ckan"}) {
    std::shared_ptr<const Adapter> a =
        std::string_view(kind) == "url" ? std::make_shared<URL>() : Unavailable(kind);
    ASSERT_TRUE(a) << kind;
    r.Register(a);
  }
  EXPECT_EQ(r.Kinds().size(), 20u);
  EXPECT_EQ(r.Get("upload"), upload);
  EXPECT_EQ(Unavailable("upload"), nullptr);
  EXPECT_EQ(Unavailable("ftp"), nullptr);
}

TEST(RegistryTest, ReplaceIgnoreNullAndMissing) {
  Registry r = NewRegistry();
  r.Register(std::make_shared<Fixed>("x", "first"));
  r.Register(std::make_shared<Fixed>("x", "second"));
  r.Register(nullptr);
  ASSERT_EQ(r.Kinds(), std::vector<std::string>{"x"});
  EXPECT_EQ(r.Get("x")->Descriptor().title, "second");
  EXPECT_EQ(r.Get("y"), nullptr);
  // EXPECT_DEATH matches the text that Must writes to stderr before it aborts.
  EXPECT_DEATH(r.Must("y"), "missing import adapter: y");
}

// The disabled URL adapter refuses before it looks at the job directory, so a path that does not
// exist leaves the error unchanged.
TEST(RegistryTest, DisabledAndStandInKindsRefuse) {
  URLOptions off;
  off.disable = true;
  URL url(off);
  EXPECT_FALSE(url.Descriptor().implemented);
  Request req;
  req.job_dir = "/nonexistent";
  Outcome out = url.Materialize(ctx::Context::Background(), req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "unsupported_source");
  EXPECT_EQ(out.error->message(), "URL import is not enabled.");

  Outcome s3 = Unavailable("s3")->Materialize(ctx::Context::Background(), Request{});
  ASSERT_TRUE(s3.error);
  EXPECT_EQ(s3.error->code(), "unsupported_source");
  EXPECT_EQ(s3.error->message(), "S3 import is not enabled.");
  EXPECT_FALSE(s3.result);
}

}  // namespace
}  // namespace mirelo::importers
