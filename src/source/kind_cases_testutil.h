// Table-driven checks of a kind's parse, shared by the kinds' tests.
#ifndef MIRELO_SOURCE_KIND_CASES_TESTUTIL_H_
#define MIRELO_SOURCE_KIND_CASES_TESTUTIL_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "source/kinds.h"

namespace mirelo::source::testing {

// The four flag combinations a kind's parse sees.
constexpr KindFlags kRun{.require_secrets = true, .require_resource = true};
constexpr KindFlags kCreate{.require_secrets = true, .require_resource = false};
constexpr KindFlags kStored{.require_secrets = false,
                            .require_resource = false};
constexpr KindFlags kPublic{.require_secrets = false, .require_resource = true};

// Expected credentials, in the order of Secrets.
struct Creds {
  const char* access_key = "";
  const char* secret_key = "";
  const char* password = "";
  const char* private_key = "";
  const char* passphrase = "";
};

struct Case {
  const char* name;
  KindParse parse;
  KindFlags flags;
  const char* configuration;
  // Either the normalised configuration and credentials, or a refusal.
  const char* want_config;
  Creds want_secrets;
  const char* want_code = "";
  const char* want_message = "";
  const char* want_details = "";
};

inline void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Parsed> got = c.parse(c.configuration, c.flags);
    if (*c.want_code != '\0') {
      ASSERT_FALSE(got) << got->spec.configuration;
      EXPECT_EQ(got.error().code(), c.want_code);
      EXPECT_EQ(got.error().message(), c.want_message);
      if (*c.want_details != '\0') {
        EXPECT_EQ(got.error().details(), nlohmann::json::parse(c.want_details));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->spec.configuration, c.want_config);
    EXPECT_EQ(got->spec.source_id, "");
    EXPECT_EQ(got->secrets.access_key, c.want_secrets.access_key);
    EXPECT_EQ(got->secrets.secret_key, c.want_secrets.secret_key);
    EXPECT_EQ(got->secrets.password, c.want_secrets.password);
    EXPECT_EQ(got->secrets.private_key, c.want_secrets.private_key);
    EXPECT_EQ(got->secrets.passphrase, c.want_secrets.passphrase);
  }
}

}  // namespace mirelo::source::testing

#endif  // MIRELO_SOURCE_KIND_CASES_TESTUTIL_H_
