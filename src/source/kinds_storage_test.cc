// Storage source definitions normalised wrongly under a flag combination,
// a credential left in a configuration or put into the wrong field, or a
// selection merged wrongly.
#include "source/kinds_storage.h"

#include <gtest/gtest.h>

#include <string>

#include "source/kind_cases_testutil.h"
#include "source/parse.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using testing::Creds;
using testing::kCreate;
using testing::kPublic;
using testing::kRun;
using testing::kStored;
using testing::RunCases;

// Shared S3 input with a padded bucket, key and credentials, an endpoint without a scheme, and
// path_style set. The first three S3 cases parse this same text under different flags, so their
// expected outputs differ only in what each flag keeps.
constexpr const char* kS3 =
    R"({"bucket":" data ","key":"  /dir/a.csv ","access_key":" AK ","secret_key":" SK ",)"
    R"("endpoint":"minio.example:9000","path_style":true})";

// Each case gives a name, the parser, the flags, the input, the expected configuration and
// expected secrets. Refusals also give the error code and message, with an empty expected
// configuration. The expected JSON shows the S3 rules: bucket and key trimmed, a bare host given
// https, region filled with us-east-1 when absent, path_style written even when false, and the
// access and secret keys moved into the secrets.
TEST(StorageKindsTest, S3OverFlags) {
  // Tracing the slash cases, key "//x" becomes "/x" under kPublic without credentials, and "x"
  // under kRun with credentials, where a second slash is also stripped. kStored keeps an ftp
  // endpoint but drops its user, password, query and fragment, while kCreate refuses the same
  // scheme with invalid_s3. Blank or null input is refused on the first missing field: the key for
  // a run, the bucket when stored. A text path_style is reported with the invalid-JSON message.
  RunCases({
      {"run: trimmed keys, https endpoint, default region",
       ParseS3,
       kRun,
       kS3,
       R"({"endpoint":"https://minio.example:9000","region":"us-east-1","bucket":"data",)"
       R"("key":"dir/a.csv","path_style":true})",
       {.access_key = "AK", .secret_key = "SK"}},
      {"create drops the key",
       ParseS3,
       kCreate,
       kS3,
       R"({"endpoint":"https://minio.example:9000","region":"us-east-1","bucket":"data",)"
       R"("path_style":true})",
       {.access_key = "AK", .secret_key = "SK"}},
      {"stored row: keys passed on untrimmed",
       ParseS3,
       kStored,
       kS3,
       R"({"endpoint":"https://minio.example:9000","region":"us-east-1","bucket":"data",)"
       R"("path_style":true})",
       {.access_key = " AK ", .secret_key = " SK "}},
      {"public keeps the key",
       ParseS3,
       kPublic,
       R"({"bucket":"b","key":"k","region":"eu"})",
       R"({"region":"eu","bucket":"b","key":"k","path_style":false})",
       {}},
      {"second leading slash removed by the connection rule",
       ParseS3,
       kRun,
       R"({"bucket":"b","key":"//x","access_key":"a","secret_key":"s"})",
       R"({"region":"us-east-1","bucket":"b","key":"x","path_style":false})",
       {.access_key = "a", .secret_key = "s"}},
      {"second leading slash kept without credentials",
       ParseS3,
       kPublic,
       R"({"bucket":"b","key":"//x"})",
       R"({"region":"us-east-1","bucket":"b","key":"/x","path_style":false})",
       {}},
      {"stored endpoint the rule refuses is kept without user or query",
       ParseS3,
       kStored,
       R"({"bucket":"b","endpoint":" ftp://u:p@files.example/x?q=1#f "})",
       R"({"endpoint":"ftp://files.example/x","region":"us-east-1","bucket":"b",)"
       R"("path_style":false})",
       {}},
      {"blank configuration for a run: the key first",
       ParseS3,
       kRun,
       " null ",
       "",
       {},
       "invalid_parameter",
       "An object key is required."},
      {"blank configuration stored: the bucket",
       ParseS3,
       kStored,
       "",
       "",
       {},
       "invalid_parameter",
       "A bucket name is required."},
      {"one blank key refused when required",
       ParseS3,
       kCreate,
       R"({"bucket":"b","access_key":"a","secret_key":"  "})",
       "",
       {},
       "invalid_parameter",
       "Access key and secret key are required."},
      {"ftp endpoint refused when checked",
       ParseS3,
       kCreate,
       R"({"bucket":"b","access_key":"a","secret_key":"s","endpoint":"ftp://x"})",
       "",
       {},
       "invalid_s3",
       "The S3 endpoint must be an http or https URL."},
      {"slash in bucket, stored",
       ParseS3,
       kStored,
       R"({"bucket":"a/b"})",
       "",
       {},
       "invalid_s3",
       "The bucket name is not valid."},
      {"path_style as text",
       ParseS3,
       kStored,
       R"({"bucket":"b","path_style":"yes"})",
       "",
       {},
       "invalid_source",
       "S3 source configuration is not valid JSON."},
  });
}

