#include "ner/runtime.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace kelp_ner::model {
namespace {

// The runtime's opaque objects.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

// The entry point the library exports, and the two members of the structure it returns.
struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

// The C API version whose table layout the slots below follow (ONNX Runtime 1.13). Later
// runtimes hand out the same table, grown at its end.
constexpr std::uint32_t kApiVersion = 13;

// Constants of the C API.
constexpr int kLoggingError = 3;          // ORT_LOGGING_LEVEL_ERROR
constexpr int kArenaAllocator = 1;        // OrtArenaAllocator
constexpr int kMemTypeDefault = 0;        // OrtMemTypeDefault
constexpr int kElementFloat = 1;          // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
constexpr int kElementInt64 = 7;          // ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64

// The functions used, with their slot in the OrtApi table.
struct Api {
  const char* (*GetErrorMessage)(const OrtStatus*) noexcept;                                        // 2
  OrtStatus* (*CreateEnv)(int level, const char* logid, OrtEnv** out) noexcept;                      // 3
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*,
                              OrtSession** out) noexcept;                                             // 7
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                    std::size_t output_len, OrtValue** outputs) noexcept;                             // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out) noexcept;                              // 10
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level) noexcept;            // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads) noexcept;                      // 24
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out) noexcept;                  // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out) noexcept;                 // 31
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                    char** out) noexcept;                                             // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                     char** out) noexcept;                                            // 37
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                               const std::int64_t* shape, std::size_t shape_len, int type,
                                               OrtValue** out) noexcept;                              // 49
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out) noexcept;                                // 51
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out) noexcept;           // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out) noexcept;     // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* out,
                              std::size_t len) noexcept;                                              // 62
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out) noexcept;  // 64
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out) noexcept;    // 65
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator, int mem_type, OrtMemoryInfo** out) noexcept;      // 69
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p) noexcept;                                      // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;                         // 78
  void (*ReleaseStatus)(OrtStatus*) noexcept;                                                         // 93
  void (*ReleaseSession)(OrtSession*) noexcept;                                                       // 95
  void (*ReleaseValue)(OrtValue*) noexcept;                                                           // 96
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*) noexcept;                        // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*) noexcept;                                         // 100
};

template <class F>
void take(F& f, const void* const* table, int slot) {
  f = reinterpret_cast<F>(const_cast<void*>(table[slot]));
}

