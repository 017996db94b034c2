#pragma once
// ONNX Runtime, loaded at run time from a library path and driven through its C API table. No
// header of the runtime is used: the few functions Kelp calls are declared in runtime.cc at their
// slots of the table, which the runtime only ever appends to, so any runtime that offers the API
// version asked for serves.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ner/error.h"
#include "platform/expected.h"

namespace kelp_ner::model {

// Binds the runtime from the library at `library_path` and creates its environment, once per
// process: the first call's outcome stays, whatever path later calls give, and a failure is
// returned again to every later call (`NerError::runtime`, the path first). Safe from any thread;
// concurrent first calls wait for the one that binds.
kelp::expected<void, NerError> init_runtime(const std::string& library_path);

// The bound runtime's version ("1.31.1"); empty before a successful bind.
std::string runtime_version();

// One 64-bit integer input of shape [rows, columns], row-major; the data stays the caller's.
struct Input {
  const char* name;
  const std::int64_t* data;
  std::size_t rows;
  std::size_t columns;
};

// A float tensor the runtime returned, released with this object.
class Output {
 public:
  Output(Output&& o) noexcept : value_(o.value_), shape_(std::move(o.shape_)), data_(o.data_), size_(o.size_) {
    o.value_ = nullptr;
  }
  Output& operator=(Output&&) = delete;
  ~Output();

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }  // number of values

 private:
  friend class Session;
  Output() = default;
  void* value_ = nullptr;
  std::vector<std::int64_t> shape_;
  const float* data_ = nullptr;
  std::size_t size_ = 0;
};

// An inference session for one model file. Runs may come from any thread; the caller decides
// whether they take turns.
class Session {
 public:
  // Needs a bound runtime. `level` is the graph optimisation level as the runtime numbers it;
  // `threads` the most intra-operation threads. Errors carry the runtime's text.
  static kelp::expected<std::unique_ptr<Session>, std::string> open(const std::filesystem::path& model, int level,
                                                                    int threads);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& inputs() const { return inputs_; }
  // Runs the model on the inputs by name and returns its first output, which must hold floats.
  kelp::expected<Output, std::string> run(std::span<const Input> inputs) const;

 private:
  Session() = default;
  void* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::string output_;
};

}  // namespace kelp_ner::model
