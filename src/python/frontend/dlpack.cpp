/*
 * Turns a DLPack tensor description into a shape and an element type name, checking rank, shape
 * pointer, dimensions, lanes and type code in that order, and reports the first fault as a
 * message.
 */
#include "python/frontend/dlpack.h"

#include "platform/base/format.h"

namespace ormik::frontend {

Expected<std::string, DlpackError> dlpack_dtype_name(uint8_t code, uint8_t bits, uint16_t lanes) {
  // Widened copies, so the messages show the 8-bit and 16-bit fields as plain numbers.
  unsigned c = code, b = bits, l = lanes;
  if (lanes != 1)
    return unexpected(DlpackError{format("DLPack vector dtype lanes are not supported: code={}, bits={}, lanes={}", c, b, l)});
  switch (code) {
    case 0: return format("int{}", b);
    case 1: return format("uint{}", b);
    case 2: return format("float{}", b);
    // Code 4 names only bfloat16; any other width falls through to the unsupported-dtype error.
    case 4:
      if (bits == 16) return std::string("bfloat16");
      break;
    case 5: return format("complex{}", b);
    case 6: return std::string("bool");
    default: break;
  }
  return unexpected(DlpackError{format("unsupported DLPack dtype: code={}, bits={}, lanes={}", c, b, l)});
}

Expected<DlpackShapeAndType, DlpackError> decode_dlpack_tensor(const DLTensorLayout& tensor) {
  if (tensor.ndim < 0) return unexpected(DlpackError{format("DLPack tensor has negative rank `{}`", tensor.ndim)});
  DlpackShapeAndType out;
  // A rank-0 value reads no shape entries, so its shape pointer may be null.
  if (tensor.ndim > 0) {
    if (!tensor.shape)
      return unexpected(DlpackError{"DLPack tensor has a null shape pointer for a non-scalar value"});
    out.shape.assign(tensor.shape, tensor.shape + tensor.ndim);
    for (int64_t d : out.shape)
      if (d < 0) return unexpected(DlpackError{format("DLPack tensor has negative shape dimension `{}`", d)});
  }
  auto name = dlpack_dtype_name(tensor.dtype.code, tensor.dtype.bits, tensor.dtype.lanes);
  if (!name) return unexpected(std::move(name).error());
  out.dtype = std::move(name).value();
  return out;
}

}  // namespace ormik::frontend