Api bind_table(const void* const* t) {
  Api a{};
  take(a.GetErrorMessage, t, 2);
  take(a.CreateEnv, t, 3);
  take(a.CreateSession, t, 7);
  take(a.Run, t, 9);
  take(a.CreateSessionOptions, t, 10);
  take(a.SetSessionGraphOptimizationLevel, t, 23);
  take(a.SetIntraOpNumThreads, t, 24);
  take(a.SessionGetInputCount, t, 30);
  take(a.SessionGetOutputCount, t, 31);
  take(a.SessionGetInputName, t, 36);
  take(a.SessionGetOutputName, t, 37);
  take(a.CreateTensorWithDataAsOrtValue, t, 49);
  take(a.GetTensorMutableData, t, 51);
  take(a.GetTensorElementType, t, 60);
  take(a.GetDimensionsCount, t, 61);
  take(a.GetDimensions, t, 62);
  take(a.GetTensorShapeElementCount, t, 64);
  take(a.GetTensorTypeAndShape, t, 65);
  take(a.CreateCpuMemoryInfo, t, 69);
  take(a.AllocatorFree, t, 76);
  take(a.GetAllocatorWithDefaultOptions, t, 78);
  take(a.ReleaseStatus, t, 93);
  take(a.ReleaseSession, t, 95);
  take(a.ReleaseValue, t, 96);
  take(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  take(a.ReleaseSessionOptions, t, 100);
  return a;
}

// What a successful bind keeps for the rest of the process: the library stays loaded and the
// environment and memory description are never released.
struct Bound {
  Api api;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  std::string version;
};

// The outcome of the first bind: the runtime, or the failure text.
struct Cell {
  std::once_flag once;
  std::optional<Bound> bound;
  std::string error;
};

Cell& cell() {
  static Cell* c = new Cell;  // never destroyed: sessions may outlive static destruction
  return *c;
}

// The status's text, releasing it; empty for success.
std::string check(const Api& api, OrtStatus* s) {
  if (s == nullptr) return {};
  const char* m = api.GetErrorMessage(s);
  std::string text = (m && *m) ? m : "unknown ONNX Runtime error";
  api.ReleaseStatus(s);
  return text;
}

kelp::expected<Bound, std::string> bind(const std::string& path) {
  // An empty name would make the loader hand back the program itself.
  if (path.empty()) return kelp::make_unexpected(std::string("the library path is empty"));
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    std::string why = e ? e : "cannot be loaded";
    // The loader's text usually names the file already.
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    return kelp::make_unexpected(path + ": " + why);
  }
  using GetBase = const OrtApiBase* (*)() noexcept;
  auto get_base = reinterpret_cast<GetBase>(::dlsym(lib, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (base == nullptr) {
    ::dlclose(lib);
    return kelp::make_unexpected(path + ": not an ONNX Runtime library (no OrtGetApiBase)");
  }
  const char* v = base->GetVersionString ? base->GetVersionString() : nullptr;
  std::string version = v ? v : "";
  const void* table = base->GetApi ? base->GetApi(kApiVersion) : nullptr;
  if (table == nullptr) {
    // Keep the library: its version text came from it, and a failed bind is never retried.
    return kelp::make_unexpected(path + ": ONNX Runtime " + (version.empty() ? "?" : version) +
                                 " does not offer the C API version " + std::to_string(kApiVersion) +
                                 " (ONNX Runtime 1.13 or later is needed)");
  }
  Bound b;
  b.api = bind_table(static_cast<const void* const*>(table));
  b.version = version;
  std::string e = check(b.api, b.api.CreateEnv(kLoggingError, "kelp", &b.env));
  if (e.empty()) e = check(b.api, b.api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &b.cpu));
  if (!e.empty()) return kelp::make_unexpected(path + ": " + e);
  return b;
}

const Bound* bound() {
  Cell& c = cell();
  return c.bound ? &*c.bound : nullptr;
}

}  // namespace

kelp::expected<void, NerError> init_runtime(const std::string& library_path) {
  Cell& c = cell();
  std::call_once(c.once, [&] {
    auto b = bind(library_path);
    if (b) c.bound = std::move(*b);
    else c.error = std::move(b.error());
  });
  if (c.bound) return {};
  return kelp::make_unexpected(NerError::runtime(c.error));
}

std::string runtime_version() {
  const Bound* b = bound();
  return b ? b->version : std::string();
}

Output::~Output() {
  if (value_ != nullptr) bound()->api.ReleaseValue(static_cast<OrtValue*>(value_));
}

Session::~Session() {
  if (session_ != nullptr) bound()->api.ReleaseSession(static_cast<OrtSession*>(session_));
}

