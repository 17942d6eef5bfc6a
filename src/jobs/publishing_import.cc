/*
 * Builds the GeoServer and GeoNode import adapters and runs one remote layer or dataset into a
 * new, inspected job. Each Inspect function copies the caller's request, seeds a dataset origin,
 * and gives InspectPublishing two callbacks: one copies the request into every materialise
 * request, the other wipes that copy's credentials. InspectPublishing creates the job through the
 * frame's CreateFromAdapter and then calls FinishInspect with the warnings it captured. The
 * adapter getters pass AdapterOf a factory whose GeoPackage converter is set only when the frame
 * has a runtime.
 */
#include "jobs/publishing_import.h"

#include "dataset/origin.h"
#include "source/wipe.h"

namespace mirelo::jobs {
namespace {

// Runs the materialisation through the frame, then the shared inspection,
// and copies the import's warnings onto the finished job.
JobOutcome InspectPublishing(RemoteImports& frame, const Call& call,
                             const importers::Adapter& adapter,
                             const std::function<void(importers::Request&)>& fill,
                             const std::function<void(importers::Request&)>& wipe,
                             const dataset::Origin& seed) {
  // Captured by reference in step and filled only when a materialisation returned a result, so
  // FinishInspect gets the warnings of that result, or none.
  std::vector<importers::ResultWarning> warnings;
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    fill(req);
    importers::Outcome out = adapter.Materialize(call.ctx(), req);
    // Wiping right after Materialize, before the outcome is looked at, clears the request copy's
    // credentials on success and on failure alike.
    wipe(req);
    if (out.result) warnings = out.result->warnings;
    return out;
  };
  JobOutcome created = frame.CreateFromAdapter(call, step, seed);
  // A failed creation is returned as it is, without inspecting.
  if (!created.ok()) return created;
  return frame.FinishInspect(call, created.job, warnings);
}

}  // namespace

std::shared_ptr<const importers::GeoServer> GeoServerAdapter(const RemoteImports& frame) {
  return frame.AdapterOf<importers::GeoServer>("geoserver", [&frame] {
    importers::GPKGConvert convert;
    // Without a runtime the converter stays default-constructed and the adapter is built with it
    // as is.
    if (frame.has_runtime()) {
      convert = frame.GPKGConvertFunc("geoserver_import_failed",
                                      "The GeoServer layer could not be imported.");
    }
    return std::make_shared<const importers::GeoServer>(std::move(convert));
  });
}

std::shared_ptr<const importers::GeoNode> GeoNodeAdapter(const RemoteImports& frame) {
  return frame.AdapterOf<importers::GeoNode>("geonode", [&frame] {
    importers::GPKGConvert convert;
    if (frame.has_runtime()) {
      convert = frame.GPKGConvertFunc("geonode_import_failed",
                                      "The GeoNode resource could not be imported.");
    }
    return std::make_shared<const importers::GeoNode>(std::move(convert));
  });
}

JobOutcome InspectGeoServerLayer(RemoteImports& frame, const Call& call,
                                 const importers::GeoServerRequest& request) {
  // The request is const, so a local copy is what fill hands out and what is wiped once the import
  // returns.
  importers::GeoServerRequest own = request;
  dataset::Origin seed;
  seed.kind = "geoserver";
  seed.workspace = own.workspace;
  seed.layer_name = own.layer;
  // The origin records the workspace and layer name of the copy, set before the job is created.
  JobOutcome out = InspectPublishing(
      frame, call, *GeoServerAdapter(frame),
      [&](importers::Request& req) { req.geoserver = own; },
      [](importers::Request& req) { source::WipeText(req.geoserver.password); }, seed);
  source::WipeText(own.password);
  return out;
}

JobOutcome InspectGeoNodeDataset(RemoteImports& frame, const Call& call,
                                 const importers::GeoNodeRequest& request) {
  importers::GeoNodeRequest own = request;
  dataset::Origin seed;
  seed.kind = "geonode";
  seed.dataset = own.name;
  // For GeoNode the origin's dataset is the request's name and its layer name is the request's
  // alternate.
  seed.layer_name = own.alternate;
  JobOutcome out = InspectPublishing(
      frame, call, *GeoNodeAdapter(frame),
      [&](importers::Request& req) { req.geonode = own; },
      [](importers::Request& req) {
        source::WipeText(req.geonode.password);
        source::WipeText(req.geonode.token);
      },
      seed);
  source::WipeText(own.password);
  source::WipeText(own.token);
  return out;
}

}  // namespace mirelo::jobs
