#pragma once
// Why name detection cannot be had: the runtime or the model did not load, a download failed,
// the platform has no runtime, or a local file operation failed. The message is shown to users.
#include <cstdint>
#include <string>

namespace kelp_ner {

class NerError {
 public:
  enum class Kind : std::uint8_t { runtime, model, download, unsupported, io };

  static NerError runtime(std::string text) { return {Kind::runtime, std::move(text)}; }
  static NerError model(std::string text) { return {Kind::model, std::move(text)}; }
  static NerError download(std::string text) { return {Kind::download, std::move(text)}; }
  static NerError unsupported(std::string text) { return {Kind::unsupported, std::move(text)}; }
  // The I/O error's own text.
  static NerError io(std::string text) { return {Kind::io, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "ONNX Runtime could not be loaded: {}", "the name-detection model could not be loaded: {}",
  // "download failed: {}", "name detection is not available on this system: {}", or the I/O text.
  std::string message() const;

 private:
  NerError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace kelp_ner
