/*
 * Converts a job's stored transform between its JSON form and the record, checks a submitted
 * transform against a dataset inspection, and applies a stored transform to a conversion request.
 * NormalizeWorkspaceTransform is the main path. It resolves layer names, prepares the output-field
 * list and guards SQL and Python. It then trims and filters the operations and checks the
 * combination against raster or vector rules, building a plan for plain operations to prove they
 * run. Errors from these checks pass through AsInvalidTransformation, and TransformEmpty decides
 * both when normalisation stops early and when a request is left untouched.
 */
#include "jobs/workspace_transform.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "jobs/previews.h"
#include "jobs/python_step.h"
#include "jobs/transform_plan.h"
#include "transform/model_ops.h"
#include "transform/raster.h"
#include "transform/user_sql.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;
using nlohmann::json;

// Whitespace-only text counts as absent throughout, so SQL or a script of only spaces does not
// make a transform non-empty.
bool Blank(std::string_view s) { return strx::TrimSpace(s).empty(); }

// Compared without case, so "Raster" and "RASTER" both select the raster rules.
bool IsRaster(const gdal::Inspection& in) { return strcasecmp(in.dataset_type.c_str(), "raster") == 0; }

Error Invalid(std::string message) { return Error::New("invalid_transformation", std::move(message)); }

// The operation types normalisation accepts. keep_columns is absent because it is dropped before
// this check, and reproject and resample are later refused for non-raster data.
constexpr const char* kAllowedTypes[] = {
    "clip",        "reproject",    "resample",     "buffer",        "simplify",       "drop_column",
    "filter_rows", "convert_type", "replace_text", "rename_column", "compute_column", "trim_whitespace",
};

// Compares trimmed names without ASCII case: " Roads " matches "roads", while "road" never matches
// "roads" because the lengths must be equal first.
bool ContainsFold(const std::vector<std::string>& list, std::string_view name) {
  std::string_view n = strx::TrimSpace(name);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    std::string_view t = strx::TrimSpace(item);
    return t.size() == n.size() && strncasecmp(t.data(), n.data(), n.size()) == 0;
  });
}

// The caller has already checked that j is an array; on a non-string element, out keeps the
// strings read before it.
Status ReadNames(const json& j, const char* key, std::vector<std::string>& out) {
  out.clear();
  for (const auto& v : j) {
    if (!v.is_string()) {
      return Fail(Error::New("invalid_parameter", std::string(key) + " must be a list of strings."));
    }
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

}  // namespace

// Operations are stored as text and parsed again here, so text that fails to parse or yields no
// operations leaves the member out instead of failing.
json WorkspaceTransformToJSON(const WorkspaceTransform& t) {
  json w = json::object();
  if (!t.layers.empty()) w["layers"] = t.layers;
  if (t.keep_columns) w["keep_columns"] = *t.keep_columns;
  if (auto ops = ParseOperations(t.operations); ops && !ops->empty()) {
    w["operations"] = transform::OperationsToJSON(*ops);
  }
  if (!t.sql.empty()) w["sql"] = t.sql;
  if (t.python) {
    json p = {{"script", t.python->script}};
    if (!t.python->filename.empty()) p["filename"] = t.python->filename;
    w["python"] = p;
  }
  return w;
}

// A null document is an empty transform, and a null member counts as absent, so {"sql": null}
// equals leaving sql out.
Result<WorkspaceTransform> WorkspaceTransformFromJSON(const json& j) {
  WorkspaceTransform t;
  if (j.is_null()) return t;
  if (!j.is_object()) return Fail(Error::New("invalid_parameter", "The transformation must be a JSON object."));
  auto member = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const json* v = member("layers")) {
    if (!v->is_array()) return Fail(Error::New("invalid_parameter", "layers must be a list of strings."));
    MIRELO_RETURN_IF_ERROR(ReadNames(*v, "layers", t.layers));
  }
  if (const json* v = member("keep_columns")) {
    if (!v->is_array()) return Fail(Error::New("invalid_parameter", "keep_columns must be a list of strings."));
    std::vector<std::string> keep;
    MIRELO_RETURN_IF_ERROR(ReadNames(*v, "keep_columns", keep));
    t.keep_columns = std::move(keep);
  }
  // The operation parser validates the list, and its message is reported under
  // "invalid_parameter"; the record keeps the operations as text.
  if (const json* v = member("operations")) {
    auto ops = transform::OperationsFromJSON(*v);
    if (!ops) return Fail(Error::New("invalid_parameter", ops.error().message()));
    t.operations = OperationsText(*ops);
  }
  if (const json* v = member("sql")) {
    if (!v->is_string()) return Fail(Error::New("invalid_parameter", "sql must be a string."));
    t.sql = v->get<std::string>();
  }
  if (const json* v = member("python")) {
    if (!v->is_object()) return Fail(Error::New("invalid_parameter", "python must be a JSON object."));
    PythonTransform p;
    // A missing or null script or filename keeps its empty default, so a python object without a
    // script still sets t.python.
    for (auto [key, field] : {std::pair{"script", &p.script}, std::pair{"filename", &p.filename}}) {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Fail(Error::New("invalid_parameter", std::string("python.") + key + " must be a string."));
      }
      *field = it->get<std::string>();
    }
    t.python = std::move(p);
  }
  return t;
}

