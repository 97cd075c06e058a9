#pragma once
// A folder of the running test's own under the tests' temporary folder, named by the test and
// the process: tests run side by side (each case in a process of its own, or two checkouts on one
// machine) never write into or remove each other's files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorn::testing {

inline std::filesystem::path own_temp_dir(const std::string& name) {
    std::string leaf = name + "-" + std::to_string(::getpid());
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) leaf += std::string("-") + info->name();
    return std::filesystem::path(::testing::TempDir()) / leaf;
}

}  // namespace vorn::testing