// The expected configurations are built around the endpoint the parser fills in from the account,
// so each case compares the whole normalised JSON, auth_type and endpoint included.
TEST(StorageKindsTest, AzureBlobOverFlags) {
  // Endpoint expected when none is given; the first case shows the padded account " ACCT1 "
  // arriving lower-cased as acct1.
  const char* def_ep = "https://acct1.blob.core.windows.net";
  // Expected output for account-key authentication with neither container nor blob.
  const std::string key_only =
      std::string(
          R"({"account":"acct1","auth_type":"account_key","endpoint":")") +
      def_ep + R"("})";
  // Expected output for SAS authentication; the create case below appends a container by cutting
  // this string's closing brace.
  const std::string sas =
      std::string(R"({"account":"acct1","auth_type":"sas","endpoint":")") +
      def_ep + R"("})";
  // A run keeps container and blob, with the input container "Maps" expected as "maps", while
  // kStored keeps "Maps" as given.
  const std::string run =
      std::string(R"({"account":"acct1","auth_type":"sas","endpoint":")") +
      def_ep + R"(","container":"maps","blob":"a.csv"})";
  // The cases fix these rules. An account key alone selects account_key, and a SAS token beside a
  // key selects sas and wins. Either credential lands in secret_key, with "?sig=1" reduced to
  // "sig=1" and a full SAS URL reduced to its query. The run case has no account field, yet acct1
  // appears, taken from the SAS URL's host. Under kCreate a blank container counts as absent,
  // while kStored refuses it. Entra is refused only when checked, and kept lower-cased otherwise.
  RunCases({
      {"only an account key: account_key",
       ParseAzureBlob,
       kCreate,
       R"({"account":" ACCT1 ","account_key":" K "})",
       key_only.c_str(),
       {.secret_key = "K"}},
      {"token and key: sas, the token kept",
       ParseAzureBlob,
       kCreate,
       R"({"account":"acct1","account_key":"K","sas_token":"?sig=1"})",
       sas.c_str(),
       {.secret_key = "sig=1"}},
      {"account_key sent as secret_key",
       ParseAzureBlob,
       kCreate,
       R"({"account":"acct1","auth_type":"account_key","secret_key":"K"})",
       key_only.c_str(),
       {.secret_key = "K"}},
      {"run: leading slash off the blob, SAS URL in the token",
       ParseAzureBlob,
       kRun,
       R"({"blob":"/a.csv","container":"Maps","sas_token":")"
       R"(https://acct1.blob.core.windows.net/maps?sig=2"})",
       run.c_str(),
       {.secret_key = "sig=2"}},
      {"create drops the blob, keeps the container",
       ParseAzureBlob,
       kCreate,
       R"({"account":"acct1","container":"maps","blob":"a.csv","sas_token":"s"})",
       (sas.substr(0, sas.size() - 1) + R"(,"container":"maps"})").c_str(),
       {.secret_key = "s"}},
      {"stored: container as given, entra unchecked, refused endpoint as sent",
       ParseAzureBlob,
       kStored,
       R"({"account":"acct1","auth_type":" Entra ","container":"Maps","endpoint":" ftp://x "})",
       R"({"account":"acct1","auth_type":"entra","endpoint":" ftp://x ","container":"Maps"})",
       {}},
      {"entra refused when checked",
       ParseAzureBlob,
       kCreate,
       R"({"account":"acct1","auth_type":"entra","sas_token":"s"})",
       "",
       {},
       "invalid_azure_blob",
       "Microsoft Entra ID and Managed Identity are not available yet. Use a "
       "SAS token or "
       "storage account key.",
       R"({"auth_type":"entra"})"},
      {"dot-dot blob refused without selection",
       ParseAzureBlob,
       kStored,
       R"({"account":"acct1","blob":"a/../b"})",
       "",
       {},
       "invalid_azure_blob",
       "The blob name is not valid."},
      {"run without blob or container: the blob first",
       ParseAzureBlob,
       kRun,
       R"({"account":"acct1","sas_token":"s"})",
       "",
       {},
       "invalid_parameter",
       "A blob name is required."},
      {"stored blank container refused",
       ParseAzureBlob,
       kStored,
       R"({"account":"acct1","container":"  "})",
       "",
       {},
       "invalid_parameter",
       "A container name is required."},
      {"checked blank container counts as absent",
       ParseAzureBlob,
       kCreate,
       R"({"account":"acct1","container":"  ","sas_token":"s"})",
       sas.c_str(),
       {.secret_key = "s"}},
      {"stored without account",
       ParseAzureBlob,
       kStored,
       "{}",
       "",
       {},
       "invalid_parameter",
       "A storage account name is required."},
      {"missing credential when required",
       ParseAzureBlob,
       kCreate,
       R"({"account":"acct1"})",
       "",
       {},
       "invalid_parameter",
       "A SAS token is required."},
      {"malformed",
       ParseAzureBlob,
       kStored,
       R"({"account":["a"]})",
       "",
       {},
       "invalid_source",
       "Azure Blob source configuration is not valid JSON."},
  });
}

