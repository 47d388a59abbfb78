// Our declarations of the part of the ONNX Runtime C API the embedding engine calls. The library
// ships no headers; its API is a table of function pointers whose order never changes between
// releases (new entries are only appended), so each entry is named here by its place in the
// table and called through a function type of our own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qyx::embed::ort {

// Opaque handles of the library.
struct Status;
struct Env;
struct SessionOptions;
struct Session;
struct MemoryInfo;
struct Value;
struct TypeInfo;
struct TensorInfo;
struct RunOptions;
struct Allocator;

// The one symbol the library exports: the versioned way to its table.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBaseFn = const ApiBase* (*)();

inline constexpr std::uint32_t kApiVersion = 30;
inline constexpr const char* kVersionPrefix = "1.30.";

// Values of the library's enumerations that we pass.
inline constexpr int kLogWarning = 2;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElemFloat = 1;
inline constexpr int kElemInt64 = 7;

// A failure is a non-null Status that the caller releases.
using St = Status*;

// Places in the table and the type of each entry we call.
template <std::size_t I, class F>
struct Entry {
  static constexpr std::size_t index = I;
  using Fn = F;
};
using GetErrorMessage = Entry<2, const char* (*)(const Status*)>;
using CreateEnv = Entry<3, St (*)(int level, const char* logid, Env** out)>;
using CreateSession = Entry<7, St (*)(const Env*, const char* model_path, const SessionOptions*, Session** out)>;
using Run = Entry<9, St (*)(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                            std::size_t input_len, const char* const* output_names, std::size_t output_len,
                            Value** outputs)>;
using CreateSessionOptions = Entry<10, St (*)(SessionOptions** out)>;
using SessionGetInputCount = Entry<30, St (*)(const Session*, std::size_t* out)>;
using SessionGetOutputCount = Entry<31, St (*)(const Session*, std::size_t* out)>;
using SessionGetInputName = Entry<36, St (*)(const Session*, std::size_t index, Allocator*, char** out)>;
using SessionGetOutputName = Entry<37, St (*)(const Session*, std::size_t index, Allocator*, char** out)>;
using CreateTensorWithDataAsOrtValue = Entry<49, St (*)(const MemoryInfo*, void* data, std::size_t data_len,
                                                        const std::int64_t* shape, std::size_t shape_len,
                                                        int elem_type, Value** out)>;
using GetTensorMutableData = Entry<51, St (*)(Value*, void** out)>;
using GetTensorElementType = Entry<60, St (*)(const TensorInfo*, int* out)>;
using GetDimensionsCount = Entry<61, St (*)(const TensorInfo*, std::size_t* out)>;
using GetDimensions = Entry<62, St (*)(const TensorInfo*, std::int64_t* dims, std::size_t len)>;
using GetTensorTypeAndShape = Entry<65, St (*)(const Value*, TensorInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, St (*)(int allocator_type, int mem_type, MemoryInfo** out)>;
using AllocatorFree = Entry<76, St (*)(Allocator*, void* p)>;
using GetAllocatorWithDefaultOptions = Entry<78, St (*)(Allocator** out)>;
using ReleaseEnv = Entry<92, void (*)(Env*)>;
using ReleaseStatus = Entry<93, void (*)(Status*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(MemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(Session*)>;
using ReleaseValue = Entry<96, void (*)(Value*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(TensorInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(SessionOptions*)>;

// The table as the library hands it out.
class Api {
 public:
  explicit Api(const void* table) : table_(static_cast<void* const*>(table)) {}
  template <class E>
  typename E::Fn get() const {
    return reinterpret_cast<typename E::Fn>(table_[E::index]);
  }

 private:
  void* const* table_;
};

}  // namespace qyx::embed::ort
