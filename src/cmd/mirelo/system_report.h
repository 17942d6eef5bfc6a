// The system report of GET /api/v1/system, built from the GDAL runtime and
// the configuration until the conversion-job service gives its own.
#ifndef MIRELO_CMD_MIRELO_SYSTEM_REPORT_H_
#define MIRELO_CMD_MIRELO_SYSTEM_REPORT_H_

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"

namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::llm {
class Parser;
}

namespace mirelo::cmd {

// gdal_version, runtime, container_image, the driver counts, filtered (by
// reason, omitted when empty), formats (the ids of writable vector and
// raster drivers), llm and features. Driver-derived values are zero or
// false before the runtime has started. llm.enabled is the model parser's
// own verdict (a null parser is disabled); the model is shown only then.
nlohmann::json SystemReport(const gdal::Runtime& runtime,
                            const config::Config& cfg,
                            const llm::Parser* parser);

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_SYSTEM_REPORT_H_
