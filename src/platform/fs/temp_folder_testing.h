// A fresh folder of its own for a test (not part of the library). CTest runs
// every case as a process of its own, several at once, and other checkouts
// run theirs beside it: a fixed name under the temporary directory would be
// shared by all of them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"

namespace ormik::fs {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "ormik-test") {
    std::string tmpl = join_path(temp_dir(), std::string(prefix) + "-XXXXXX");
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty()) << "cannot create a folder like " << tmpl << ": " << errno_text(errno);
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const { return join_path(path_, name); }

 private:
  std::string path_;
};

}  // namespace ormik::fs
