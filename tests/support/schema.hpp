// Schema documents for test expectations: one type's whole document as text, and "$defs"
// entries compared by their rendered text (so the expected JSON may be laid out freely).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "wire/schema.hpp"

namespace test_support {

template <class T>
std::string schema_document() {
  std::string out;
  wire::append_schema_document<T>(out);
  return out;
}

// Each named definition is present and renders as `expected` (any JSON layout) does.
template <class Cases>  // a range of (name, expected JSON text) pairs
void expect_definitions(const boost::json::object& defs, const Cases& cases) {
  for (const auto& [name, expected] : cases) {
    ASSERT_TRUE(defs.contains(name)) << name;
    EXPECT_EQ(wire::write_schema_text(defs.at(name)),
              wire::write_schema_text(boost::json::parse(expected)))
        << name;
  }
}

inline std::vector<std::string> definition_names(const boost::json::object& defs) {
  std::vector<std::string> names;
  for (const auto& m : defs) names.emplace_back(m.key());
  return names;
}

}  // namespace test_support
