// Oracle identities, owners and failed runs that leak or match wrongly.
#include "oci/oci.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::oci {
namespace {

// Normalize fills in the default port, so every string below carries 1521; an empty password shows
// as "***".
TEST(SettingsTest, IdentityAndLayers) {
  auto c = *Normalize({"ora", 0, "XEPDB1", "gis"});
  EXPECT_EQ(Datasource(c, "pw"), "OCI:gis/pw@ora:1521/XEPDB1");
  EXPECT_EQ(Datasource(c, ""), "OCI:gis/***@ora:1521/XEPDB1");
  EXPECT_EQ(DatasourceWithLayer(c, "pw", "GIS", "ROADS"), "OCI:gis/pw@ora:1521/XEPDB1:GIS.ROADS");
  EXPECT_EQ(DatasourceWithLayer(c, "pw", "", "ROADS"), "OCI:gis/pw@ora:1521/XEPDB1:ROADS");
  EXPECT_EQ(DatasourceWithLayer(c, "pw", "", ""), "OCI:gis/pw@ora:1521/XEPDB1");
  EXPECT_EQ(DatasourceSQL(c, "pw"), "OCI:gis/pw@ora:1521/XEPDB1:DUAL");
  // Redaction works from the OCI pattern alone, so the password itself need not be passed.
  EXPECT_EQ(Redact("OCI:gis/abc@ora:1521/X", ""), "OCI:gis/***@ora:1521/X");
  EXPECT_EQ(ValidatePassword("a/b").error().message(), "Oracle password cannot contain / or @.");
  EXPECT_EQ(ValidateDestinationPassword("a@b").error().message(), "Oracle password cannot contain / or @.");
  // Only "/" and "@" are refused; "=" and spaces are allowed.
  EXPECT_TRUE(ValidateDestinationPassword("a=b c").has_value());
}

// System owners are refused in any letter case. APEX_ owners are hidden only when their suffix is
// all digits.
TEST(SettingsTest, OwnersAndIdentifiers) {
  for (auto owner : {"SYS", "Xdb", "xs$null"}) {
    EXPECT_EQ(ValidateSchema(owner).error().message(), "Oracle schema is not valid.") << owner;
  }
  EXPECT_TRUE(ValidateTable("T$1#").has_value());
  EXPECT_FALSE(ValidateTable("1T").has_value());
  EXPECT_FALSE(IsDiscoverableOwner("APEX_230200"));
  EXPECT_TRUE(IsDiscoverableOwner("APEX_"));
  EXPECT_TRUE(IsDiscoverableOwner("APEX_PUBLIC"));
  EXPECT_TRUE(IsDiscoverableOwner("APEX_1A"));
  const std::string lits = BlockedOwnerLiterals();
  // rfind at position 0 checks for a prefix, which shows the literals are sorted and upper-cased.
  EXPECT_EQ(lits.rfind("'ANONYMOUS','APEX_PUBLIC_USER'", 0), 0u);
  EXPECT_TRUE(lits.ends_with("'XDB','XS$NULL'"));
}

// Each stderr text must map to its message and keep service_name in the details. Empty text falls
// to the table's fallback, which comes back with a full stop added.
TEST(MapErrorTest, RuleTable) {
  Target t{*Normalize({"ora", 0, "XEPDB1", "gis"}), "GIS", "ROADS"};
  struct Case {
    std::string err, want;
  } cases[] = {
      {"ORA-01017: invalid username/password; logon denied", "Connection failed: login failed."},
      {"ORA-12545: Connect failed because target host or object does not exist; TNS:", "Could not connect to Oracle at ora port 1521."},
      {"ORA-00942: table or view does not exist", "The Oracle schema or table was not found."},
      {"GeoRaster layer", "Quarvel does not import Oracle GeoRaster."},
      {"", "The Oracle Spatial operation failed."},
  };
  for (const auto& c : cases) {
    auto e = MapError("", c.err, nullptr, "", t);
    EXPECT_EQ(e.message(), c.want) << c.err;
    EXPECT_EQ(e.details()["service_name"], "XEPDB1");
  }
}

}  // namespace
}  // namespace mirelo::oci
