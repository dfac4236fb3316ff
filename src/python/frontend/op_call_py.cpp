// The call path of an op.
//
// A warm call costs the argument conversion, one hash of the converted
// terms and one cache lookup before the program runs; one whose arguments
// bind as a recent call's did skips those three (RepeatedCalls), and takes
// its runtime values as that call did. The type
// check of the call is skipped on a cache hit: it depends only on what the
// key holds (the definition, and the argument terms with each in-memory
// tensor counted as its type, which is all the checker reads of one), and
// a call whose check failed stores nothing, so a key found in the cache
// was checked successfully before. A miss checks, compiles and stores.
#include "python/frontend/op_call_py.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/jax/call_key.h"
#include "backends/jax/pipeline.h"
#include "backends/jax/program_cache.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "platform/base/stage_profile.h"
#include "python/binding/attrs.h"
#include "python/binding/error.h"
#include "python/binding/pyerr.h"
#include "python/frontend/checkpoint.h"
#include "python/frontend/checkpoint_py.h"
#include "python/frontend/parser/values_py.h"
#include "python/jax/convert_py.h"
#include "python/jax/dump_py.h"
#include "python/jax/run_py.h"
#include "python/jax/setup_py.h"

namespace ormik::frontend {

namespace {

using backends::jax::BoundArg;
using backends::jax::CompiledJaxProgram;
using backends::jax::CompiledProgramPtr;
using backends::jax::ValueSource;
using binding::Ref;
using core::Expr;
using core::PyResult;
namespace mk = core::mk;

constexpr std::string_view kInternalBugSuffix = "\n\n[Ormik Internal Bug]";

// ---------------------------------------------------------------------------
// Binding

std::string op_type_text(const OpDef& def) { return core::fmt_expr(Expr(Expr::Pi{core::clone_pi_data(def.signature)})); }

std::optional<size_t> param_position(const OpDef& def, std::string_view name) {
  const auto& params = def.signature.explicit_params;
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].name == name) return i;
  return std::nullopt;
}

PyResult<BoundArg> bind_positional(PyObject* value) {
  TRY_ASSIGN(Expr term, convert_python_value(value));
  return BoundArg{std::move(term), Ref::borrow(value)};
}

// Without keywords and defaults every positional argument is bound as it
// is: the type check judges the count.
PyResult<std::vector<BoundArg>> bind_plain(PyObject* args) {
  const Py_ssize_t n = PyTuple_Size(args);
  std::vector<BoundArg> bound;
  bound.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    TRY_ASSIGN(BoundArg arg, bind_positional(PyTuple_GetItem(args, i)));
    bound.push_back(std::move(arg));
  }
  return bound;
}

PyResult<std::vector<BoundArg>> bind_with_keywords(const OpDef& def, PyObject* args, PyObject* kwargs) {
  const size_t positional = static_cast<size_t>(PyTuple_Size(args));
  const auto& params = def.signature.explicit_params;
  if (positional > params.size())
    return core::pyerr_from_message(
        format("{} expected at most {} arguments, but got {}", op_type_text(def), params.size(), positional));

  std::map<std::string, Expr, std::less<>> terms;
  for (const auto& [name, term] : def.bound_args) terms.emplace(name, core::clone_expr(term));
  std::map<std::string, Ref, std::less<>> objects;
  if (kwargs) {
    TRY_ASSIGN(binding::DictItems items, binding::DictItems::of(kwargs));
    Ref key, value;
    for (;;) {
      TRY_ASSIGN(bool more, items.next(key, value));
      if (!more) break;
      std::string name;
      if (!binding::utf8_of(key.get(), name)) return binding::fetch_pyerr();
      if (auto at = param_position(def, name); at && *at < positional)
        return core::pyerr_from_message(
            format("{} got multiple values for argument `{}`", op_type_text(def), name));
      TRY_ASSIGN(Expr term, convert_python_value(value.get()));
      terms.insert_or_assign(name, std::move(term));
      objects.insert_or_assign(std::move(name), value);
    }
  }
  for (const auto& entry : terms)
    if (!param_position(def, entry.first))
      return core::pyerr_from_message(
          format("{} got unexpected keyword argument `{}`", op_type_text(def), entry.first));

  // The first parameter left without a value ends the binding; the type
  // check then reports the short call.
  std::vector<BoundArg> bound;
  bound.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (i < positional) {
      TRY_ASSIGN(BoundArg arg, bind_positional(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i))));
      bound.push_back(std::move(arg));
      continue;
    }
    auto term = terms.find(params[i].name);
    if (term == terms.end()) break;
    auto object = objects.find(params[i].name);
    bound.push_back(BoundArg{std::move(term->second), object == objects.end() ? Ref() : object->second});
  }
  return bound;
}

