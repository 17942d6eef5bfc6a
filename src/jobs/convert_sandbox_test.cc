// Conversion faults through real GDAL: wrong results, lost warnings, unrecorded or mixed runs.
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "gdal/runtime.h"
#include "httpc/body.h"
#include "jobs/test_env.h"
#include "logx/logx.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set only when the runtime starts; each test's SetUp asserts that it is non-null, so a missing
// rootfs fails instead of skipping.
const gdal::Runtime* g_runtime = nullptr;

// The sandbox engine over the real rootfs (MIRELO_GDAL_ROOTFS, else the
// cached one); a missing rootfs fails these tests. Fixtures are made with
// the host's ogr2ogr, results opened with the host's ogrinfo.
class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gdal::RuntimeOptions o;
    o.engine = gdal::kEngineSandbox;
    const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
    // An empty MIRELO_GDAL_ROOTFS counts as unset and selects the default rootfs.
    o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
    o.timeout = 60s;
    // Warnings from the runtime are captured as JSON by logs_, which therefore has to outlive
    // runtime_.
    runtime_ = std::make_unique<gdal::Runtime>(o, logs_.logger());
    if (runtime_->Start(ctx::Context::Background())) g_runtime = runtime_.get();
  }
  void TearDown() override {
    g_runtime = nullptr;
    runtime_.reset();
  }

 private:
  logx::Capture logs_{logx::Format::kJSON, logx::Level::kWarn};
  std::unique_ptr<gdal::Runtime> runtime_;
};

// Registering from a static initializer makes gtest run SetUp once before all tests and TearDown
// after them; gtest takes ownership of the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

std::string Shell(const std::string& cmd) {
  std::string out;
  // stderr is merged into the returned text, so tool errors appear in assertion messages; a failed
  // popen gives an empty string, and the exit status is ignored.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Points(2) yields features f0 at [10,50] and f1 at [11,50], so each layer's count equals n.
std::string Points(int n) {
  std::string s = R"({"type":"FeatureCollection","features":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"type":"Feature","properties":{"name":"f)" + std::to_string(i) +
         R"("},"geometry":{"type":"Point","coordinates":[)" + std::to_string(10 + i) + ",50]}}";
  }
  return s + "]}";
}

// Layer name -> feature count, as the host's ogrinfo reads a dataset.
std::map<std::string, int> HostLayers(const std::string& path) {
  std::string text = Shell("ogrinfo -ro -so -al '" + path + "'");
  std::map<std::string, int> out;
  std::regex layer_re("Layer name: ([^\\n]+)\\n"), count_re("Feature Count: (\\d+)");
  std::string name;
  std::istringstream lines(text);
  // Each "Layer name: " line sets the current layer, and the following "Feature Count: N" line
  // records N under it; counts seen before any name are ignored.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.rfind("Layer name: ", 0) == 0) name = line.substr(12);
    if (std::regex_search(line, m, count_re) && !name.empty()) out[name] = std::stoi(m[1]);
  }
  return out;
}

// The layers of every dataset file inside a zip archive.
std::map<std::string, int> ZipLayers(const std::string& zip) {
  std::map<std::string, int> out;
  std::istringstream entries(Shell("unzip -Z1 '" + zip + "'"));
  for (std::string e; std::getline(entries, e);) {
    // Only entries whose text after the last dot is shp, json, geojson or gpkg are opened through
    // /vsizip. A layer name found in two files keeps the later count.
    std::string ext = e.substr(e.rfind('.') + 1);
    if (ext != "shp" && ext != "json" && ext != "geojson" && ext != "gpkg") continue;
    for (const auto& [k, v] : HostLayers("/vsizip/" + zip + "/" + e)) out[k] = v;
  }
  return out;
}

// Three layers with distinct counts, so a mixed-up or truncated layer shows up in map comparisons.
const std::map<std::string, int> kLayers = {{"roads", 2}, {"parks", 3}, {"wells", 1}};

class ConvertSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_runtime, nullptr) << "the sandbox GDAL runtime did not start (is the rootfs at "
                                  << gdal::kDefaultRootfs << " built?)";
    f_ = std::make_unique<testing::ServiceFixture>(g_runtime);
    fixture_ = f_->dir + "/fixture.gpkg";
    // The first ogr2ogr creates the GeoPackage; later ones need -update to add layers instead of
    // replacing the file.
    bool first = true;
    for (const auto& [name, count] : kLayers) {
      const std::string src = f_->dir + "/" + name + ".geojson";
      std::ofstream(src) << Points(count);
      std::string out = Shell(std::string("ogr2ogr ") + (first ? "" : "-update ") + "-f GPKG '" +
                            fixture_ + "' '" + src + "' -nln " + name);
      first = false;
      ASSERT_TRUE(fs::exists(fixture_)) << out;
    }
    // The fixture is checked with the host tools before any service call, so later mismatches
    // point at the service.
    ASSERT_EQ(HostLayers(fixture_), kLayers);
  }

  // Expectations rather than assertions are used here, since gtest's ASSERT cannot return a value;
  // callers assert on the returned job.
  SharedJob Upload(const Call& call) {
    auto body = httpc::FileBody(fixture_);
    EXPECT_TRUE(body.has_value());
    JobOutcome out = f_->svc->InspectUpload(call, "city.gpkg", *body);
    EXPECT_TRUE(out.ok()) << (out.error ? out.error->Text() : "");
    return out.job;
  }

  std::unique_ptr<testing::ServiceFixture> f_;
  std::string fixture_;
};

