// The checks just before the service starts: the written environment file
// and the host once more, so that a start bound to fail is refused with its
// cause instead.
#ifndef MIRELO_SETUP_PRESTART_H_
#define MIRELO_SETUP_PRESTART_H_

#include "encerr/result.h"
#include "setup/answers.h"
#include "setup/detect.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

// Changes nothing: reads files, looks names up and runs read-only probes as
// the service user, each with its own time-out.
// With the sandbox engine (answers.gdal_engine "sandbox") the Docker probe
// becomes a sandboxed gdalinfo run over gdal_rootfs.
Status ValidatePreStart(Host& host, const Paths& paths, const Answers& answers,
                        const State& state);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_PRESTART_H_
