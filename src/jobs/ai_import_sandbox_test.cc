// AI import on real jobs: uploads GDAL cannot open, analysed against the
// chat-completions fake and applied through the real sandbox engine.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "gdal/runtime.h"
#include "httpc/body.h"
#include "jobs/test_env.h"
#include "llm/parser.h"
#include "llm/test_fake_llm.h"
#include "logx/logx.h"

namespace mirelo::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const gdal::Runtime* g_ai_runtime = nullptr;
llm::testing::FakeLLM* g_ai_fake = nullptr;

class AIImportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gdal::RuntimeOptions o;
    o.engine = gdal::kEngineSandbox;
    const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
    o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
    o.timeout = 60s;
    runtime_ = std::make_unique<gdal::Runtime>(o, logs_.logger());
    if (runtime_->Start(ctx::Context::Background())) g_ai_runtime = runtime_.get();
    fake_ = std::make_unique<llm::testing::FakeLLM>();
    g_ai_fake = fake_.get();
  }
  void TearDown() override {
    g_ai_runtime = nullptr;
    g_ai_fake = nullptr;
    runtime_.reset();
    fake_.reset();
  }

 private:
  logx::Capture logs_{logx::Format::kJSON, logx::Level::kWarn};
  std::unique_ptr<gdal::Runtime> runtime_;
  std::unique_ptr<llm::testing::FakeLLM> fake_;
};

const auto* const kAIImportEnv = ::testing::AddGlobalTestEnvironment(new AIImportEnvironment);

std::string AICodes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += '1';
    const std::string code = std::to_string(static_cast<int>(text[i]));
    out += std::string(4 - code.size(), '0') + code;
  }
  return out;
}

// Three points whose coordinates are character codes separated by "1".
std::string AIScript() {
  std::string features;
  for (int i = 0; i < 3; ++i) {
    if (i) features += ",";
    features += "{'type':'Feature','properties':{'name':'s" + std::to_string(i) +
                "','code':'007'},'geometry':{'type':'Point','coordinates':['" +
                AICodes(std::to_string(10 + i) + ".5") + "','" + AICodes("-4" + std::to_string(i)) +
                "']}}";
  }
  return "var points = [{'type':'FeatureCollection','features':[" + features + "]}];\n";
}

constexpr char kAIGoodPlan[] =
    R"({"version":1,"description":"Script with encoded points.","input_kind":"text","output_kind":"geojson","operations":[)"
    R"({"op":"extract_javascript_assignment"},{"op":"select_json_path","path":"$[0]"},)"
    R"({"op":"decode_geometry_coordinates","decoder":{"type":"decimal_character_codes","width":4,"separator":"1"}},)"
    R"({"op":"coerce_coordinates_to_number"},{"op":"as_feature_collection"}]})";

class AIImportSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_ai_runtime, nullptr) << "the sandbox GDAL runtime did not start";
    g_ai_fake->Reset();
    f_ = std::make_unique<testing::ServiceFixture>(g_ai_runtime);
    f_->svc->SetParser(std::make_shared<llm::Parser>(std::make_shared<llm::Client>(
        true, g_ai_fake->key(), "m", g_ai_fake->BaseURL(), std::chrono::seconds(10))));
  }

  SharedJob Upload(const std::string& name, const std::string& data) {
    const std::string src = f_->dir + "/" + name;
    std::ofstream(src, std::ios::binary) << data;
    auto body = httpc::FileBody(src);
    EXPECT_TRUE(body.has_value());
    JobOutcome out = f_->svc->InspectUpload(Call(), name, *body);
    EXPECT_NE(out.job, nullptr);
    return out.job;
  }

  static json Record(const SharedJob& job) { return json::parse(job->ai_import); }

  std::unique_ptr<testing::ServiceFixture> f_;
};

TEST_F(AIImportSandboxTest, AnalyseThenApplyGivesAGeoJSONJob) {
  g_ai_fake->SetRules(json::array({{{"match", "var points"}, {"content", kAIGoodPlan}}}));
  SharedJob job = Upload("points.js", AIScript());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->status, kStatusFailed);
  const std::string original = job->upload_path;

  JobOutcome analysed = f_->svc->AnalyzeJobImport(Call(), job->id);
  ASSERT_TRUE(analysed.ok()) << analysed.error->Text();
  EXPECT_EQ(job->status, kStatusUploaded);
  EXPECT_EQ(job->operation, "ai_import");
  EXPECT_FALSE(job->error.has_value());
  const json view = PublicJSON(*job);
  EXPECT_EQ(view["ai_import"]["status"], "planned");
  EXPECT_EQ(view["ai_import"]["operations"].size(), 5u);
  EXPECT_GT(view["ai_import"]["sample_bytes"].get<int>(), 0);
  EXPECT_FALSE(view["ai_import"].contains("plan"));
  EXPECT_TRUE(Record(job).contains("plan"));

  for (int round = 0; round < 2; ++round) {
    JobOutcome applied = f_->svc->ApplyAIImport(Call(), job->id);
    ASSERT_TRUE(applied.ok()) << applied.error->Text() << " " << applied.error->details().dump();
    EXPECT_EQ(job->status, kStatusCompleted);
    EXPECT_EQ(job->upload_path, original);
    EXPECT_EQ(job->source_path, job->dir + "/normalized/normalized.geojson");
    EXPECT_EQ(job->input->format, "GeoJSON");
    EXPECT_EQ(job->inspection->layers.front().feature_count, 3);
    EXPECT_EQ(Record(job)["status"], "applied");
  }
  // Applying never asks the model.
  EXPECT_EQ(g_ai_fake->Log().size(), 1u);
}

