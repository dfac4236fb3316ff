/*
 * Table test for decode_dlpack_tensor: each case builds a description, decodes it, and compares
 * either the rendered shape and dtype or the exact error message.
 */
#include "python/frontend/dlpack.h"

#include <gtest/gtest.h>

namespace ormik::frontend {
namespace {

struct Case {
  int32_t ndim;
  bool null_shape;
  std::vector<int64_t> dims;
  DLDataTypeLayout dtype;
  std::string expect;  // "shape dtype" on success, else the exact message
};

std::string run(const Case& c) {
  // Copied because the shape field takes a non-const pointer; every field the decoder does not
  // read stays zero.
  std::vector<int64_t> dims = c.dims;
  DLTensorLayout t{};
  t.ndim = c.ndim;
  t.dtype = c.dtype;
  t.shape = c.null_shape ? nullptr : dims.data();
  auto r = decode_dlpack_tensor(t);
  if (!r) return r.error().message;
  std::string out = "[";
  // Renders dims {2, 3} with float32 as "[2,3] float32", and a scalar as "[] " followed by the
  // dtype.
  for (size_t i = 0; i < r.value().shape.size(); ++i) out += (i ? "," : "") + std::to_string(r.value().shape[i]);
  return out + "] " + r.value().dtype;
}

TEST(Dlpack, DecodesDescriptionsOrSaysWhyNot) {
  // The cases cover a null shape on a scalar, a zero-length dimension, 1-bit and 8-bit bool, and
  // each error; with dims {2, -3, -4} only -3, the first negative one, is reported.
  const Case cases[] = {
      {2, false, {2, 3}, {2, 32, 1}, "[2,3] float32"},
      {1, false, {5}, {0, 64, 1}, "[5] int64"},
      {1, false, {0}, {1, 8, 1}, "[0] uint8"},
      {0, true, {}, {2, 64, 1}, "[] float64"},
      {1, false, {4}, {4, 16, 1}, "[4] bfloat16"},
      {1, false, {4}, {5, 64, 1}, "[4] complex64"},
      {1, false, {4}, {6, 8, 1}, "[4] bool"},
      {1, false, {4}, {6, 1, 1}, "[4] bool"},
      {-1, false, {}, {2, 32, 1}, "DLPack tensor has negative rank `-1`"},
      {2, true, {}, {2, 32, 1}, "DLPack tensor has a null shape pointer for a non-scalar value"},
      {3, false, {2, -3, -4}, {2, 32, 1}, "DLPack tensor has negative shape dimension `-3`"},
      {1, false, {4}, {2, 32, 4}, "DLPack vector dtype lanes are not supported: code=2, bits=32, lanes=4"},
      {1, false, {4}, {4, 32, 1}, "unsupported DLPack dtype: code=4, bits=32, lanes=1"},
      {1, false, {4}, {3, 8, 1}, "unsupported DLPack dtype: code=3, bits=8, lanes=1"},
      {1, false, {4}, {7, 8, 1}, "unsupported DLPack dtype: code=7, bits=8, lanes=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c), c.expect);
}

}  // namespace
}  // namespace ormik::frontend
