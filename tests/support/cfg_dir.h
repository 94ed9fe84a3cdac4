// A fresh current directory for one test, where SOCKET.CFG is written; the
// previous directory comes back at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace cfgtest {

class CfgDir {
 public:
  CfgDir() : previous_(std::filesystem::current_path()) {
    char name[] = "/tmp/socklib_cfgXXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::filesystem::current_path(dir_);
  }
  ~CfgDir() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CfgDir(const CfgDir&) = delete;
  CfgDir& operator=(const CfgDir&) = delete;

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void copy_in(const std::string& from, const std::string& name) const {
    std::filesystem::copy_file(from, dir_ / name);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace cfgtest
