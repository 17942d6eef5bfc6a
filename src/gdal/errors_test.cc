// Misclassified tool failures: the error rules and the tool calls that apply
// them.
#include "gdal/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "gdal/fake_engine.h"
#include "gdal/runtime.h"

namespace mirelo::gdal {
namespace {

// Each row is fed to MapError. The rows cover overlaps such as the .shx line that also says
// "Unable to open", and the upper-case "UNABLE TO OPEN", which matches only because MapError
// lower-cases first.
TEST(MapErrorTest, RulesInOrder) {
  // missing is the expected single entry of details["missing"], or null when the error must carry
  // no details at all.
  struct Case {
    const char* stderr_text;
    const char* code;
    const char* missing;
  } cases[] = {
      {"ERROR 4: /workspace/x.gpkg: No such file or directory", "unreadable_dataset", nullptr},
      {"ERROR 1: Unable to open datasource `x' with the following drivers.", "unreadable_dataset", nullptr},
      {"UNABLE TO OPEN x", "unreadable_dataset", nullptr},
      {"Unable to open /workspace/a.shx or error", "incomplete_shapefile", "*.shx"},
      {"ERROR 1: Failed to create file a.dbf", "incomplete_shapefile", "*.dbf"},
      {"`x.bin' not recognized as a supported file format.", "unsupported_format", nullptr},
      // GDAL 3.10 wording.
      {"ERROR 4: `/workspace/x.gpkg' not recognized as being in a supported file format.",
       "unsupported_format", nullptr},
      {"ERROR 1: Too few points in geometry", "corrupt_dataset", nullptr},
      {"file is corrupt", "corrupt_dataset", nullptr},
      {"ERROR 1: Can't transform coordinates", "unknown_crs", nullptr},
      {"ERROR 1: Failed to lookup EPSG:99999", "invalid_target_crs", nullptr},
      // GDAL 3.10 wording.
      {"ERROR 1: PROJ: proj_create_from_database: crs not found\n"
       "Failed to process SRS definition: EPSG:99999",
       "invalid_target_crs", nullptr},
      {"ERROR 1: PROJ: proj_create_from_database: crs not found: EPSG:99999999\n"
       "ERROR 1: Invalid SRS for -t_srs",
       "invalid_target_crs", nullptr},
      {"Invalid Geometry found", "invalid_geometry", nullptr},
      {"Couldn't fetch requested layer roads!", "conversion_failed", nullptr},
      {"", "gdal_failed", nullptr},
      {"something else", "gdal_failed", nullptr},
  };
  for (const auto& c : cases) {
    encerr::Error e = MapError(c.stderr_text);
    EXPECT_EQ(e.code(), c.code) << c.stderr_text;
    // Only the two Shapefile rows carry a missing detail; every other row is checked to have no
    // details whatsoever.
    if (c.missing != nullptr) {
      EXPECT_EQ(e.details()["missing"], nlohmann::json::array({c.missing}));
    } else {
      EXPECT_FALSE(e.has_details()) << c.stderr_text;
    }
  }
}

// Covers RemapOp's three outcomes: pass-through codes returned as the same record, CRS codes
// recoded with details kept, and anything else recoded to the operation's code. Also checks that
// IsReprojectionCause looks through wraps.
TEST(RemapOpTest, PassThroughRecodeAndPlain) {
  auto keep = encerr::Error::New("timeout", "The spatial operation timed out.");
  // SameRecord shows the wrapped timeout is found and handed back itself, without the "step"
  // wrapping and without becoming conversion_failed.
  EXPECT_TRUE(RemapOp(encerr::Error::Wrap("step", keep), "conversion_failed", "m")
                  .SameRecord(keep));
  // The other two pass-through codes keep their own code even though the operation asks for "op".
  for (const char* c : {"invalid_target_crs", "runtime_unavailable"}) {
    EXPECT_EQ(RemapOp(encerr::Error::New(c, "x"), "op", "m").code(), c);
  }
  // The step's message "x" is replaced by the shared CRS text, while its layer detail survives.
  auto crs = RemapOp(encerr::Error::New("missing_crs", "x", {{"layer", "a"}}), "op", "m");
  EXPECT_EQ(crs.code(), "unknown_crs");
  EXPECT_EQ(crs.message(),
            "The dataset could not be reprojected because a usable CRS is missing.");
  EXPECT_EQ(crs.details()["layer"], "a");
  // A coded error outside the special sets takes the operation's code and message but keeps its
  // own details, here k=1.
  auto other = RemapOp(encerr::Error::New("unreadable_dataset", "x", {{"k", 1}}),
                       "conversion_failed", "The conversion failed.");
  EXPECT_EQ(other.code(), "conversion_failed");
  EXPECT_EQ(other.message(), "The conversion failed.");
  EXPECT_EQ(other.details()["k"], 1);
  // An error built from text alone has no code, so As finds nothing and the result carries the
  // operation's code with no details.
  auto plain = RemapOp(encerr::Error("exit status 1"), "op", "msg");
  EXPECT_EQ(plain.code(), "op");
  EXPECT_FALSE(plain.has_details());

  // reprojection_failed under a Wrap counts, while gdal_failed is not a reprojection cause.
  EXPECT_TRUE(IsReprojectionCause(
      encerr::Error::Wrap("x", encerr::Error::New("reprojection_failed", "m"))));
  EXPECT_FALSE(IsReprojectionCause(encerr::Error::New("gdal_failed", "m")));
}

// The runtime's tool calls over a test engine: classification, Python
// details, and what a networked call hands the engine.
TEST(ToolCallTest, LocalAndNetworkedAndPython) {
  RuntimeOptions o;
  o.image = "img";
  auto owned = std::make_unique<FakeEngine>();
  // The runtime takes ownership of the fake engine; this raw pointer stays usable for setting
  // answer and reading calls for as long as rt lives.
  FakeEngine* engine = owned.get();
  Runtime rt(o, nullptr, std::move(owned));
  // A plain, uncoded failure with exit status 2 and 5000 bytes of standard error, in the shape an
  // engine gives a tool's nonzero exit.
  engine->answer = [](const ctx::Context&, const ToolCall&) {
    ToolRun r;
    r.result.stderr_text = std::string(5000, 'e');
    r.result.exit_code = 2;
    r.error = encerr::Error("exit status 2");
    return r;
  };
  // A Python step's failure is reported as preprocess_failed with exit_code and a cut stderr. The
  // 5000 bytes come back as 4003, matching a 4000-byte prefix plus "...". The run printed no
  // stdout, and no stdout detail is expected.
  auto py = rt.Python(ctx::Context::Background(), "", {"/workspace/s.py"});
  ASSERT_TRUE(py.error.has_value());
  EXPECT_EQ(py.error->code(), "preprocess_failed");
  EXPECT_EQ(py.error->details()["exit_code"], 2);
  EXPECT_EQ(py.error->details()["stderr"].get<std::string>().size(), 4003u);
  EXPECT_FALSE(py.error->details().contains("stdout"));
  // Exactly one engine call, running python3 with the network switch off.
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0].tool, "python3");
  EXPECT_FALSE(engine->calls()[0].opts.network);

