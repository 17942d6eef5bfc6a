// Row filters taking raw SQL, rendered unsafely, or decided wrongly.
#include "transform/filter.h"

#include <gtest/gtest.h>

namespace mirelo::transform {
namespace {

using V = std::vector<std::string>;

// Copies fields untouched, with no trimming or normalising, so ParseFilter sees raw input.
Operation Structured(std::string column, std::string op, std::string value,
                     V values) {
  Operation o;
  o.type = "filter_rows";
  o.column = std::move(column);
  o.op = std::move(op);
  o.value = std::move(value);
  o.values = std::move(values);
  return o;
}

// Sets only the expression, leaving column, operator and values empty, which routes ParseFilter to
// ParseFilterExpr.
Operation Text(std::string expr) {
  Operation o;
  o.type = "filter_rows";
  o.expression = std::move(expr);
  return o;
}

// Each case checks both the parsed spec and the SQL rendered from it. The alias normalisation,
// value cleaning and number formatting all show up in the expected text.
TEST(FilterParseTest, StructuredForms) {
  // An input operation, the exact FilterSpec expected, and the SQL expected over the placeholder
  // expression E.
  struct Case {
    Operation op;
    FilterSpec want;
    const char* sql;
  } cases[] = {
      {Structured("a", "", "", {"x", "y"}), {"a", "in", "", {"x", "y"}},
       "CAST(E AS TEXT) IN ('x', 'y')"},
      {Structured("a", "=", "", {"x", " x ", "y", ""}), {"a", "in", "", {"x", "y"}},
       "CAST(E AS TEXT) IN ('x', 'y')"},
      {Structured(" a ", "<>", "", {"x", "y"}), {"a", "not_in", "", {"x", "y"}},
       "CAST(E AS TEXT) NOT IN ('x', 'y')"},
      {Structured("a", "=", "  ", {}), {"a", "=", "  ", {}}, "CAST(E AS TEXT) = '  '"},
      {Structured("a", "==", "007", {}), {"a", "=", "007", {}},
       "CAST(E AS TEXT) = '007'"},
      {Structured("a", "Is One Of", " k ", {}), {"a", "in", " k ", {" k "}},
       "CAST(E AS TEXT) IN (' k ')"},
      {Structured("pop", ">=", "5000", {}), {"pop", ">=", "5000", {}},
       "CAST(E AS REAL) >= 5000"},
      {Structured("pop", ">", "1000000", {}), {"pop", ">", "1000000", {}},
       "CAST(E AS REAL) > 1e+06"},
      {Structured("pop", "<", " 0.5 ", {}), {"pop", "<", " 0.5 ", {}},
       "CAST(E AS REAL) < 0.5"},
      {Text("name = 'O''Brien'"), {"name", "=", "O'Brien", {}},
       "CAST(E AS TEXT) = 'O''Brien'"},
      {Text("a==5"), {"a", "=", "5", {}}, "CAST(E AS TEXT) = '5'"},
      {Text("a <> 5"), {"a", "!=", "5", {}}, "CAST(E AS TEXT) != '5'"},
      {Text("a = -.5"), {"a", "=", "-.5", {}}, "CAST(E AS TEXT) = '-.5'"},
      {Text("a >= +5"), {"a", ">=", "+5", {}}, "CAST(E AS REAL) >= 5"},
      {Text("a = b"), {"a", "=", "b", {}}, "CAST(E AS TEXT) = 'b'"},
      {Text("a ="), {"a", "=", "", {}}, "CAST(E AS TEXT) = ''"},
      {Text("\"my col\" = 3"), {"my col", "=", "3", {}}, "CAST(E AS TEXT) = '3'"},
      {Text("kind = \"a 'b\""), {"kind", "=", "a 'b", {}}, "CAST(E AS TEXT) = 'a ''b'"},
      {Text("first name != x-1.b"), {"first name", "!=", "x-1.b", {}},
       "CAST(E AS TEXT) != 'x-1.b'"},
  };
  // ASSERT stops at the first parse failure and prints its message, so later checks never read an
  // error result as a value.
  for (const auto& c : cases) {
    auto spec = ParseFilter(c.op);
    ASSERT_TRUE(spec) << c.op.column << c.op.expression << ": " << spec.error().Text();
    EXPECT_EQ(*spec, c.want) << c.op.column << c.op.expression;
    // E stands in for the column expression. FilterSQL inserts it unchanged, so the expected
    // strings contain it literally.
    auto sql = FilterSQL(*spec, "E");
    ASSERT_TRUE(sql) << sql.error().Text();
    EXPECT_EQ(*sql, c.sql);
  }
}

// Each input must fail with this exact message. Operator names appear inside double quotes, as
// encerr::Quote renders them.
TEST(FilterParseTest, Refusals) {
  struct Case {
    Operation op;
    const char* message;
  } cases[] = {
      {Structured("a", ">", "", {"1", "2"}),
       "filter_rows multi-value comparison requires =, !=, in, or not_in"},
      {Structured("a", "in", " ", {}), "filter_rows requires at least one value"},
      {Structured("a", "EQ", "1", {}), "unsupported filter operator \"EQ\""},
      {Structured("a", "like", "1", {}), "unsupported filter operator \"like\""},
      {Structured("a", "", "1", {}), "filter_rows requires operator"},
      {Structured("", "=", "1", {}), "filter_rows requires column"},
      {Structured("", "", "", {""}), "filter_rows requires column"},
      {Text(""), "filter_rows requires column and operator"},
      {Text("=5"), "filter_rows requires a comparison operator"},
      {Text("a 5"), "filter_rows requires a comparison operator"},
      {Text("a => 5"), "filter_rows has an invalid comparison value"},
      {Text("a = 5 or b = 6"), "filter_rows does not accept raw SQL"},
      {Text("a = 1; drop"), "filter_rows does not accept raw SQL"},
      {Text("a = 1 2"), "filter_rows does not accept raw SQL"},
      {Text("a = 1.2.3"), "filter_rows has an invalid number"},
      {Text("a = -"), "filter_rows has an invalid number"},
      {Text("a = 'x"), "filter_rows has an unterminated string"},
      {Text("a = \"x"), "filter_rows has an unterminated string"},
      {Text("\"a-b\" = 3"), "filter_rows column \"a-b\" is not a valid identifier"},
      {Text("t.a = 3"), "filter_rows column \"t.a\" is not a valid identifier"},
      {Text(" = 3"), "filter_rows requires a comparison operator"},
  };
  for (const auto& c : cases) {
    auto spec = ParseFilter(c.op);
    // The column and expression are printed so a failing case can be identified, since structured
    // cases and text cases fill different fields.
    ASSERT_FALSE(spec) << c.op.column << c.op.expression;
    EXPECT_EQ(spec.error().Text(), c.message) << c.op.column << c.op.expression;
  }
}

// Text, NaN, infinities, 1e400 (beyond double range) and blank values are all refused for
// ordering. A tiny finite value such as 1e-05 is still rendered.
TEST(FilterSQLTest, NumericOperatorsNeedFiniteNumbers) {
  for (const char* v : {"abc", "nan", "NaN", "inf", "-Infinity", "1e400", ""}) {
    auto sql = FilterSQL({"a", ">", v, {}}, "E");
    ASSERT_FALSE(sql) << v;
    EXPECT_EQ(sql.error().Text(), "filter_rows value must be numeric for operator >");
  }
  EXPECT_EQ(*FilterSQL({"a", "<=", "1e-05", {}}, "E"), "CAST(E AS REAL) <= 1e-05");
  // in with a blank value and no list has nothing for PredValues to return.
  EXPECT_EQ(FilterSQL({"a", "in", " ", {}}, "E").error().Text(),
            "filter_rows requires at least one value");
  EXPECT_EQ(FilterSQL({"a", "like", "", {}}, "E").error().Text(),
            "unsupported filter operator \"like\"");
}

TEST(FilterEvalTest, PreviewKeepsWhatItCannotDecide) {
  // "Pop" is capitalised to test case-insensitive lookup. name is padded to test trimming of the
  // display text. n holds an empty Value, which the test expects to display as <nil>.
  const Row row = {{"Pop", 5.0}, {"name", std::string(" abc ")}, {"n", Value()}};
  struct Case {
    // The spec is evaluated directly, without ParseFilter, so raw operators such as like and empty
    // lists reach EvalFilter.
    FilterSpec spec;
    bool keep;
  } cases[] = {
      {{"missing", "=", "x", {}}, true},
      {{"missing", "in", "", {}}, true},
      {{"pop", "=", "5", {}}, true},
      {{"pop", "!=", "5", {}}, false},
      {{"name", "=", "abc", {}}, true},
      {{"name", ">", "3", {}}, true},
      {{"pop", ">", "7", {}}, false},
      {{"pop", "<=", "5", {}}, true},
      {{"pop", "<", " 7", {}}, true},
      {{"pop", "in", "", {"4", "5"}}, true},
      {{"pop", "not_in", "", {"4", "5"}}, false},
      {{"pop", "in", "", {}}, false},
      {{"pop", "not_in", "", {}}, true},
      {{"n", "=", "<nil>", {}}, true},
      {{"pop", "like", "5", {}}, true},
  };
  // Each expected keep follows EvalFilter's rule: missing columns, non-numeric sides and unknown
  // operators keep the row. An empty in list keeps nothing, and an empty not_in list keeps
  // everything.
  for (const auto& c : cases) {
    EXPECT_EQ(EvalFilter(c.spec, row), c.keep)
        << c.spec.column << " " << c.spec.op << " " << c.spec.value;
  }
}

TEST(FilterOperationTest, CanonicalStructuredForm) {
  // A lone value for in is promoted to the list untrimmed, and it is still kept in value.
  Operation in = FilterOperation("a", "in", " x ", {});
  EXPECT_EQ(in.values, V{" x "});
  EXPECT_EQ(in.value, " x ");
  EXPECT_TRUE(in.mode.empty() && in.expression.empty());
  // With two list values, the separate value is dropped.
  Operation many = FilterOperation("a", "not_in", "ignored", {"p", "q"});
  EXPECT_EQ(many.values, (V{"p", "q"}));
  EXPECT_EQ(many.value, "");
  // A scalar operator keeps value and discards the list.
  Operation gt = FilterOperation("a", ">", "5", {"1"});
  EXPECT_EQ(gt.value, "5");
  EXPECT_TRUE(gt.values.empty());
  // " b" is trimmed to b, then the second b and the blank entry are dropped. "A" survives because
  // matching is case-sensitive.
  EXPECT_EQ(CleanFilterValues({" b", "a", "b", "", "A"}), (V{"b", "a", "A"}));
}

}  // namespace
}  // namespace mirelo::transform
