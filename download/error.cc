#include "download/error.h"

namespace kelp_download {

std::string DownloadError::message() const {
  switch (kind_) {
    case Kind::io:
      return detail_;
    case Kind::failed:
      return "download failed: " + detail_;
  }
  return detail_;
}

}  // namespace kelp_download
