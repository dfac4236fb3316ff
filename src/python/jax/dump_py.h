// Argument signatures (texts that describe a tree of Python argument values)
// and the dumps that need the interpreter: the compiler IR of a lowered
// module. The file-writing half lives in dump.h.
//
// The long form keys the compiled-executable cache:
//   tuple(0:ArrayImpl[shape=(3,),dtype=float64,weak_type=False,
//         device=platform=cpu,id=0,kind=cpu,display=cpu:0,sharding=...])
// The short form names IR dumps: ArrayImpl[shape=(3,),dtype=float64].
// Dicts list their items sorted by text, tuples give positions in the long
// form, lists do not.
#pragma once

#include <string>
#include <vector>

#include "backends/jax/codegen/module.h"
#include "platform/base/expected.h"
#include "python/binding/ref.h"

namespace ormik::backends::jax {

// Appends the long description of `obj`; false with the Python error set.
bool describe_arg(PyObject* obj, std::string& out);
// Appends "tuple({position}:{describe_arg},...)" for a tuple. Where
// `known` (may be null) holds a non-empty text for position `i - offset`,
// that text stands for the item's description.
bool describe_args_tuple(PyObject* tuple, std::string& out, const std::vector<std::string>* known = nullptr,
                         size_t offset = 0);
// JAX arrays described before are remembered by identity (weakly): their
// description cannot change while they live, unless they are deleted, which
// is not asked again. After a failed call, this forgets the deleted arrays
// among the leaves of `obj` and tells whether there were any. False with the
// Python error set.
bool forget_deleted_arrays(PyObject* obj, bool& any);
// The short description, or the text of the error that stopped it.
Expected<std::string, ErrorText> describe_arg_short(PyObject* obj);

// Writes the compiler IR of `callable` lowered for `args` (the full argument
// tuple, random key included) when IR dumps are on, once per module and
// short signature of `runtime_args` (without the key). Fails no call: every
// problem is one warning line. A Ctrl-C or a lack of memory while lowering
// or asking for the IR is the user's, not the dump's: false, with it set.
[[nodiscard]] bool dump_jax_ir(const JaxModule& module, PyObject* callable, PyObject* args,
                               const std::vector<binding::Ref>& runtime_args);

// The text of a compiler IR object: `as_hlo_text()`, else `str()`. A Ctrl-C
// or a lack of memory in `as_hlo_text()` is an error left set.
Expected<std::string, ErrorText> hlo_text(PyObject* ir);

}  // namespace ormik::backends::jax