  // A coded timeout from the engine comes out of Python unchanged rather than as
  // preprocess_failed.
  engine->answer = [](const ctx::Context&, const ToolCall&) {
    ToolRun r;
    r.error = encerr::Error::New("timeout", "The spatial operation timed out.");
    return r;
  };
  EXPECT_EQ(rt.Python(ctx::Context::Background(), "", {}).error->code(), "timeout");

  // The same kind of uncoded failure, this time with words the local rules know as
  // unreadable_dataset.
  engine->answer = [](const ctx::Context&, const ToolCall&) {
    ToolRun r;
    r.result.stderr_text = "Unable to open datasource";
    r.error = encerr::Error("exit status 1");
    return r;
  };
  // A networked ogrinfo keeps the run's uncoded error. The engine receives the tool name, the
  // network switch and the caller's env entries as given.
  auto net = rt.OgrInfoNetwork(ctx::Context::Background(), "", {"PGPASSWORD=x"}, {"PG:"});
  ASSERT_TRUE(net.error.has_value());
  EXPECT_FALSE(net.error->coded());  // left for the database's own rules
  const ToolCall seen = engine->calls().back();
  EXPECT_EQ(seen.tool, "ogrinfo");
  EXPECT_TRUE(seen.opts.network);
  EXPECT_EQ(seen.env, std::vector<std::string>{"PGPASSWORD=x"});
  // The same words from a local call are classified.
  auto local = rt.OgrInfo(ctx::Context::Background(), "", {"PG:"});
  ASSERT_TRUE(local.error.has_value());
  // Once lower-cased, "unable to open datasource" reaches the unable-to-open row.
  EXPECT_EQ(local.error->code(), "unreadable_dataset");
}

// Default options leave the image empty, and no engine is passed in, so the call is expected to
// fail as runtime_unavailable.
TEST(ToolCallTest, NoImageIsRuntimeUnavailable) {
  Runtime rt(RuntimeOptions{}, nullptr);
  auto r = rt.OgrInfo(ctx::Context::Background(), "", {"--version"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code(), "runtime_unavailable");
}

}  // namespace
}  // namespace mirelo::gdal
