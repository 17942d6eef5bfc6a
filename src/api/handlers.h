// Registration of the handlers each file of this package provides.
#ifndef MIRELO_API_HANDLERS_H_
#define MIRELO_API_HANDLERS_H_

#include "api/server.h"

namespace mirelo::api {

// Sign-in, sign-out, the caller, password change, users, and the caller's
// profile, preferences, scopes and access tokens.
void RegisterAccountHandlers(const Server& server, HandlerMap& handlers);
// Sign-up, the re-send of its mail and the verification link.
void RegisterSignupHandlers(const Server& server, HandlerMap& handlers);
// The account administrator's routes over the members of its account.
void RegisterMemberHandlers(const Server& server, HandlerMap& handlers);

// The system report.
void RegisterSystemHandlers(const Server& server, HandlerMap& handlers);

// Conversion jobs: inspect, validate, convert, reproject, read, download,
// deliver, and the format catalogue.
void RegisterJobHandlers(const Server& server, HandlerMap& handlers);

// Map, table and transformation previews of a job.
void RegisterPreviewHandlers(const Server& server, HandlerMap& handlers);

// Imports from a URL and AI Import of a URL.
void RegisterImportHandlers(const Server& server, HandlerMap& handlers);

// Database tables listed and imported, inline or by saved source, and
// the listings of saved PostGIS sources and destinations.
void RegisterDatabaseImportHandlers(const Server& server, HandlerMap& handlers);
// The Azure Blob container and blob pickers and the blob import.
void RegisterAzureBlobHandlers(const Server& server, HandlerMap& handlers);

// Imports of one STAC asset or CKAN resource, inline or by saved source.
void RegisterPublicDataImportHandlers(const Server& server, HandlerMap& handlers);
// Browsing STAC catalogues, CKAN portals and OGC feature services.
void RegisterPublicDataBrowseHandlers(const Server& server, HandlerMap& handlers);
// GeoServer and GeoNode sources browsed and imported, and the pickers of
// saved GeoServer and GeoNode destinations.
void RegisterPublishingBrowseHandlers(const Server& server, HandlerMap& handlers);
// The folder, dataset and version pickers of saved hub sources and
// destinations, and the import of a hub dataset version.
void RegisterHubHandlers(const Server& server, HandlerMap& handlers);

// Saved destinations: list, create, read, update, delete and connection
// tests, saved or draft.
void RegisterDestinationHandlers(const Server& server, HandlerMap& handlers);
// The caller's saved sources: list, create, read, change, delete.
void RegisterSourceHandlers(const Server& server, HandlerMap& handlers);
// The caller's saved recipes.
void RegisterRecipeHandlers(const Server& server, HandlerMap& handlers);
// The caller's notification webhooks and their signed test notices.
void RegisterNotifyHookHandlers(const Server& server, HandlerMap& handlers);
// Saved Jobs and their Runs.
void RegisterPipelineHandlers(const Server& server, HandlerMap& handlers);
// The field-sync routes: a saved source's projects and inspect-project, and
// a Sync Job's reset, reinitialise and synchronised files.
void RegisterFieldSyncHandlers(const Server& server, HandlerMap& handlers);
// Google Drive: the consent round trip, the caller's connections, the file
// and folder listings and the import of a Drive file.
void RegisterGDriveHandlers(const Server& server, HandlerMap& handlers);

// Workspaces and the transformation catalogue.
void RegisterWorkspaceHandlers(const Server& server, HandlerMap& handlers);
// The operator console: installation-wide views and audited changes.
void RegisterAdminHandlers(const Server& server, HandlerMap& handlers);

}  // namespace mirelo::api

#endif  // MIRELO_API_HANDLERS_H_
