#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Names each case of a table of cases after its label.
struct by_label {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case> &param) const {
    return param.param.label;
  }
};

}  // namespace test_support