// The plain road: no keywords, no defaults.
bool plain_call(const OpDef& def, PyObject* kwargs) {
  return (!kwargs || PyDict_Size(kwargs) == 0) && def.bound_args.empty();
}

PyResult<std::vector<BoundArg>> bind_arguments(const OpDef& def, PyObject* args, PyObject* kwargs) {
  return plain_call(def, kwargs) ? bind_plain(args) : bind_with_keywords(def, args, kwargs);
}

// ---------------------------------------------------------------------------
// Checking and compiling

// `name(args...)` typed under a scope that knows only the op.
PyResult<void> type_check_call(const OpDef& def, const std::vector<BoundArg>& bound, core::ExprList& call_args) {
  call_args.reserve(bound.size());
  for (const BoundArg& arg : bound) call_args.push_back(core::clone_expr(arg.term));
  Expr call = mk::app(mk::var(def.name), std::move(call_args));
  core::Scope types;
  types.insert(def.name, Expr(Expr::Pi{core::clone_pi_data(def.signature)}));
  core::Env env = core::env_new();
  core::env_bind(env, def.name, mk::var(def.name));
  auto checked = core::type_check_infer_op_call(call, types, env);
  call_args = std::move(core::as<Expr::App>(call)->args);
  if (!checked) return core::core_error_to_pyerr(checked.error());
  return {};
}

// Raises `err` with the internal-bug suffix.
PyObject* raise_internal_bug(const core::PyErr& err) {
  binding::raise_pyerr(err);
  binding::append_to_pending_error(kInternalBugSuffix, /*once=*/true);
  return nullptr;
}

// An op called from code the call runs (an import, a record class's
// constructor) may have added the suffix already.
PyObject* fail_with_suffix() {
  binding::append_to_pending_error(kInternalBugSuffix, /*once=*/true);
  return nullptr;
}

// The stored program for the call, compiling it on a miss. Null with the
// error set: a type error as it is, anything later with the suffix.
CompiledProgramPtr find_program(const OpDefPtr& def, uint64_t def_hash, const std::vector<BoundArg>& bound) {
  auto& cache = backends::jax::program_cache();
  const auto probe = backends::jax::make_op_call_probe(
      def, def_hash, backends::jax::arg_terms_view<BoundArg, &BoundArg::term>(bound.data(), bound.size()));
  auto found = cache.lookup(probe);
  if (found && *found) return std::move(found).value();

  core::ExprList call_args;
  const StageProfile profile = StageProfile::from_env(kJaxStageProfileSwitch);
  const auto started = profile.start();
  if (auto checked = type_check_call(*def, bound, call_args); !checked) {
    binding::raise_pyerr(checked.error());
    return nullptr;
  }
  profile.report(def->name, "check", started);
  if (!found) {
    raise_internal_bug(found.error());
    return nullptr;
  }
  auto compiled = backends::jax::compile_jax_program(def, call_args);
  if (!compiled) {
    raise_internal_bug(compiled.error());
    return nullptr;
  }
  auto stored = cache.insert(backends::jax::make_op_call_key(probe),
                             std::make_shared<const CompiledJaxProgram>(std::move(compiled).value()));
  if (!stored) {
    raise_internal_bug(stored.error());
    return nullptr;
  }
  // The whole of it: the stages above and the program cache's insert.
  profile.report(def->name, "compile", started);
  return std::move(stored).value();
}