TEST(StorageKindsTest, GDriveOverFlags) {
  // Padded ids and email so the run case can show them trimmed.
  const char* full =
      R"({"connection_id":" c1 ","email":" me@example.com ","file_id":" f1 ",)"
      R"("file_name":"a.csv","file_path":"/Maps"})";
  // A run trims connection_id, email and file_id, and keeps file_name and file_path, while kStored
  // drops every file field. A missing connection is reported as invalid_source even when a file is
  // named, ahead of the invalid_parameter for a missing file.
  RunCases({
      {"run keeps the file, trimmed",
       ParseGDrive,
       kRun,
       full,
       R"({"connection_id":"c1","email":"me@example.com","file_id":"f1","file_name":"a.csv",)"
       R"("file_path":"/Maps"})",
       {}},
      {"stored drops the file",
       ParseGDrive,
       kStored,
       full,
       R"({"connection_id":"c1","email":"me@example.com"})",
       {}},
      {"no connection even with a file",
       ParseGDrive,
       kRun,
       R"({"file_id":"f1"})",
       "",
       {},
       "invalid_source",
       "Connect Google Drive first."},
      {"run without file",
       ParseGDrive,
       kRun,
       R"({"connection_id":"c1"})",
       "",
       {},
       "invalid_parameter",
       "A Google Drive file is required."},
      {"malformed",
       ParseGDrive,
       kStored,
       "{",
       "",
       {},
       "invalid_source",
       "Google Drive source configuration is not valid JSON."},
  });
}

// With the second argument false, Parse accepts an s3 definition but refuses gdrive with
// source_not_allowed.
TEST(StorageKindsTest, DispatchKeepsCredentialsOutOfTheConfiguration) {
  // The type " S3 " comes back as "s3", so the dispatch trims and lower-cases it.
  auto s3 = Parse({" S3 ", "", kS3}, false);
  ASSERT_TRUE(s3) << s3.error().message();
  EXPECT_EQ(s3->spec.type, "s3");
  // The credential values of kS3 must appear nowhere in the stored configuration.
  EXPECT_EQ(s3->spec.configuration.find("AK"), std::string::npos);
  EXPECT_EQ(s3->spec.configuration.find("SK"), std::string::npos);
  EXPECT_EQ(
      Parse({"gdrive", "", R"({"connection_id":"c","file_id":"f"})"}, false)
          .error()
          .code(),
      "source_not_allowed");
  // Public on an azureblob definition must strip the account key from the configuration it shows.
  auto shown = Public(
      {"azureblob", "", R"({"account":"acct1","account_key":"SECRETKEY"})"});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->configuration.find("SECRETKEY"), std::string::npos);
}

