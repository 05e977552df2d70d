#pragma once
// A fresh home directory for one test: TOLMARE_HOME points at it while the
// test runs. CTest runs every case in its own process, so nothing leaks.

#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOLMARE_HOME", dir_.c_str(), 1); }

  // An executable shell script in the temporary directory.
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path.string();
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  srvc::base::TempDir home_{"tolmare-test"};
  const std::filesystem::path dir_ = home_.path();
};