// The argument whose class the record result comes back as: the first
// whose class declares exactly the record's field names. None when the
// result is no record.
PyResult<PyObject*> record_example(const Expr& result_type, const std::vector<BoundArg>& bound) {
  const auto* record = core::as<Expr::RecordT>(result_type);
  if (!record) return nullptr;
  for (const BoundArg& arg : bound) {
    if (!arg.object) continue;
    TRY_ASSIGN(auto names, record_class_annotations(arg.object.get()));
    if (!names || names->size() != record->fields.size()) continue;
    bool all = true;
    for (const auto& field : record->fields) {
      bool found = false;
      for (const std::string& n : *names) found = found || n == field.first;
      all = all && found;
    }
    if (all) return arg.object.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Repeated calls

// A call repeated with arguments that bind to the same terms finds the same
// program: the last few programs found are remembered with what their
// arguments were, and a plain call whose arguments are those of one of them
// again skips binding and the key. Only objects whose binding can be judged
// cheaply count: exact int, float and str objects (held, and matched by
// identity), arrays of JAX's concrete class and NumPy arrays. A JAX array
// binds to a term made from its abstract value's shape and dtype alone,
// fixed at its creation, and JAX hands every array of one shape and dtype
// the same abstract value: an array matches when it is the remembered one
// (held by weak reference, so that no array is kept alive by being
// remembered) or shares its abstract value (held), so that a loop over new
// data of one shape, or of a few shapes in turn, binds once per shape. A
// NumPy array may change its shape and dtype in place: any NumPy array
// matches whose shape and dtype, read anew, are the remembered ones. Calls
// with anything else are bound as usual.
//
// An entry also tells, where it can, how the call's runtime values came
// from its arguments (each argument itself, or a NumPy array's copy): what
// conversion makes of an argument depends only on what matched, so a
// repeated call of such an entry takes its values the same way without
// converting.
class RepeatedCalls {
 public:
  // How the remembered call's runtime values came from its arguments, and
  // the description each copy made of an argument has (the same for every
  // copy of an array of that shape and dtype).
  struct Values {
    std::vector<ValueSource> sources;
    std::vector<std::string> texts;  // empty where not known
  };
  struct Found {
    CompiledProgramPtr program;
    std::shared_ptr<const Values> values;  // null: convert
  };

  // Sets `out` to a remembered program for `def` called with the tuple
  // `args`, or leaves it empty. False with the error set when an argument's
  // read fails with an error that must not be dropped.
  bool find(const OpDefPtr& def, PyObject* args, Found& out) {
    out = Found{};
    const Py_ssize_t n = PyTuple_Size(args);
    // Each argument's abstract value, read once when first needed.
    std::vector<Ref> avals;
    for (size_t w = 0; w < kWays; ++w) {
      // Held for the look: reading an argument may let another thread
      // replace the entry.
      const std::shared_ptr<const Remembered>& entry = slots_[index(def.get())][w];
      if (!entry || entry->def != def || static_cast<size_t>(n) != entry->args.size()) continue;
      const std::shared_ptr<const Remembered> seen = entry;
      bool all = true;
      for (Py_ssize_t i = 0; all && i < n; ++i) {
        if (!seen->args[static_cast<size_t>(i)].matches(PyTuple_GetItem(args, i), avals, n, i, all)) return false;
      }
      if (all) {
        out = Found{seen->program, seen->values};
        // The entry found moves to the front, where a loop that repeats it
        // looks first.
        Ways& ways = slots_[index(def.get())];
        if (w > 0 && ways[w] == seen) std::rotate(ways.begin(), ways.begin() + static_cast<std::ptrdiff_t>(w),
                                                  ways.begin() + static_cast<std::ptrdiff_t>(w) + 1);
        return true;
      }
    }
    return true;
  }

  // Remembers `program` for `def` and `args` (bound as `bound`) when every
  // argument counts, in place of the least recently used entry of its slot.
  // False only with an error that must not be dropped.
  bool remember(const OpDefPtr& def, PyObject* args, const std::vector<BoundArg>& bound,
                const CompiledProgramPtr& program, std::shared_ptr<const Values> values) {
    PyObject* array_type = nullptr;
    if (!backends::jax::jax_array_impl_type(array_type)) return binding::drop_pending_error();
    PyObject* ndarray = nullptr;
    if (!backends::jax::numpy_array_type(ndarray)) return binding::drop_pending_error();
    const Py_ssize_t n = PyTuple_Size(args);
    if (static_cast<size_t>(n) != bound.size()) return true;
    auto fresh = std::make_shared<Remembered>();
    fresh->args.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* obj = PyTuple_GetItem(args, i);
      if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj)) {
        fresh->args.push_back(Arg{obj, Ref::borrow(obj), false, Ref(), Ref()});
      } else if (array_type && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == array_type) {
        Ref aval;
        if (!backends::jax::read_jax_array_aval(obj, aval)) return binding::drop_pending_error();
        if (!aval) return true;
        Ref weak = Ref::steal(PyWeakref_NewRef(obj, nullptr));
        if (!weak) return binding::drop_pending_error();
        fresh->args.push_back(Arg{obj, std::move(weak), true, Ref::borrow(array_type), std::move(aval)});
      } else if (ndarray && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == ndarray) {
        Arg arg{nullptr, Ref(), false, Ref::borrow(ndarray), Ref()};
        bool same = false;
        if (!host_layout(obj, arg.shape, arg.dtype) || !layout_was_bound(bound[static_cast<size_t>(i)].term, arg, same))
          return binding::drop_pending_error();
        if (!same) return true;
        fresh->args.push_back(std::move(arg));
      } else {
        return true;
      }
    }
    fresh->def = def;
    fresh->program = program;
    fresh->values = std::move(values);
    Ways& ways = slots_[index(def.get())];
    // The dropped entry goes last: dropping it may run any code.
    std::shared_ptr<const Remembered> old = std::move(ways[kWays - 1]);
    for (size_t w = kWays - 1; w > 0; --w) ways[w] = std::move(ways[w - 1]);
    ways[0] = std::move(fresh);
    return true;
  }

 private:
  struct Arg {
    PyObject* object;  // null for a NumPy array, which matches by its layout
    Ref keep;          // a weak reference to `object`, or `object` itself
    bool weak;
    // For an array: its class, and a JAX array's abstract value.
    Ref array_type;
    Ref aval;
    // For a NumPy array: its shape and dtype.
    std::vector<int64_t> shape;
    Ref dtype;

    // Whether `obj` binds as this argument did: it is this argument (the
    // same address and, when held weakly, still alive, so not a newer
    // object at a freed address), or an array of the same class with the
    // same abstract value, read into `avals[i]` (of `n`) once per call, or
    // a NumPy array of the same shape and dtype. False with the error set
    // when a read fails.
    bool matches(PyObject* obj, std::vector<Ref>& avals, Py_ssize_t n, Py_ssize_t i, bool& same) const {
      same = false;
      if (obj == object) {
        if (weak) {
          Ref alive = Ref::steal(PyObject_CallNoArgs(keep.get()));
          if (!alive) PyErr_Clear();  // a weak reference's call runs no code that could fail
          same = alive.get() == obj;
        } else {
          same = true;
        }
        if (same) return true;
      }
      if (!array_type || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != array_type.get()) return true;
      if (!aval) {
        std::vector<int64_t> now_shape;
        Ref now_dtype;
        if (!host_layout(obj, now_shape, now_dtype)) return binding::drop_pending_error();
        same = now_dtype.get() == dtype.get() && now_shape == shape;
        return true;
      }
      if (avals.empty()) avals.resize(static_cast<size_t>(n));
      Ref& found = avals[static_cast<size_t>(i)];
      if (!found && !backends::jax::read_jax_array_aval(obj, found)) return binding::drop_pending_error();
      same = found.get() == aval.get();
      return true;
    }
  };
  struct Remembered {
    OpDefPtr def;
    std::vector<Arg> args;
    CompiledProgramPtr program;
    std::shared_ptr<const Values> values;
  };

  // A NumPy array's shape and dtype, read as binding reads them. False with
  // the error set.
  static bool host_layout(PyObject* obj, std::vector<int64_t>& shape, Ref& dtype) {
    static binding::AttrName shape_name{"shape"}, dtype_name{"dtype"};
    Ref dims = Ref::steal(binding::read_attr(obj, shape_name));
    if (!dims) return false;
    if (!PyTuple_Check(dims.get())) {
      PyErr_SetString(PyExc_TypeError, "a NumPy array's shape is not a tuple");
      return false;
    }
    const Py_ssize_t rank = PyTuple_Size(dims.get());
    shape.resize(static_cast<size_t>(rank));
    for (Py_ssize_t d = 0; d < rank; ++d) {
      shape[static_cast<size_t>(d)] = PyLong_AsLongLong(PyTuple_GetItem(dims.get(), d));
      if (shape[static_cast<size_t>(d)] == -1 && PyErr_Occurred()) return false;
    }
    dtype = Ref::steal(binding::read_attr(obj, dtype_name));
    return static_cast<bool>(dtype);
  }

  // Whether a NumPy array's layout, read after the call was bound, is the
  // one its term was bound from. False with the error set.
  static bool layout_was_bound(const Expr& term, const Arg& arg, bool& same) {
    same = false;
    const auto* tensor = core::as<Expr::InMemoryTensor>(term);
    const auto* ty = tensor ? core::as<Expr::TensorT>(*tensor->ty) : nullptr;
    const auto* dims = ty ? core::as<Expr::List>(*ty->shape) : nullptr;
    if (!dims || dims->elems.size() != arg.shape.size()) return true;
    for (size_t d = 0; d < arg.shape.size(); ++d) {
      const auto* dim = core::as<Expr::Int>(dims->elems[d]);
      if (!dim || dim->value != arg.shape[d]) return true;
    }
    auto elem = tensor_dtype_from_python(arg.dtype.get());
    if (!elem) {
      binding::raise_pyerr(elem.error());
      return false;
    }
    same = core::expr_eq(*elem, *ty->elem);
    return true;
  }

  static size_t index(const OpDef* def) {
    auto p = reinterpret_cast<uintptr_t>(def);
    return static_cast<size_t>((p >> 4) ^ (p >> 10)) % kSlots;
  }
  static constexpr size_t kSlots = 32;
  // Entries per slot, the most recently found or stored first.
  static constexpr size_t kWays = 4;
  using Ways = std::array<std::shared_ptr<const Remembered>, kWays>;
  std::array<Ways, kSlots> slots_;
};

