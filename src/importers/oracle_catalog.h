// How an Oracle discovery finds tables and views: catalogue queries run by
// "ogrinfo -sql" (the first that runs wins; a refused login or an
// unreachable listener ends the search), then GDAL's layer summary when the
// catalogue gives nothing. Owners enter the queries only as quoted literals.
#ifndef MIRELO_IMPORTERS_ORACLE_CATALOG_H_
#define MIRELO_IMPORTERS_ORACLE_CATALOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "importers/database.h"
#include "oci/oci.h"

namespace mirelo::importers {

// The catalogue queries for a login user and an owner (trimmed, already
// checked), in the order they are tried: four, or only the two ALL_
// queries for an owner other than the login user.
std::vector<std::string> OracleCatalogQueries(std::string_view user, std::string_view owner);
// The owner condition on a column; empty for an empty owner.
std::string OracleOwnerFilter(std::string_view column, std::string_view owner);

// Objects of a query's output: the rows of every feature of the JSON
// document, or of the "OGRFeature(" blocks of the text dump.
std::vector<OracleObject> ParseOracleCatalogJSON(std::string_view text);
std::vector<OracleObject> ParseOracleCatalogText(std::string_view text);
// Whether the output is a JSON catalogue result (then the text dump is not
// searched even when it held no rows).
bool JSONLooksLikeOracleCatalog(std::string_view text);
// Objects of the layer summary; unqualified names belong to default_owner.
std::vector<OracleObject> ParseOracleLayers(std::string_view out, std::string_view err,
                                            std::string_view default_owner);
// Whether a discovery error ends the search.
bool OracleDiscoverFatal(const encerr::Error& err);

// The objects of a discovery, in arrival order, merged by owner and name.
mirelo::Result<std::vector<OracleObject>> DiscoverOracleObjects(
    const NetworkTool& tool, const ctx::Context& c, const std::string& dir,
    std::string_view password, const oci::Conn& conn, std::string_view owner);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_ORACLE_CATALOG_H_