// Non-blank SQL, any keep list (even an empty one) or a non-blank script makes a transform
// non-empty. Operations count only when one has a non-blank type, and when the stored text does
// not parse, the record's own Empty() decides.
bool TransformEmpty(const WorkspaceTransform* t) {
  if (t == nullptr) return true;
  if (!Blank(t->sql) || t->keep_columns.has_value()) return false;
  if (t->python && !Blank(t->python->script)) return false;
  auto ops = ParseOperations(t->operations);
  if (!ops) return t->Empty();
  return std::all_of(ops->begin(), ops->end(),
                     [](const transform::Operation& op) { return Blank(op.type); });
}

// Only coded errors are inspected. unknown_crs, invalid_parameter and invalid_target_crs are
// recoded with their message and details, other codes pass unchanged, and an uncoded error becomes
// invalid_transformation with its text.
Error AsInvalidTransformation(const Error& err) {
  auto coded = encerr::As(err);
  if (!coded) return Error::New("invalid_transformation", err.Text());
  const std::string& code = coded->code();
  if (code == "unknown_crs" || code == "invalid_parameter" || code == "invalid_target_crs") {
    if (coded->has_details()) {
      return Error::New("invalid_transformation", coded->message(), coded->details());
    }
    return Error::New("invalid_transformation", coded->message());
  }
  return *coded;
}

