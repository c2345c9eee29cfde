// The contract table (contract_tests.cpp) as GoogleTest cases, one per
// row, for the scripted platform and the Linux layer.
#include <gtest/gtest.h>

#include "contract_table.h"

namespace {

class Contract : public ::testing::TestWithParam<contract_case> {};

TEST_P(Contract, Holds)
{
    const contract_case &c = GetParam();
    EXPECT_EQ(contract_observe(c), contract_expected(c));
}

INSTANTIATE_TEST_SUITE_P(Platform, Contract, ::testing::ValuesIn(CONTRACT_CASES, CONTRACT_CASES + CONTRACT_CASE_COUNT),
                         [](const ::testing::TestParamInfo<contract_case> &info) { return info.param.name; });

}  // namespace