TEST_F(ConvertSandboxTest, ThreeLayerGeoPackageToGeoJSONAndShapefile) {
  const Call alice = WithOwnerUserID(Call(), "alice");
  SharedJob job = Upload(alice);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, kStatusCompleted);
  ASSERT_TRUE(job->inspection.has_value());
  EXPECT_EQ(job->inspection->dataset_type, "vector");
  std::map<std::string, int> inspected;
  for (const auto& l : job->inspection->layers) inspected[l.name] = static_cast<int>(l.feature_count);
  EXPECT_EQ(inspected, kLayers);

  struct Case {
    std::string format;
    std::string extension;  // the driver's first extension, as GDAL lists it
  } cases[] = {{"GeoJSON", ".json"}, {"ESRI Shapefile", ".shp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    JobOutcome out = f_->svc->Convert(alice, job->id, "", nullptr,
                                      ConvertRequest{.output_format = c.format});
    ASSERT_TRUE(out.ok()) << out.error->Text();
    EXPECT_EQ(job->status, kStatusCompleted);
    ASSERT_TRUE(job->output.has_value());
    // The archive takes the upload's stem, "city", whatever the output format.
    EXPECT_EQ(job->output->filename, "city.zip");
    EXPECT_EQ(job->delivery->type, "download");
    auto file = f_->svc->OpenResult(alice, job->id);
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    // The opened result must match the size stored on the job record.
    EXPECT_EQ(file->size(), job->output->size);
    // One file per layer, named by the layer, and GDAL reads each back.
    std::string listing = Shell("unzip -Z1 '" + job->output_path + "'");
    for (const auto& [name, count] : kLayers) {
      EXPECT_NE(listing.find(name + c.extension), std::string::npos) << listing;
    }
    EXPECT_EQ(ZipLayers(job->output_path), kLayers);
  }
  // Someone else cannot see the job, or download its result.
  const Call bob = WithOwnerUserID(Call(), "bob");
  EXPECT_EQ(f_->svc->GetForRequest(bob, job->id).error().code(), "job_not_found");
  EXPECT_EQ(f_->svc->OpenResult(bob, job->id).error().code(), "job_not_found");
  // A call without an owner is refused the same way as another user.
  EXPECT_EQ(f_->svc->Convert(Call(), job->id, "", nullptr, {}).error->code(), "job_not_found");
}

TEST_F(ConvertSandboxTest, FailedConversionLeavesTheJobFailedWithTheCodedError) {
  SharedJob job = Upload(Call());
  ASSERT_TRUE(job);
  // The dataset is damaged after its inspection.
  std::ofstream(job->source_path, std::ios::trunc) << "not a geopackage";
  JobOutcome out = f_->svc->Convert(Call(), job->id, "", nullptr,
                                    ConvertRequest{.output_format = "GPKG"});
  ASSERT_FALSE(out.ok());
  ASSERT_TRUE(out.job);
  EXPECT_EQ(job->status, kStatusFailed);
  ASSERT_TRUE(job->error.has_value());
  EXPECT_FALSE(job->error->code().empty());
  EXPECT_EQ(job->error->code(), out.error->code());
  // A coded GDAL failure must not be reported as a generic internal error.
  EXPECT_NE(job->error->code(), "internal_error");
  EXPECT_EQ(f_->svc->OpenResult(Call(), job->id).error().message(),
            "The result is not ready for download.");
  // Bad requests are refused before the job is touched.
  EXPECT_EQ(f_->svc->Convert(Call(), job->id, "", nullptr, {.output_format = "nope"})
                .error->message(),
            "The output format is not supported.");
  EXPECT_EQ(f_->svc->Reproject(Call(), job->id, "", nullptr, {.target_crs = "3857"})
                .error->code(),
            "invalid_target_crs");
  EXPECT_EQ(f_->svc->Convert(Call(), "", "", nullptr, {}).error->message(),
            "A file or job_id is required.");
}

