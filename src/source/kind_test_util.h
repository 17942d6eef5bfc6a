// One kind's definitions run through the four ways a definition is read: a
// run (both requirements), a create (credentials required), a stored row
// or update (nothing required) and the display form.
#ifndef MIRELO_SOURCE_KIND_TEST_UTIL_H_
#define MIRELO_SOURCE_KIND_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "source/parse.h"

namespace mirelo::source::testing {

inline Spec Def(std::string type, std::string configuration, std::string source_id = "") {
  return Spec{.type = std::move(type), .source_id = std::move(source_id),
              .configuration = std::move(configuration)};
}

// "code: message" of a failure, else the written configuration followed by
// " | " and the password when one was split off.
inline std::string Describe(const Result<Parsed>& r) {
  if (!r) return r.error().code() + ": " + r.error().message();
  std::string out = r->spec.configuration;
  if (!r->secrets.password.empty()) out += " | " + r->secrets.password;
  return out;
}

struct KindCase {
  const char* config;
  const char* run;
  const char* create;
  const char* stored;
  const char* pub;  // the display configuration ("" when only the type is left)
};

inline void CheckKindCases(const char* type, const KindCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(c.config);
    Spec spec{.type = type, .source_id = "", .configuration = c.config};
    EXPECT_EQ(Describe(Parse(spec, true)), c.run) << "run";
    EXPECT_EQ(Describe(ParseConnection(spec, true, true)), c.create) << "create";
    EXPECT_EQ(Describe(ParseConnection(spec, true, false)), c.stored) << "stored";
    std::optional<Spec> pub = Public(spec);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->type, type);
    EXPECT_EQ(pub->configuration, c.pub) << "public";
  }
}

}  // namespace mirelo::source::testing

#endif  // MIRELO_SOURCE_KIND_TEST_UTIL_H_
