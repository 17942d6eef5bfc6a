/*
 * Fills one HandlerMap with every route family by calling each family's registration function on
 * it in turn, so RegisterHandlers alone wires up the whole API.
 */
#include "api/handlers.h"

namespace mirelo::api {

// All families write into the same map by handler name; the field-sync and Google Drive registrars
// assign by name, so a later entry under a name already present replaces the earlier one.
void RegisterHandlers(const Server& server, HandlerMap& handlers) {
  RegisterAccountHandlers(server, handlers);
  RegisterSignupHandlers(server, handlers);
  RegisterMemberHandlers(server, handlers);
  RegisterSystemHandlers(server, handlers);
  RegisterJobHandlers(server, handlers);
  RegisterPreviewHandlers(server, handlers);
  RegisterImportHandlers(server, handlers);
  RegisterDestinationHandlers(server, handlers);
  RegisterSourceHandlers(server, handlers);
  RegisterDatabaseImportHandlers(server, handlers);
  RegisterPipelineHandlers(server, handlers);
  RegisterFieldSyncHandlers(server, handlers);
  RegisterPublicDataImportHandlers(server, handlers);
  RegisterPublicDataBrowseHandlers(server, handlers);
  RegisterPublishingBrowseHandlers(server, handlers);
  RegisterHubHandlers(server, handlers);
  RegisterAzureBlobHandlers(server, handlers);
  RegisterGDriveHandlers(server, handlers);
  RegisterWorkspaceHandlers(server, handlers);
  RegisterAdminHandlers(server, handlers);
  RegisterRecipeHandlers(server, handlers);
  RegisterNotifyHookHandlers(server, handlers);
}

}  // namespace mirelo::api