TEST(StorageKindsTest, Builders) {
  Secrets secrets;
  secrets.access_key = "AK";
  secrets.secret_key = "SK";
  // Already in stored form, so the builders can be checked without a parse.
  const Spec s3{
      "s3", "",
      R"({"endpoint":"http://m:9000","region":"eu","bucket":"b","key":"k",)"
      R"("path_style":true})"};
  // ImportS3 copies every stored field and both secrets into the object-store config unchanged.
  auto request = ImportS3(s3, secrets);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (objectstore::Config{.bucket = "b",
                                           .key = "k",
                                           .endpoint = "http://m:9000",
                                           .region = "eu",
                                           .access_key = "AK",
                                           .secret_key = "SK",
                                           .path_style = true}));
  // The connection record keeps the bucket and endpoint but empties the key.
  auto conn = S3Connection(s3, secrets);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->key, "");
  // Without secrets the connection is refused with the same message the parse uses under kCreate.
  EXPECT_EQ(S3Connection(s3, Secrets()).error().message(),
            "Access key and secret key are required.");
  // A JSON array is reported with the same message as text that is not JSON at all.
  EXPECT_EQ(ImportS3({"s3", "", "[]"}, secrets).error().message(),
            "S3 source configuration is not valid JSON.");

  // Whether secret_key is expected in account_key for this auth_type; otherwise it is expected as
  // the SAS token.
  struct AzureRow {
    const char* auth_type;
    bool as_account_key;
  };
  // Only the exact "account_key" routes the secret to account_key. "Account_Key" and "entra" both
  // import as SAS, and no row is refused here.
  for (const AzureRow& row :
       {AzureRow{"account_key", true}, AzureRow{"sas", false},
        AzureRow{"Account_Key", false}, AzureRow{"entra", false}}) {
    SCOPED_TRACE(row.auth_type);
    auto blob = ImportAzureBlob(
        {"azureblob", "",
         std::string(
             R"({"account":"acct1","container":"c","blob":"b","auth_type":")") +
             row.auth_type + R"("})"},
        secrets);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->account_key, row.as_account_key ? "SK" : "");
    EXPECT_EQ(blob->sas_token, row.as_account_key ? "" : "SK");
    EXPECT_EQ(blob->blob, "b");
  }
  // The connection clears the blob and derives the endpoint from the account when none is stored.
  auto azure_conn = AzureBlobConnection(
      {"azureblob", "",
       R"({"account":"acct1","auth_type":"sas","container":"c","blob":"b"})"},
      secrets);
  ASSERT_TRUE(azure_conn);
  EXPECT_EQ(azure_conn->blob, "");
  EXPECT_EQ(azure_conn->endpoint, "https://acct1.blob.core.windows.net");

  const Spec drive{"gdrive", "",
                   R"({"connection_id":"c1","email":"e","file_id":"f",)"
                   R"("file_name":"n"})"};
  auto gdrive = ImportGDrive(drive);
  ASSERT_TRUE(gdrive);
  EXPECT_EQ(gdrive->connection_id, "c1");
  EXPECT_EQ(gdrive->file_id, "f");
  EXPECT_EQ(gdrive->file_name, "n");
  EXPECT_EQ(gdrive->email, "e");
  // Importing requires a file, with the same message as a run parse.
  EXPECT_EQ(ImportGDrive({"gdrive", "", R"({"connection_id":"c1"})"})
                .error()
                .message(),
            "A Google Drive file is required.");
  // GDriveConnectionID trims the id and needs only the connection. It reports absence with the
  // parse's message.
  EXPECT_EQ(*GDriveConnectionID({"gdrive", "", R"({"connection_id":" c1 "})"}),
            "c1");
  EXPECT_EQ(GDriveConnectionID({"gdrive", "", "{}"}).error().message(),
            "Connect Google Drive first.");
}

TEST(StorageKindsTest, SelectionMerges) {
  // The saved configuration is a JSON array, so the merge must fail on the saved side even with a
  // valid selection.
  const Spec bad_drive{"gdrive", "id", "[]"};
  // Padded source_id that every accepted merge must return trimmed.
  const Spec drive{
      "gdrive", " 0123 ",
      R"({"connection_id":"c1","file_id":"old","file_name":"old.csv",)"
      R"("file_path":"/Old"})"};
  struct Row {
    const char* name;
    // Function pointer so a row can name any kind's Apply function; only the Google Drive one is
    // listed.
    Result<Spec> (*apply)(const Spec&, std::string_view);
    const Spec* saved;
    const char* selection;
    const char* want_config;  // empty: refused
    const char* want_code = "";
    const char* want_message = "";
  };
  // A blank file_name in the selection keeps the saved name and path, while file_id replaces the
  // saved one. Errors name their side: a malformed selection gets the resource message, and a
  // malformed saved configuration gets the Google Drive message.
  const Row rows[] = {
      {"drive blank name and path keep the saved ones", ApplyGDriveResource,
       &drive, R"({"file_id":"new","file_name":" "})",
       R"({"connection_id":"c1","file_id":"new","file_name":"old.csv","file_path":"/Old"})"},
      {"drive blank selection", ApplyGDriveResource, &drive, "", "",
       "invalid_parameter", "A Google Drive file is required."},
      {"drive malformed selection", ApplyGDriveResource, &drive, "{", "",
       "invalid_source", "Source resource configuration is not valid JSON."},
      {"drive malformed saved configuration", ApplyGDriveResource, &bad_drive,
       R"({"file_id":"f"})", "", "invalid_source",
       "Google Drive source configuration is not valid JSON."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Spec& saved = *row.saved;
    Result<Spec> got = row.apply(saved, row.selection);
    // An empty want_config marks a refusal. The code and message are compared, and the row ends
    // there.
    if (*row.want_config == '\0') {
      // The streamed configuration is evaluated only when the assertion fails, that is, when got
      // holds a value.
      ASSERT_FALSE(got) << got->configuration;
      EXPECT_EQ(got.error().code(), row.want_code);
      EXPECT_EQ(got.error().message(), row.want_message);
      continue;
    }
    // The error message is read only when the assertion fails, that is, when got holds an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, saved.type);
    EXPECT_EQ(got->configuration, row.want_config);
    // The merged spec keeps the saved type and the trimmed source_id: " 0123 " becomes "0123".
    EXPECT_EQ(got->source_id, std::string(strx::TrimSpace(saved.source_id)));
  }
}

}  // namespace
}  // namespace mirelo::source
