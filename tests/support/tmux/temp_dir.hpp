// A fresh, empty folder under /tmp, removed with everything in it when the object goes away.
#pragma once

#include <string>

namespace support {

class TempDir {
 public:
  // Throws std::system_error when the folder cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace support
