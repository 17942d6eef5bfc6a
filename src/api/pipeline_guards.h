// The saved-Job checks other handlers make: the delete guards of saved
// sources and destinations, and the saved-Job answer of the path that
// conversion jobs share with saved Jobs.
#ifndef MIRELO_API_PIPELINE_GUARDS_H_
#define MIRELO_API_PIPELINE_GUARDS_H_

#include <string_view>

#include "api/server.h"
#include "encerr/result.h"

namespace mirelo::api {

// Nothing when no saved Job of the owner names the source (or no saved-Job
// service is configured); else 409 "source_in_use" with details
// {"jobs": the using Jobs' names, by name}.
Status GuardSourceDelete(const Server& server, std::string_view owner, std::string_view source_id);
// The same for saved destinations ("destination_in_use").
Status GuardDestinationDelete(const Server& server, std::string_view owner, std::string_view dest_id);

// Answers 200 with the caller's saved Job of the path's id and returns
// true; false (nothing written) without a service, a caller or such a Job.
bool WriteSavedJob(const Server& server, const Request& req, Response& res);

}  // namespace mirelo::api

#endif  // MIRELO_API_PIPELINE_GUARDS_H_