// Lives for the process: its references are never released.
RepeatedCalls& repeated_calls() {
  static auto* calls = new RepeatedCalls();
  return *calls;
}

// The arguments of a repeated call with their objects only: binding is
// skipped, and no later step reads the terms.
std::vector<BoundArg> objects_only(PyObject* args) {
  const Py_ssize_t n = PyTuple_Size(args);
  std::vector<BoundArg> bound;
  bound.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) bound.push_back(BoundArg{Expr(Expr::U{}), Ref::borrow(PyTuple_GetItem(args, i))});
  return bound;
}

// How `values` came from the call's arguments, with the description of
// each copy; `out` stays null when some value came otherwise. False with
// the Python error set.
bool values_made(const CompiledJaxProgram& program, const std::vector<BoundArg>& bound, const std::vector<Ref>& values,
                 std::shared_ptr<const RepeatedCalls::Values>& out) {
  std::optional<std::vector<ValueSource>> sources;
  if (!backends::jax::runtime_value_sources(program.runtime_params, bound, values, sources)) return false;
  if (!sources) return true;
  auto made = std::make_shared<RepeatedCalls::Values>();
  made->texts.resize(sources->size());
  for (size_t i = 0; i < sources->size(); ++i)
    if ((*sources)[i] == ValueSource::HostCopy && !backends::jax::describe_arg(values[i].get(), made->texts[i]))
      return false;
  made->sources = std::move(*sources);
  out = std::move(made);
  return true;
}

}  // namespace