TEST_F(ConvertSandboxTest, NewUploadRefusedByTheFormatCheckIsRecordedAsFailed) {
  auto body = httpc::FileBody(fixture_);
  ASSERT_TRUE(body.has_value());
  // A vector upload asked for GTiff fails the format check but still leaves a job recorded as
  // failed with unsupported_format.
  JobOutcome out = f_->svc->Convert(Call(), "", "city.gpkg", *body,
                                    ConvertRequest{.output_format = "GTiff"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "The output format is not valid for this dataset type.");
  ASSERT_TRUE(out.job);
  EXPECT_EQ(out.job->status, kStatusFailed);
  EXPECT_EQ(out.job->error->code(), "unsupported_format");
}

TEST_F(ConvertSandboxTest, ConcurrentConversionsOfOneJobDoNotInterleave) {
  SharedJob job = Upload(Call());
  ASSERT_TRUE(job);
  // Both runs share the job's conversion folder and output; without the
  // job's lock one run wipes the other's files half-way.
  std::vector<std::string> formats = {"GeoJSON", "GPKG", "ESRI Shapefile", "GeoJSON"};
  std::vector<JobOutcome> outs(formats.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < formats.size(); ++i) {
    threads.emplace_back([&, i] {
      outs[i] = f_->svc->Convert(Call(), job->id, "", nullptr,
                                 ConvertRequest{.output_format = formats[i]});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) {
    EXPECT_TRUE(outs[i].ok()) << formats[i] << ": " << outs[i].error->Text();
  }
  EXPECT_EQ(job->status, kStatusCompleted);
  // Whichever run finished last owns the output. A GPKG result is read directly, and the other
  // formats are read as zip archives.
  EXPECT_EQ(job->output->format == "GPKG" ? HostLayers(job->output_path)
                                           : ZipLayers(job->output_path),
            kLayers);
}

TEST_F(ConvertSandboxTest, ExpiredJobIsRefusedAndItsWorkspaceSwept) {
  SharedJob job = Upload(Call());
  ASSERT_TRUE(job);
  SharedJob other = Upload(Call());
  ASSERT_TRUE(other);
  // Moving the test clock past the TTL makes a lookup report job_expired and remove that job's
  // directory.
  f_->clock.Advance(f_->cfg.job_ttl + 1s);
  auto got = f_->svc->GetForRequest(Call(), job->id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "job_expired");
  EXPECT_FALSE(fs::exists(job->dir));
  // The sweep ages the other workspace by its directory time.
  ASSERT_TRUE(fs::exists(other->dir));
  // The sweep ages workspaces by their directory times, which follow wall-clock time, so the test
  // clock is set from the real now plus more than the TTL.
  f_->clock.Set(timex::TimePoint(std::chrono::system_clock::now()) + f_->cfg.job_ttl + 1min);
  f_->svc->ExpireOnce();
  EXPECT_FALSE(fs::exists(other->dir));
  EXPECT_EQ(f_->svc->Get(other->id).error().code(), "job_not_found");
}

// A fresh upload converted in one call counts its invalid geometries beside
// the conversion; the warnings are the inspection's, in layer order, kept in
// the record, whether the conversion succeeds or not.
TEST_F(ConvertSandboxTest, ConvertOfANewUploadKeepsTheInvalidGeometryWarnings) {
  const std::string bow = f_->dir + "/bow.geojson";
  // The first polygon's ring crosses itself and so is invalid; the second is a valid triangle.
  std::ofstream(bow) << R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,1],[1,0],[0,1],[0,0]]]}},
    {"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}}]})";
  const std::string gpkg = f_->dir + "/bow.gpkg";
  Shell("ogr2ogr -f GPKG '" + gpkg + "' '" + bow + "' -nln shapes -a_srs EPSG:4326");
  // wells.geojson was written into f_->dir by SetUp, giving a second layer so that layer order
  // shows in the warnings.
  Shell("ogr2ogr -update -f GPKG '" + gpkg + "' '" + f_->dir + "/wells.geojson' -nln wells");

  auto inspected_body = httpc::FileBody(gpkg);
  ASSERT_TRUE(inspected_body.has_value());
  JobOutcome inspected = f_->svc->InspectUpload(Call(), "bow.gpkg", *inspected_body);
  ASSERT_TRUE(inspected.ok()) << inspected.error->Text();
  // Each issue becomes "code:layer", with an empty layer when no layer detail is present, so
  // warning order and attribution are compared together.
  auto codes = [](const std::vector<gdal::Issue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) {
      std::string layer;
      for (const auto& [k, v] : i.string_details) {
        if (k == "layer") layer = v;
      }
      out.push_back(i.code + ":" + layer);
    }
    return out;
  };
  const std::vector<std::string> expected = codes(inspected.job->warnings);
  ASSERT_NE(std::find(expected.begin(), expected.end(), "invalid_geometry:shapes"), expected.end());

  // GTiff fails for this vector dataset while GeoJSON succeeds; the inspection warnings must come
  // through either way and be saved in job.json.
  for (const char* format : {"GeoJSON", "GTiff"}) {
    SCOPED_TRACE(format);
    auto body = httpc::FileBody(gpkg);
    ASSERT_TRUE(body.has_value());
    JobOutcome out = f_->svc->Convert(Call(), "", "bow.gpkg", *body,
                                      ConvertRequest{.output_format = format});
    ASSERT_TRUE(out.job);
    EXPECT_EQ(out.ok(), std::string(format) == "GeoJSON");
    EXPECT_EQ(codes(out.job->warnings), expected);
    auto rec = nlohmann::json::parse(std::ifstream(out.job->dir + "/job.json"), nullptr, false);
    ASSERT_TRUE(rec.contains("warnings")) << rec.dump();
    EXPECT_EQ(rec["warnings"].size(), expected.size());
  }
}

}  // namespace
}  // namespace mirelo::jobs
