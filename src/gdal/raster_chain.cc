// The raster transform chain: clip, reproject, resample, each step writing a
// tiled LZW GeoTIFF at a fixed path of the job's work directory.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "dataset/info.h"
#include "gdal/convert.h"
#include "gdal/errors.h"
#include "gdal/preview.h"
#include "gdal/tools.h"
#include "strx/ascii.h"
#include "transform/raster.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;

// Holds one fixed output per step type, in chain order; a step overwrites the file of its own
// type, and RasterTransformViewPath reads these files in reverse.
constexpr const char* kStepFiles[] = {"work/transform_clip.tif", "work/transform_reproject.tif",
                                      "work/transform_resample.tif"};

// Any type other than clip or reproject maps to the resample file.
const char* StepFile(std::string_view type) {
  if (type == "clip") return kStepFiles[0];
  if (type == "reproject") return kStepFiles[1];
  return kStepFiles[2];
}

// A missing file is not an error, and any other removal failure becomes an internal error.
Status RemoveIfPresent(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(encerr::WrapInternal());
  return Ok();
}

// Stops at the first file that cannot be removed.
Status RemoveStepFiles(const std::string& job_dir) {
  for (const char* f : kStepFiles) MIRELO_RETURN_IF_ERROR(RemoveIfPresent(fs::path(job_dir) / f));
  return Ok();
}

// The detailed form names the clip operation. The bare form is used when any step writes an empty
// raster.
encerr::Error NoOverlap(bool with_detail) {
  if (with_detail) {
    return encerr::Error::New("invalid_parameter", "The clip extent does not overlap the raster.",
                              nlohmann::json{{"operation", "clip"}});
  }
  return encerr::Error::New("invalid_parameter", "The clip extent does not overlap the raster.");
}

}  // namespace

// Returns the furthest stage present, checking resample, then reproject, then clip, or an empty
// string when none exists as a non-directory. After a clip and reproject chain it returns the
// reproject file.
std::string RasterTransformViewPath(const std::string& job_dir) {
  for (const char* f : {kStepFiles[2], kStepFiles[1], kStepFiles[0]}) {
    fs::path p = fs::path(job_dir) / f;
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p.string();
  }
  return "";
}

