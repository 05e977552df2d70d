#pragma once
// ApiVersion: a version number major.minor.patch, compared part by part.

#include <compare>
#include <string>

namespace qvsync {

class ApiVersion {
 public:
  ApiVersion(int major, int minor, int patch) : major_(major), minor_(minor), patch_(patch) {}
  // "1.2.3"; missing parts are 0 ("2" is 2.0.0), reading stops at the first
  // part that is not a decimal number, which counts as 0 with all after it.
  explicit ApiVersion(const std::string& text);

  std::string toString() const;  // "1.39.0"

  friend bool operator==(const ApiVersion&, const ApiVersion&) = default;
  friend auto operator<=>(const ApiVersion&, const ApiVersion&) = default;

 private:
  int major_ = 0;
  int minor_ = 0;
  int patch_ = 0;
};

}  // namespace qvsync
