#pragma once
// The failure of a component store operation.
#include <cstdint>
#include <string>

namespace kelp_download {

class DownloadError {
 public:
  enum class Kind : std::uint8_t {
    io,      // the local file system failed; the text is that error's own
    failed,  // the download or its check failed; shown as "download failed: {}"
  };

  static DownloadError io(std::string text) { return DownloadError(Kind::io, std::move(text)); }
  static DownloadError failed(std::string text) { return DownloadError(Kind::failed, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text without the "download failed: " prefix.
  const std::string& detail() const { return detail_; }
  // What users see.
  std::string message() const;

  friend bool operator==(const DownloadError&, const DownloadError&) = default;

 private:
  DownloadError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace kelp_download