mirelo::Result<RasterTransformResult> ApplyRasterTransform(
    const Tools& tools, const ctx::Context& ctx, const std::string& job_dir,
    const std::string& source, const Inspection* inspection,
    const std::vector<transform::Operation>& ops) {
  // An empty source is refused before any path work.
  if (source.empty()) return Fail(encerr::WrapInternal());
  // A relative source is joined to the job directory and normalised, so "../x.tif" ends up outside
  // it and WorkspacePath refuses it.
  fs::path src = source.starts_with("/") ? fs::path(source)
                                         : (fs::path(job_dir) / source).lexically_normal();
  MIRELO_RETURN_IF_ERROR(WorkspacePath(job_dir, src.string()));

  // The job lock is held until return, which serialises this chain with other locked work on the
  // same job.
  MIRELO_ASSIGN_OR_RETURN(auto lock, tools.LockJob(ctx, job_dir));
  RasterTransformResult result;
  // With no operations, the step files are cleared so no stale view remains, and the source comes
  // back as the result with a copy of its inspection.
  if (ops.empty()) {
    MIRELO_RETURN_IF_ERROR(RemoveStepFiles(job_dir));
    result.path = src.string();
    if (inspection != nullptr) result.inspection = std::make_shared<Inspection>(*inspection);
    result.unchanged = true;
    return result;
  }
  // Operations are normalised before any file is touched, so an invalid list leaves earlier
  // outputs in place.
  MIRELO_ASSIGN_OR_RETURN(auto normalized, transform::NormalizeRasterOps(ops));
  std::error_code ec;
  fs::create_directories(fs::path(job_dir) / "work", ec);
  if (ec) return Fail(encerr::WrapInternal());
  fs::permissions(fs::path(job_dir) / "work", fs::perms(0750), ec);
  // Every step file is deleted first; otherwise a resample file from an earlier chain would remain
  // the view after a reproject-only chain.
  MIRELO_RETURN_IF_ERROR(RemoveStepFiles(job_dir));

  const std::vector<std::string> co = CreationArgs("-co", {"TILED=YES", "COMPRESS=LZW"});
  std::string input = src.string();
  // Copies the caller's inspection, and each step then replaces it with the inspection of its own
  // output.
  std::shared_ptr<Inspection> current =
      inspection != nullptr ? std::make_shared<Inspection>(*inspection) : nullptr;
  for (const auto& op : normalized) {
    fs::path out = fs::path(job_dir) / StepFile(op.type);
    MIRELO_RETURN_IF_ERROR(RemoveIfPresent(out));
    // Input and output are turned into the paths the tool sees, and both must lie inside the job.
    MIRELO_ASSIGN_OR_RETURN(std::string cin, WorkspacePath(job_dir, input));
    MIRELO_ASSIGN_OR_RETURN(std::string cout, WorkspacePath(job_dir, out.string()));
    if (op.type == "clip") {
      // Missing bounds are taken as 0.
      double minx = op.min_x.value_or(0), miny = op.min_y.value_or(0);
      double maxx = op.max_x.value_or(0), maxy = op.max_y.value_or(0);
      // With a known four-value extent, the box must overlap the raster's interior. Touching an
      // edge fails the strict tests, for example min x 501000 against max x 501000.
      if (current != nullptr && current->extent.size() == 4) {
        const auto& e = current->extent;
        if (!(minx < e[2] && maxx > e[0] && miny < e[3] && maxy > e[1])) {
          return Fail(NoOverlap(true));
        }
      }
      std::vector<std::string> args = {"-of", "GTiff"};
      args.insert(args.end(), co.begin(), co.end());
      // -projwin takes the upper-left corner and then the lower-right, hence min x, max y, max x,
      // min y.
      args.insert(args.end(), {"-projwin", FormatFloat(minx), FormatFloat(maxy),
                               FormatFloat(maxx), FormatFloat(miny), cin, cout});
      ToolRun run = tools.Tool(ctx, job_dir, "gdal_translate", args);
      if (!run.ok()) {
        // GDAL names a window outside the raster in its own words.
        std::string text =
            strx::Lower(run.result.stderr_text + " " + run.error->Text());
        if (text.find("srcwin") != std::string::npos ||
            (text.find("window") != std::string::npos &&
             text.find("outside") != std::string::npos)) {
          return Fail(NoOverlap(true));
        }
        return Fail(RemapOp(*run.error, "conversion_failed", "The raster could not be clipped."));
      }
      // GDAL 3.10 only warns about such a window ("falls completely outside
      // raster extent. Going on however.") and writes a raster of nothing.
      if (strx::Lower(run.result.stderr_text)
              .find("falls completely outside") != std::string::npos) {
        return Fail(NoOverlap(true));
      }
    } else if (op.type == "reproject") {
      // Checked only when an inspection is known, since a blank or whitespace-only CRS cannot be
      // reprojected from.
      if (current != nullptr && current->crs.find_first_not_of(" \t\r\n") == std::string::npos) {
        return Fail(encerr::Error::New(
            "unknown_crs", "The raster could not be reprojected because a usable CRS is missing."));
      }
      MIRELO_ASSIGN_OR_RETURN(std::string crs, dataset::NormalizeCRS(op.target_crs));
      // -overwrite replaces any existing output, and reprojection on its own uses
      // nearest-neighbour sampling.
      std::vector<std::string> args = {"-overwrite", "-t_srs", crs, "-of", "GTiff", "-r", "near"};
      args.insert(args.end(), co.begin(), co.end());
      args.insert(args.end(), {cin, cout});
      ToolRun run = tools.Tool(ctx, job_dir, "gdalwarp", args);
      if (!run.ok()) {
        return Fail(RemapOp(*run.error, "reprojection_failed", "The raster could not be reprojected."));
      }
    } else {
      // Maps the method name to GDAL's; an unknown name is refused before gdalwarp runs.
      auto method = transform::GDALResampleName(op.method);
      if (!method) {
        return Fail(encerr::Error::New("invalid_parameter",
                                       "Resample method must be nearest, bilinear, or cubic."));
      }
      std::vector<std::string> args = {"-overwrite", "-of", "GTiff", "-r", *method, "-tr",
                                       FormatFloat(op.resolution_x.value_or(0)),
                                       FormatFloat(op.resolution_y.value_or(0))};
      args.insert(args.end(), co.begin(), co.end());
      args.insert(args.end(), {cin, cout});
      ToolRun run = tools.Tool(ctx, job_dir, "gdalwarp", args);
      if (!run.ok()) {
        return Fail(RemapOp(*run.error, "conversion_failed", "The raster could not be resampled."));
      }
    }
    // The hints tell Inspect that the output is a GTiff raster with this file name.
    dataset::Info info;
    info.kind = "raster";
    info.gdal_driver = "GTiff";
    info.filename = out.filename().string();
    auto inspected = Inspect(tools, ctx, job_dir, out.string(), &info);
    if (!inspected) {
      return Fail(RemapOp(inspected.error(), "conversion_failed",
                          "The raster could not be transformed."));
    }
    // A step that yields no pixels is reported as no overlap, without the clip detail.
    if (inspected->width <= 0 || inspected->height <= 0) return Fail(NoOverlap(false));
    current = std::make_shared<Inspection>(std::move(*inspected));
    // The next step reads this step's output.
    input = out.string();
  }
  // The result is the last step's output, with the operations in the order they ran.
  result.path = input;
  result.inspection = current;
  result.operations = std::move(normalized);
  result.unchanged = false;
  return result;
}

}  // namespace mirelo::gdal
