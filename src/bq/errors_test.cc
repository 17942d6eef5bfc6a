// Client failures classified under the wrong code, Google's text shown
// where it may carry key material, and secrets surviving redaction.
#include "bq/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::bq {
namespace {

using encerr::Error;

TEST(BigQueryErrorsTest, MapGoogleClassifies) {
  struct Case {
    const char* name;
    Error err;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"end of stream", Error::Tagged(std::string(kEndOfStream), "no more items"),
       "bigquery_failed", "The dataset could not be written to BigQuery."},
      {"network", NetworkError("connection reset"), "bigquery_unreachable",
       "Google BigQuery could not be reached."},
      {"network under a wrapper",
       Error::WithCause("bigquery: send", NetworkError("dns")),
       "bigquery_unreachable", "Google BigQuery could not be reached."},
      {"400 appends the service message",
       GoogleAPIError(400, "  Invalid schema update.  "), "bigquery_failed",
       "The dataset could not be written to BigQuery. Invalid schema update."},
      {"400 with key material keeps the call site's sentence",
       GoogleAPIError(400, "bad -----BEGIN PRIVATE KEY----- x"),
       "bigquery_failed", "The dataset could not be written to BigQuery."},
      {"400 mentioning private_key", GoogleAPIError(400, "field Private_Key"),
       "bigquery_failed", "The dataset could not be written to BigQuery."},
      {"401", GoogleAPIError(401, "x"), "bigquery_auth_failed",
       "Google rejected the service-account credentials."},
      {"403", GoogleAPIError(403, "x"), "bigquery_access_denied",
       "The service account is not allowed to use this BigQuery project or "
       "dataset."},
      {"404", GoogleAPIError(404, "x"), "bigquery_not_found",
       "The BigQuery dataset or table was not found."},
      {"409", GoogleAPIError(409, "x"), "bigquery_failed",
       "The BigQuery table already exists. Use Replace or Append."},
      {"503", GoogleAPIError(503, "x"), "bigquery_unreachable",
       "Google BigQuery could not be reached."},
      {"429 is the call site's", GoogleAPIError(429, "slow down"),
       "bigquery_failed", "The dataset could not be written to BigQuery."},
      {"text: oauth", Error("oauth2: cannot fetch token: 400"),
       "bigquery_auth_failed",
       "Google rejected the service-account credentials."},
      {"text: permission", Error("Permission denied on dataset"),
       "bigquery_access_denied",
       "The service account is not allowed to use this BigQuery project or "
       "dataset."},
      {"text: no such host", Error("dial tcp: lookup x: no such host"),
       "bigquery_unreachable", "Google BigQuery could not be reached."},
      {"text: anything else", Error("boom"), "bigquery_failed",
       "The dataset could not be written to BigQuery."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> got =
        MapGoogle(c.err, "bigquery_failed",
                  "The dataset could not be written to BigQuery.");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code(), c.code);
    EXPECT_EQ(got->message(), c.message);
    EXPECT_FALSE(got->has_details());
  }
  EXPECT_FALSE(MapGoogle(std::nullopt, "c", "m"));
}

TEST(BigQueryErrorsTest, SanitizeGoogleMessageCutsAt240Bytes) {
  EXPECT_EQ(SanitizeGoogleMessage(std::string(300, 'a')), std::string(240, 'a'));
  EXPECT_EQ(SanitizeGoogleMessage("  {\"private_key\": 1} "), "");
  EXPECT_EQ(SanitizeGoogleMessage(" ok "), "ok");
}

TEST(BigQueryErrorsTest, WrapRedactsCodedErrorsAndKeyMaterial) {
  const std::vector<std::string> secrets = {"abc", "TOPSECRETLINE1",
                                            "the-whole-key"};
  // A coded error passes with its code; secrets of 4 bytes or more are
  // masked in the message and in text details, shorter ones are not.
  Error coded = Error::New("invalid_parameter", "bad abc TOPSECRETLINE1",
                           {{"value", "x the-whole-key"}, {"n", 3}});
  Error got = WrapDest(coded, secrets);
  EXPECT_EQ(got.code(), "invalid_parameter");
  EXPECT_EQ(got.message(), "bad abc ***");
  EXPECT_EQ(got.details()["value"], "x ***");
  EXPECT_EQ(got.details()["n"], 3);

  // A message that still looks like a key becomes the wrapper's sentence.
  Error pem = Error::New("bigquery_failed", "-----END PRIVATE KEY-----");
  EXPECT_EQ(WrapProbe(pem, secrets).message(),
            "Google BigQuery could not be reached.");
  EXPECT_EQ(WrapSource(Error::New("x", "\"PRIVATE_KEY\": 1"), {}).message(),
            "The BigQuery source could not be reached.");

  // An unclassified failure gets the wrapper's code and sentence.
  Error plain = WrapSource(Error("TOPSECRETLINE1 went wrong"), secrets);
  EXPECT_EQ(plain.code(), "bigquery_import_failed");
  EXPECT_EQ(plain.message(), "The BigQuery table could not be imported.");
  Error bad_request = WrapDest(GoogleAPIError(400, "row TOPSECRETLINE1"), secrets);
  EXPECT_EQ(bad_request.message(),
            "The dataset could not be written to BigQuery. row ***");
}

}  // namespace
}  // namespace mirelo::bq
