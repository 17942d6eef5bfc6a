/*
 * Builds the JSON system report from the GDAL runtime's driver registry, the configuration and the
 * optional model parser. While the registry pointer is null, every registry-derived value falls
 * back to zero, an empty array or false. Two helpers turn registry entries into plain id arrays
 * and into a yes or no on whether a named driver can write.
 */
#include "cmd/mirelo/system_report.h"

#include <nlohmann/json.hpp>

#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "llm/parser.h"
#include "strx/utf8.h"

namespace mirelo::cmd {

namespace {

nlohmann::json DriverIDs(const std::vector<gdal::Driver>& drivers) {
  nlohmann::json out = nlohmann::json::array();
  for (const gdal::Driver& d : drivers) out.push_back(d.id);
  return out;
}

// A driver counts as writable when it supports create or create-copy. The database-driver lookup
// is tried first, and the plain id lookup only when that finds nothing.
bool Writable(const gdal::Registry* reg, std::string_view id) {
  if (reg == nullptr) return false;
  const gdal::Driver* d = reg->DatabaseDriver(id);
  if (d == nullptr) d = reg->ByID(id);
  return d != nullptr && (d->create || d->create_copy);
}

}  // namespace

nlohmann::json SystemReport(const gdal::Runtime& runtime,
                            const config::Config& cfg,
                            const llm::Parser* parser) {
  const gdal::Registry* reg = runtime.registry();
  nlohmann::json r = nlohmann::json::object();
  r["gdal_version"] = runtime.version();
  r["runtime"] = "quarvel-gdal";
  // Under the sandbox the root filesystem path is reported instead of the image name.
  r["container_image"] =
      runtime.sandbox() ? runtime.options().rootfs : runtime.options().image;
  r["gdal_driver_count"] = reg ? reg->total_raw : 0;
  r["vector_driver_count"] = reg ? reg->vector.size() : 0;
  r["raster_driver_count"] = reg ? reg->raster.size() : 0;
  r["vector_input_count"] = reg ? reg->vector_input.size() : 0;
  r["vector_output_count"] = reg ? reg->vector_output.size() : 0;
  r["raster_input_count"] = reg ? reg->raster_input.size() : 0;
  r["raster_output_count"] = reg ? reg->raster_output.size() : 0;
  if (reg && !reg->filtered.empty()) {
    nlohmann::json filtered = nlohmann::json::object();
    // Groups ids under their reason, so two drivers filtered for one reason give one key holding
    // both ids. Indexing a missing key makes a null that push_back turns into an array.
    for (const gdal::FilteredDriver& f : reg->filtered) {
      filtered[f.reason].push_back(f.id);
    }
    r["filtered"] = std::move(filtered);
  }
  r["formats"] = {
      {"vector", reg ? DriverIDs(reg->vector_output) : nlohmann::json::array()},
      {"raster", reg ? DriverIDs(reg->raster_output) : nlohmann::json::array()}};
  const bool llm_on = parser != nullptr && parser->Enabled();
  nlohmann::json llm = {{"enabled", llm_on}};
  // The model name appears only when the parser is enabled and the configured model is non-empty.
  if (llm_on && !cfg.llm.model.empty()) llm["model"] = cfg.llm.model;
  r["llm"] = std::move(llm);
  // One helper lookup feeds both duckdb feature flags.
  const bool duckdb = reg != nullptr && reg->Helper("duckdb");
  r["features"] = {
      {"qfield_sync", cfg.qfield_sync_enabled},
      {"mergin_sync", cfg.mergin_sync_enabled},
      {"smtp_configured", !strx::TrimUnicodeSpace(cfg.smtp_host).empty() &&
                              !strx::TrimUnicodeSpace(cfg.smtp_from).empty()},
      {"self_signup", false},
      {"sql_server", Writable(reg, "MSSQLSpatial")},
      {"mysql", Writable(reg, "MySQL")},
      {"oracle", Writable(reg, "OCI")},
      {"duckdb", duckdb},
      {"duckdb_write", duckdb},
      {"bigquery", true},
      {"snowflake", true},
      {"raster_processing", cfg.raster_processing_enabled},
      {"google_drive", cfg.GoogleDriveConfigured()},
  };
  return r;
}

}  // namespace mirelo::cmd
