// A fresh folder under /tmp for one test, removed with everything in it
// at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// mkdtemp() replaces the X's in name. If it fails, path_ stays empty, so check ok() before use:
// file("x") would then be "/x".
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "socklib_test") {
    std::string name = "/tmp/" + stem + ".XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    // With an error code remove_all() does not throw, which in a destructor would end the test
    // process.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};
