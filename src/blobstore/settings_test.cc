// Azure settings taken from the wrong place (SAS URL against typed values),
// credentials of the other type carried on, or names let through.
#include "blobstore/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace mirelo::blobstore {
namespace {

// Table-driven: each case expects either a whole Config equal field by field, or an error code and
// message, plus auth_type details where given.
TEST(BlobstoreSettingsTest, NormalizeConnection) {
  struct Case {
    const char* name;
    Config in;
    Config want;  // when want_code is empty
    const char* want_code = "";
    const char* want_message = "";
    const char* want_auth_type = "";
  };
  // One string covers all three things NormalizeSAS extracts: a default-domain host naming acct1,
  // a first path segment "Maps" in capitals for the container, and a query that becomes the token.
  const std::string sas_url =
      "https://acct1.blob.core.windows.net/Maps/dir?sv=2024&sig=abc";
  // Error cases leave want default-built and it is never compared. The container case has no
  // credential at all, which proves the container check runs before the credential check.
  const Case cases[] = {
      {"SAS URL fills account and container, keeps only the query",
       {.sas_token = " " + sas_url + " "},
       {.account = "acct1",
        .container = "maps",
        .endpoint = "https://acct1.blob.core.windows.net",
        .auth_type = "sas",
        .sas_token = "sv=2024&sig=abc"}},
      {"typed account and container win over the SAS URL",
       {.account = " Other1 ", .container = "Mine", .sas_token = sas_url},
       {.account = "other1",
        .container = "mine",
        .endpoint = "https://other1.blob.core.windows.net",
        .auth_type = "sas",
        .sas_token = "sv=2024&sig=abc"}},
      {"SAS URL on another host gives no account",
       {.sas_token = "https://files.example/c1/x?sig=1"},
       {},
       "invalid_parameter",
       "A storage account name is required."},
      {"bare token loses one question mark; both credentials give sas",
       {.account = "acct1",
        .endpoint = "azurite.local:10000/acct1/",
        .sas_token = "??sig=1",
        .account_key = "KEY"},
       {.account = "acct1",
        .endpoint = "https://azurite.local:10000",
        .auth_type = "sas",
        .sas_token = "?sig=1"}},
      {"only a key gives account_key, trimmed",
       {.account = "acct1", .blob = " /a/b ", .account_key = " KEY "},
       {.account = "acct1",
        .blob = "a/b",
        .endpoint = "https://acct1.blob.core.windows.net",
        .auth_type = "account_key",
        .account_key = "KEY"}},
      {"typed type in capitals; the SAS token is dropped",
       {.account = "acct1",
        .auth_type = " ACCOUNT_KEY ",
        .sas_token = "sig=1",
        .account_key = "KEY"},
       {.account = "acct1",
        .endpoint = "https://acct1.blob.core.windows.net",
        .auth_type = "account_key",
        .account_key = "KEY"}},
      {"no credential at all",
       {.account = "acct1"},
       {},
       "invalid_parameter",
       "A SAS token is required."},
      {"key type without key",
       {.account = "acct1", .auth_type = "account_key", .sas_token = "s"},
       {},
       "invalid_parameter",
       "A storage account key is required."},
      {"entra",
       {.account = "acct1", .auth_type = "Entra", .sas_token = "s"},
       {},
       "invalid_azure_blob",
       "Microsoft Entra ID and Managed Identity are not available yet. Use a "
       "SAS token or "
       "storage account key.",
       "entra"},
      {"unknown type",
       {.account = "acct1", .auth_type = "oauth", .sas_token = "s"},
       {},
       "invalid_azure_blob",
       "Azure authentication must be SAS or account key.",
       "oauth"},
      {"account too short",
       {.account = "ab", .sas_token = "s"},
       {},
       "invalid_azure_blob",
       "The storage account name is not valid."},
      {"account with a hyphen",
       {.account = "my-acct", .sas_token = "s"},
       {},
       "invalid_azure_blob",
       "The storage account name is not valid."},
      {"container checked before the credential",
       {.account = "acct1", .container = "a--b"},
       {},
       "invalid_azure_blob",
       "The container name is not valid."},
      {"endpoint not http",
       {.account = "acct1", .endpoint = "ftp://x", .sas_token = "s"},
       {},
       "invalid_azure_blob",
       "The Azure Blob endpoint must be an http or https URL."},
  };
  for (const Case& c : cases) {
    // Labels every failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    Result<Config> got = NormalizeConnection(c.in);
    // A non-empty want_code selects the error path; ASSERT_FALSE stops the case before error() is
    // read on a success.
    if (*c.want_code != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.want_code);
      EXPECT_EQ(got.error().message(), c.want_message);
      // Only the auth-type errors carry details; the entra case expects "entra" although "Entra"
      // was typed, since auth_type is lower-cased first.
      if (*c.want_auth_type != '\0') {
        EXPECT_EQ(got.error().details(),
                  nlohmann::json({{"auth_type", c.want_auth_type}}));
      }
      continue;
    }
    // The defaulted operator== compares all seven fields, so a leftover credential of the other
    // type, or an untrimmed value, fails here.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Adds one field at a time so the failure moves to the next requirement, and finally a ".."
// segment turns a passing config into invalid_azure_blob.
TEST(BlobstoreSettingsTest, NormalizeNeedsBlobThenContainer) {
  Config neither{.account = "acct1", .sas_token = "s"};
  EXPECT_EQ(Normalize(neither).error().message(), "A blob name is required.");
  Config blob_only = neither;
  blob_only.blob = "a.csv";
  EXPECT_EQ(Normalize(blob_only).error().message(),
            "A container name is required.");
  blob_only.container = "c";
  EXPECT_TRUE(Normalize(blob_only));
  blob_only.blob = "a/../b";
  EXPECT_EQ(Normalize(blob_only).error().code(), "invalid_azure_blob");
}

// Lengths 1 and 63 pass while 2 and 64 fail. " My-Data " passes because of trimming and
// lower-casing, and whitespace alone gives invalid_parameter rather than invalid_azure_blob.
TEST(BlobstoreSettingsTest, ContainerNames) {
  struct Case {
    std::string name;
    const char* code;  // empty: accepted
  };
  const Case cases[] = {
      {"a", ""},
      {std::string(63, 'a'), ""},
      {" My-Data ", ""},
      {"  ", "invalid_parameter"},
      {"ab", "invalid_azure_blob"},
      {std::string(64, 'a'), "invalid_azure_blob"},
      {"a--b", "invalid_azure_blob"},
      {"-ab", "invalid_azure_blob"},
      {"ab-", "invalid_azure_blob"},
      {"a_b", "invalid_azure_blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = ValidateContainer(c.name);
    if (*c.code == '\0') {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.code);
    }
  }
}

// A nullptr want means refusal with the one generic message.
TEST(BlobstoreSettingsTest, BlobNames) {
  struct Case {
    std::string name;
    const char* want;  // nullptr: refused
  };
  // "/" becomes empty and passes; "./x//y/" shows that "." and empty segments are kept unchanged.
  const Case cases[] = {
      {" /dir/a.csv ", "dir/a.csv"},
      {"/", ""},
      {"a\tb", "a\tb"},
      {"./x//y/", "./x//y/"},
      {"caf\xc3\xa9 \xc3\x80", "caf\xc3\xa9 \xc3\x80"},
      {std::string(1024, 'x'), nullptr},  // replaced below
      {"a/../b", nullptr},
      {"..", nullptr},
      {"a\\b", nullptr},
      {"a\nb", nullptr},
      {"a\x7f", nullptr},
      {"a\xc2\x85", nullptr},  // NEL, a C1 control
      {std::string(1025, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    Result<std::string> got = NormalizeBlob(c.name);
    // The 1024-byte case is found by its size and expected to pass, because only more than 1024
    // bytes is refused; its nullptr want is not used.
    if (c.name.size() == 1024) {
      EXPECT_TRUE(got);
      continue;
    }
    if (c.want == nullptr) {
      // On an unexpected success, the accepted name is printed.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "The blob name is not valid.");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BlobstoreSettingsTest, EndpointsAndServiceURL) {
  EXPECT_EQ(*NormalizeEndpoint(" ", " Acct1 "),
            "https://acct1.blob.core.windows.net");
  // A blank endpoint with a blank account is an empty success, not an error.
  EXPECT_EQ(*NormalizeEndpoint("", ""), "");
  // The scheme comes back lower case, the port is kept, and path, query and fragment are dropped.
  EXPECT_EQ(*NormalizeEndpoint("HTTP://host:1/a/b/?q#f", "x"), "http://host:1");
  EXPECT_EQ(AccountFromHost("ACCT1.blob.core.windows.net"), "acct1");
  // "a" is too short for an account, and the next host fails because the suffix must end the host.
  EXPECT_EQ(AccountFromHost("a.blob.core.windows.net"), "");
  EXPECT_EQ(AccountFromHost("acct1.blob.core.windows.net.evil"), "");
  // ServiceURL trusts the stored endpoint and only removes trailing slashes.
  EXPECT_EQ(ServiceURL({.account = "acct1", .endpoint = "http://h:1//"}),
            "http://h:1");
  EXPECT_EQ(ServiceURL({.account = "acct1"}),
            "https://acct1.blob.core.windows.net");
}

}  // namespace
}  // namespace mirelo::blobstore