kelp::expected<std::unique_ptr<Session>, std::string> Session::open(const std::filesystem::path& model, int level,
                                                                    int threads) {
  const Bound* b = bound();
  if (b == nullptr) return kelp::make_unexpected(std::string("ONNX Runtime is not loaded"));
  const Api& api = b->api;
  OrtSessionOptions* options = nullptr;
  std::string e = check(api, api.CreateSessionOptions(&options));
  if (e.empty()) e = check(api, api.SetSessionGraphOptimizationLevel(options, level));
  if (e.empty()) e = check(api, api.SetIntraOpNumThreads(options, threads));
  OrtSession* raw = nullptr;
  if (e.empty()) e = check(api, api.CreateSession(b->env, model.c_str(), options, &raw));
  if (options != nullptr) api.ReleaseSessionOptions(options);
  if (!e.empty()) return kelp::make_unexpected(std::move(e));

  std::unique_ptr<Session> s(new Session);
  s->session_ = raw;
  OrtAllocator* alloc = nullptr;
  e = check(api, api.GetAllocatorWithDefaultOptions(&alloc));
  std::size_t n_in = 0, n_out = 0;
  if (e.empty()) e = check(api, api.SessionGetInputCount(raw, &n_in));
  for (std::size_t i = 0; e.empty() && i < n_in; ++i) {
    char* name = nullptr;
    e = check(api, api.SessionGetInputName(raw, i, alloc, &name));
    if (e.empty()) {
      s->inputs_.emplace_back(name);
      (void)check(api, api.AllocatorFree(alloc, name));
    }
  }
  if (e.empty()) e = check(api, api.SessionGetOutputCount(raw, &n_out));
  if (e.empty() && n_out == 0) e = "the model has no outputs";
  if (e.empty()) {
    char* name = nullptr;
    e = check(api, api.SessionGetOutputName(raw, 0, alloc, &name));
    if (e.empty()) {
      s->output_ = name;
      (void)check(api, api.AllocatorFree(alloc, name));
    }
  }
  if (!e.empty()) return kelp::make_unexpected(std::move(e));
  return s;
}

kelp::expected<Output, std::string> Session::run(std::span<const Input> inputs) const {
  const Api& api = bound()->api;
  std::vector<OrtValue*> values(inputs.size(), nullptr);
  std::vector<const char*> names(inputs.size());
  auto release_inputs = [&] {
    for (OrtValue* v : values) {
      if (v != nullptr) api.ReleaseValue(v);
    }
  };
  std::string e;
  for (std::size_t i = 0; e.empty() && i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    names[i] = in.name;
    const std::int64_t shape[2] = {static_cast<std::int64_t>(in.rows), static_cast<std::int64_t>(in.columns)};
    // The runtime only reads inputs; its signature takes a mutable pointer all the same.
    e = check(api, api.CreateTensorWithDataAsOrtValue(bound()->cpu, const_cast<std::int64_t*>(in.data),
                                                      in.rows * in.columns * sizeof(std::int64_t), shape, 2,
                                                      kElementInt64, &values[i]));
  }
  OrtValue* out = nullptr;
  const char* out_name = output_.c_str();
  if (e.empty()) {
    e = check(api, api.Run(static_cast<OrtSession*>(session_), nullptr, names.data(), values.data(), values.size(),
                           &out_name, 1, &out));
  }
  release_inputs();
  if (!e.empty()) return kelp::make_unexpected(std::move(e));

  Output o;
  o.value_ = out;  // released by o from here on
  OrtTensorTypeAndShapeInfo* info = nullptr;
  e = check(api, api.GetTensorTypeAndShape(out, &info));
  int type = 0;
  std::size_t dims = 0, count = 0;
  if (e.empty()) e = check(api, api.GetTensorElementType(info, &type));
  if (e.empty() && type != kElementFloat) e = "the model output is not a tensor of 32-bit floats";
  if (e.empty()) e = check(api, api.GetDimensionsCount(info, &dims));
  if (e.empty()) {
    o.shape_.resize(dims);
    e = check(api, api.GetDimensions(info, o.shape_.data(), dims));
  }
  if (e.empty()) e = check(api, api.GetTensorShapeElementCount(info, &count));
  if (info != nullptr) api.ReleaseTensorTypeAndShapeInfo(info);
  void* data = nullptr;
  if (e.empty()) e = check(api, api.GetTensorMutableData(out, &data));
  if (!e.empty()) return kelp::make_unexpected(std::move(e));
  o.data_ = static_cast<const float*>(data);
  o.size_ = count;
  return o;
}

}  // namespace kelp_ner::model
