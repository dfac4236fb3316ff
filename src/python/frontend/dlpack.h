// Reading a DLPack tensor description: the rank, the shape and the element
// type, never the data. The structures follow the published DLPack layout;
// a "dltensor_versioned" capsule holds a versioned managed tensor whose
// description starts 32 bytes in, a "dltensor" capsule an unversioned one
// whose description comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/expected.h"

namespace ormik::frontend {

struct DLDataTypeLayout {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};

struct DLDeviceLayout {
  int32_t device_type;
  int32_t device_id;
};

struct DLTensorLayout {
  void* data;
  DLDeviceLayout device;
  int32_t ndim;
  DLDataTypeLayout dtype;
  int64_t* shape;
  int64_t* strides;
  uint64_t byte_offset;
};

struct DLManagedTensorLayout {
  DLTensorLayout dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorLayout*);
};

struct DLPackVersionLayout {
  uint32_t major;
  uint32_t minor;
};

struct DLManagedTensorVersionedLayout {
  DLPackVersionLayout version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersionedLayout*);
  uint64_t flags;
  DLTensorLayout dl_tensor;
};

static_assert(offsetof(DLManagedTensorVersionedLayout, dl_tensor) == 32);

struct DlpackShapeAndType {
  std::vector<int64_t> shape;
  std::string dtype;  // "float32", "bfloat16", "bool", ...
};

// Why a description cannot be read; raised as a TypeError.
struct DlpackError {
  std::string message;
};

// The element type's name for a DLPack dtype, or the error.
Expected<std::string, DlpackError> dlpack_dtype_name(uint8_t code, uint8_t bits, uint16_t lanes);

// Shape and element type of a description, or the error. Trusts the
// producer for `ndim` readable shape entries, as the protocol does.
Expected<DlpackShapeAndType, DlpackError> decode_dlpack_tensor(const DLTensorLayout& tensor);

}  // namespace ormik::frontend