PyObject* call_op_from_python(const OpDefPtr& def, uint64_t def_hash, PyObject* args, PyObject* kwargs) {
  const CheckpointTimer timer = checkpoint_start();

  const bool plain = plain_call(*def, kwargs);
  // A poisoned program cache is reported by the lookup a repeated call skips.
  RepeatedCalls::Found repeated;
  if (plain && !backends::jax::program_cache().process_lock().poisoned() && !repeated_calls().find(def, args, repeated))
    return fail_with_suffix();
  CompiledProgramPtr program = std::move(repeated.program);
  core::PyResult<std::vector<BoundArg>> bound = program ? objects_only(args) : bind_arguments(*def, args, kwargs);
  if (!bound) {
    binding::raise_pyerr(bound.error());
    return nullptr;
  }
  const bool found = static_cast<bool>(program);
  if (!found) {
    program = find_program(def, def_hash, *bound);
    if (!program) return nullptr;
  }

  if (timer && !report_checkpoint(def->name, "Ormik compilation", CheckpointClock::now() - *timer))
    return fail_with_suffix();

  if (!backends::jax::ensure_jax_setup()) return fail_with_suffix();
  std::vector<Ref> values;
  if (repeated.values) {
    if (!backends::jax::runtime_values_from_sources(program->runtime_params, repeated.values->sources, *bound,
                                                    values))
      return fail_with_suffix();
  } else if (!backends::jax::call_convert_runtime_args(program->runtime_params, *bound, values)) {
    return fail_with_suffix();
  }
  if (plain && !found) {
    std::shared_ptr<const RepeatedCalls::Values> made;
    if (!values_made(*program, *bound, values, made) && !binding::drop_pending_error()) return fail_with_suffix();
    if (!repeated_calls().remember(def, args, *bound, program, std::move(made))) return fail_with_suffix();
  }
  Ref result = Ref::steal(backends::jax::run_jax_module(def->name, program->module, values, timer.has_value(),
                                                        repeated.values ? &repeated.values->texts : nullptr));
  if (!result) return fail_with_suffix();

  auto example = record_example(program->module.result_type(), *bound);
  if (!example) return raise_internal_bug(example.error());
  Ref value = backends::jax::call_unmarshal_result(result.get(), program->module.result_type(), *example);
  if (!value) return fail_with_suffix();
  return value.release();
}

}  // namespace ormik::frontend