std::vector<std::string> LayerNames(const gdal::Inspection* inspection) {
  std::vector<std::string> out;
  if (inspection == nullptr) return out;
  for (const auto& l : inspection->layers) {
    std::string_view t = strx::TrimSpace(l.name);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Builds a fresh transform, so only resolved layers, prepared fields, guarded SQL and checked
// operations survive. Each part is cleaned first, then combinations are refused, then an empty
// result returns before the dataset-specific checks.
Result<WorkspaceTransform> NormalizeWorkspaceTransform(const gdal::Inspection& inspection,
                                                       const WorkspaceTransform& submitted) {
  WorkspaceTransform out;
  for (const auto& name : submitted.layers) {
    // Blank names are skipped; every other name must resolve against the inspection, and the
    // resolved name is what is stored.
    if (Blank(name)) continue;
    MIRELO_ASSIGN_OR_RETURN(std::string resolved, ResolvePreviewLayer(&inspection, name));
    out.layers.push_back(std::move(resolved));
  }
  if (submitted.keep_columns) {
    // When preparation yields no value, an empty list is stored, so a submitted keep list stays
    // present.
    out.keep_columns = transform::PrepareRecipeOutputFields(submitted.keep_columns);
    if (!out.keep_columns) out.keep_columns.emplace();
  }
  if (std::string_view sql = strx::TrimSpace(submitted.sql); !sql.empty()) {
    auto guarded = transform::ValidateUserSQL(sql);
    if (!guarded) return Fail(AsInvalidTransformation(guarded.error()));
    out.sql = *guarded;
  }
  // Python is kept only with a non-blank script, under the filename the validator returns.
  if (submitted.python && !Blank(submitted.python->script)) {
    auto name = ValidatePythonScript(submitted.python->filename, submitted.python->script);
    if (!name) return Fail(AsInvalidTransformation(name.error()));
    out.python = PythonTransform{submitted.python->script, *name};
  }

  auto submitted_ops = ParseOperations(submitted.operations);
  if (!submitted_ops) return Fail(AsInvalidTransformation(submitted_ops.error()));
  std::vector<transform::Operation> ops;
  // The step in error details is the position in the submitted list, counting keep_columns steps
  // that are later dropped.
  for (size_t step = 0; step < submitted_ops->size(); ++step) {
    transform::Operation op = (*submitted_ops)[step];
    op.type = std::string(strx::TrimSpace(op.type));
    if (op.type.empty()) {
      return Fail(Error::New("invalid_transformation", "An operation is missing a type.",
                             json{{"step", step}}));
    }
    // keep_columns steps are dropped from the operation list without error.
    if (op.type == "keep_columns") continue;
    if (std::find(std::begin(kAllowedTypes), std::end(kAllowedTypes), op.type) ==
        std::end(kAllowedTypes)) {
      return Fail(Error::New("invalid_transformation",
                             "Unsupported operation " + encerr::Quote(op.type) + ".",
                             json{{"operation", op.type}, {"step", step}}));
    }
    ops.push_back(std::move(op));
  }
  // SQL excludes both Basic operations and Output Fields; this is checked before the emptiness
  // test.
  if (!out.sql.empty()) {
    if (!ops.empty()) {
      return Fail(Invalid("A Transform step is either Basic operations or SQL, not both."));
    }
    if (out.keep_columns) {
      return Fail(Invalid(
          "Output Fields are not used with SQL Transform. Project columns in the SELECT list."));
    }
  }
  // The cleaned list is stored as text, so a list of only keep_columns steps becomes empty. A
  // transform with nothing left returns without dataset checks.
  out.operations = OperationsText(ops);
  if (TransformEmpty(&out)) return out;

  // Raster data allows only operations, and these must pass the raster normaliser; the layer rules
  // below are not applied to rasters.
  if (IsRaster(inspection)) {
    if (!out.sql.empty()) return Fail(Invalid("SQL Transform is available for vector and tabular datasets."));
    if (out.keep_columns) return Fail(Invalid("Field selection is not available for raster datasets."));
    if (!ops.empty()) {
      if (auto raster = transform::NormalizeRasterOps(ops); !raster) {
        return Fail(AsInvalidTransformation(raster.error()));
      }
    }
    return out;
  }
  // For vector and tabular data, the raster-only operations are refused.
  for (const auto& op : ops) {
    if (op.type == "reproject" || op.type == "resample") {
      return Fail(Error::New("invalid_transformation", op.type + " is available for raster datasets.",
                             json{{"operation", op.type}}));
    }
  }
  // With no layer chosen, a single-layer dataset supplies its layer for the plan only; out.layers
  // is not changed. With several layers, SQL, a keep list or operations need an explicit choice,
  // reported with the available names.
  std::vector<std::string> layers = out.layers;
  const bool needs_layer = !out.sql.empty() || out.keep_columns || !ops.empty();
  if (layers.empty()) {
    if (inspection.layers.size() == 1) {
      layers.push_back(inspection.layers.front().name);
    } else if (needs_layer) {
      return Fail(Error::New("invalid_parameter", "Select a layer. This workspace has multiple layers.",
                             json{{"layers", LayerNames(&inspection)}}));
    }
  }
  // Plain operations or field selection are proved by building a plan against the inspection; only
  // the plan's error is used.
  if (out.sql.empty() && !out.python && (!ops.empty() || out.keep_columns)) {
    if (auto plan = BuildPlan(&inspection, layers, out.keep_columns, ops); !plan) {
      return Fail(AsInvalidTransformation(plan.error()));
    }
  }
  return out;
}

// An empty or absent transform leaves the request unchanged. Otherwise operations and SQL are
// replaced even by empty text, the keep list only when present, and layers only when the request
// names none.
ConvertRequest ApplyStoredWorkspaceTransform(const WorkspaceTransform* t, ConvertRequest request) {
  if (TransformEmpty(t)) return request;
  request.operations = t->operations;
  request.sql = t->sql;
  if (t->keep_columns) request.keep_columns = t->keep_columns;
  if (request.layers.empty() && !t->layers.empty()) request.layers = t->layers;
  return request;
}

// stat only tests existence. When neither trimmed path exists, the source path is returned as
// stored, untrimmed.
std::string OriginalSource(const Job& job) {
  struct stat st {};
  std::string source(strx::TrimSpace(job.source_path));
  if (!source.empty() && ::stat(source.c_str(), &st) == 0) return source;
  std::string upload(strx::TrimSpace(job.upload_path));
  if (!upload.empty() && ::stat(upload.c_str(), &st) == 0) return upload;
  return job.source_path;
}

// The data-preview rule resolves the layer first. When the stored transform lists layers, the
// resolved name must be one of them, compared trimmed and without case.
Result<ResolvedLayer> ResolveWorkspaceTransformLayer(const Job& job, std::string_view requested) {
  MIRELO_ASSIGN_OR_RETURN(ResolvedLayer resolved,
                          ResolveDataPreviewLayer(job.inspection ? &*job.inspection : nullptr,
                                                  requested));
  if (job.workspace_transform && !job.workspace_transform->layers.empty() &&
      !ContainsFold(job.workspace_transform->layers, resolved.name)) {
    return Fail(Error::New("invalid_parameter", "This transformation pipeline targets other layers.",
                           json{{"layer", resolved.name}, {"layers", job.workspace_transform->layers}}));
  }
  return resolved;
}

}  // namespace mirelo::jobs
