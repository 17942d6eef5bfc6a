/*
 * Makes the pinned QGIS image present, optionally starts its container, and verifies the running
 * container. The image is inspected and pulled only when that fails. Starting goes through the
 * systemd unit, with the sidecar script as a fallback when the script exists. Verification reads
 * port bindings and mounts through docker inspect templates, then probes the listen address over
 * HTTP and falls back to a TCP dial. Every failure comes back under "QGIS unavailable".
 */
#include "setup/qgis.h"

#include "setup/detect.h"
#include "setup/errors.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

constexpr char kQGISUnavailable[] = "QGIS unavailable";
// Prints each published port as port=HostIp:HostPort; and takes only the first binding of each
// port.
constexpr char kQGISPortsFormat[] =
    "{{range $p, $c := .HostConfig.PortBindings}}{{$p}}={{(index $c "
    "0).HostIp}}:{{(index $c 0).HostPort}};{{end}}";
constexpr char kQGISMountsFormat[] =
    "{{range .Mounts}}{{.Destination}} rw={{.RW}};{{end}}";

// Wraps a cause as "QGIS unavailable: cause".
Status QGISFail(std::string cause) {
  return Fail(ComponentError(kQGISUnavailable, std::move(cause)));
}

// Gives "what: status error (output)", with the output cut to limit.
std::string QGISRunFailure(const std::string& what, const Host::RunResult& r,
                           size_t limit) {
  return what + ": " + ErrString(r.status) + " (" + Truncate(r.output, limit) +
         ")";
}

}  // namespace

Status EnsureQGIS(const ctx::Context& c, Host& host, bool start,
                  std::ostream* out, const Paths& paths, const Pins& pins) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  auto progress = [out](const char* line) {
    if (out == nullptr) return;
    *out << line << "\n";
    out->flush();
  };
  progress("Configuring QGIS Server...");
  // A failing inspect is read as an absent image, so a pull follows, unless the failure came from
  // cancellation.
  Host::RunResult r =
      host.Run(c, "docker", {"image", "inspect", pins.qgis_image});
  if (!r.status) {
    if (IsCanceled(r.status.error(), c)) {
      // The context's own error is preferred, and the run error is used when the context has none.
      return Fail(ComponentError(kCanceledComponent,
                                 c.Err().value_or(r.status.error())));
    }
    progress("Pulling QGIS image...");
    r = host.Run(c, "docker", {"pull", pins.qgis_image});
    if (!r.status) {
      return QGISFail(QGISRunFailure("pull " + pins.qgis_image, r, 800));
    }
  }
  if (!start) return {};
  const std::vector<std::string> enable = {"enable", "--now", "quarvel-qgis"};
  // When the script exists, it runs only if enabling the unit fails, and its failure is final.
  // Without the script, a failed enable is final.
  if (!paths.qgis_sidecar_script.empty() &&
      FileExists(paths.qgis_sidecar_script)) {
    if (!host.Run(c, "systemctl", enable).status) {
      r = host.Run(c, paths.qgis_sidecar_script, {"start"});
      if (!r.status) return QGISFail(QGISRunFailure("start sidecar", r, 400));
    }
  } else {
    r = host.Run(c, "systemctl", enable);
    if (!r.status)
      return QGISFail(QGISRunFailure("enable quarvel-qgis", r, 400));
  }
  // Both start paths are judged only by verification.
  return VerifyQGIS(c, host, paths, pins);
}

Status VerifyQGIS(const ctx::Context& c, Host& host, const Paths&,
                  const Pins& pins) {
  std::string name =
      pins.qgis_container.empty() ? "quarvel-qgis" : pins.qgis_container;
  Host::RunResult r =
      host.Run(c, "docker", {"inspect", "-f", kQGISPortsFormat, name});
  if (!r.status) return QGISFail(QGISRunFailure("inspect ports", r, 400));
  std::string ports(strx::TrimSpace(r.output));
  if (ports.find("127.0.0.1") == std::string::npos) {
    return QGISFail("QGIS is not bound only to loopback (" + ports + ")");
  }
  if (ports.find("0.0.0.0") != std::string::npos) {
    return QGISFail("QGIS published on 0.0.0.0; must be 127.0.0.1 only");
  }
  r = host.Run(c, "docker", {"inspect", "-f", kQGISMountsFormat, name});
  if (!r.status) return QGISFail(QGISRunFailure("inspect mounts", r, 400));
  // These are plain substring checks on the template output "/data rw=false;".
  if (r.output.find("/data") == std::string::npos) {
    return QGISFail("QGIS data mount /data not found");
  }
  if (r.output.find("/data rw=true") != std::string::npos) {
    return QGISFail("QGIS data mount must be read-only");
  }
  std::string listen = pins.QGISListen();
  // The probe timeout is derived from c, so cancelling c also ends the probe.
  ctx::Context probe = c.WithTimeout(std::chrono::seconds(15));
  // When the HTTP probe fails, a TCP connection within 3 seconds is still enough.
  if (!host.HTTPGet(probe, "http://" + listen + "/ows/")) {
    Status dialed = host.Dial("tcp", listen, std::chrono::seconds(3));
    if (!dialed)
      return QGISFail("availability check: " + dialed.error().Text());
  }
  return {};
}

}  // namespace mirelo::setup