TEST_F(AIImportSandboxTest, RefusalsAndFailures) {
  g_ai_fake->SetRules(json::array(
      {{{"match", "STATION"},
        {"content", R"({"version":1,"unusable":true,"input_kind":"text","output_kind":"geojson","operations":[]})"}},
       {{"match", "stray"},
        {"content", R"({"version":1,"input_kind":"text","output_kind":"geojson","operations":[{"op":"extract_json"}],"note":"x"})"}},
       {{"match", "var points"},
        {"content", R"({"version":1,"input_kind":"text","output_kind":"geojson","operations":[{"op":"extract_javascript_assignment"},{"op":"select_json_path","path":"$[3]"}]})"}}}));

  SharedJob png = Upload("tiles.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  ASSERT_NE(png, nullptr);
  JobOutcome out = f_->svc->AnalyzeJobImport(Call(), png->id);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "ai_import_unidentified");
  EXPECT_EQ(out.error->details()["reason"], "binary");
  EXPECT_TRUE(png->ai_import.empty());
  EXPECT_TRUE(g_ai_fake->Log().empty());

  SharedJob table = Upload("stations.txt", "STATION   LAT     LON\nABC      48.1    11.5\n");
  out = f_->svc->AnalyzeJobImport(Call(), table->id);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "ai_import_unidentified");
  EXPECT_EQ(Record(table)["status"], "failed");
  EXPECT_TRUE(Record(table)["plan"]["operations"].is_null());
  EXPECT_EQ(f_->svc->ApplyAIImport(Call(), table->id).error->code(), "job_not_ready");

  SharedJob stray = Upload("stray.txt", "stray text {\"a\":1}");
  out = f_->svc->AnalyzeJobImport(Call(), stray->id);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "ai_import_invalid_plan");
  EXPECT_EQ(out.error->details()["field"], "note");

  SharedJob bad = Upload("points.js", AIScript());
  ASSERT_TRUE(f_->svc->AnalyzeJobImport(Call(), bad->id).ok());
  out = f_->svc->ApplyAIImport(Call(), bad->id);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "ai_import_failed");
  EXPECT_EQ(out.error->details()["step"], 1);
  EXPECT_EQ(out.error->details()["operation"], "select_json_path");
  EXPECT_EQ(bad->status, kStatusFailed);
  EXPECT_EQ(Record(bad)["status"], "failed");

  // Another caller's request never finds the job.
  const Call other = WithOwnerUserID(Call(), "someone-else");
  EXPECT_EQ(f_->svc->ApplyAIImport(other, bad->id).error->code(), "job_not_found");
}

TEST_F(AIImportSandboxTest, OfferOnlyForTextualDownloads) {
  SharedJob page = Upload("page.html", "<html><body><script>var x = 1;</script></body></html>");
  ASSERT_TRUE(page->error.has_value());
  const encerr::Error offer = f_->svc->MaybeOfferAIImport(*page, *page->error);
  EXPECT_EQ(offer.code(), page->error->code());
  EXPECT_EQ(offer.details()["ai_import_eligible"], true);
  EXPECT_EQ(offer.details()["job_id"], page->id);
  EXPECT_NE(offer.message().find("non-standard or encoded data"), std::string::npos);
  EXPECT_EQ(page->error->details()["job_id"], page->id);

  SharedJob zip = Upload("data.zip", std::string("PK\x03\x04\x14\0\0\0junk", 12));
  ASSERT_TRUE(zip->error.has_value());
  EXPECT_FALSE(
      f_->svc->MaybeOfferAIImport(*zip, *zip->error).details().contains("ai_import_eligible"));

  f_->svc->SetParser(std::make_shared<llm::Parser>(nullptr));
  SharedJob quiet = Upload("other.html", "<html></html>");
  EXPECT_FALSE(f_->svc->MaybeOfferAIImport(*quiet, *quiet->error).details().contains("job_id"));
}

TEST_F(AIImportSandboxTest, WithoutModelOnlyApplyWorks) {
  g_ai_fake->SetRules(json::array({{{"match", ""}, {"content", kAIGoodPlan}}}));
  SharedJob job = Upload("points.js", AIScript());
  ASSERT_TRUE(f_->svc->AnalyzeJobImport(Call(), job->id).ok());
  f_->svc->SetParser(std::make_shared<llm::Parser>(nullptr));
  EXPECT_FALSE(f_->svc->AIImportEnabled());
  EXPECT_EQ(f_->svc->AnalyzeJobImport(Call(), job->id).error->code(), "llm_disabled");
  JobOutcome applied = f_->svc->ApplyAIImport(Call(), job->id);
  ASSERT_TRUE(applied.ok()) << applied.error->Text();
  EXPECT_EQ(job->status, kStatusCompleted);
}

}  // namespace
}  // namespace mirelo::jobs
