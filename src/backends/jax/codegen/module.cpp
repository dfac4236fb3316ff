/*
 * Builds the Python text of a JAX module and wraps it, with its entry name, result type and
 * random-key flag, in a `JaxModule`. `generate_jax_module_source` splits the fixed prelude into
 * lines, appends each function's emitted lines with a blank line after each, then joins everything
 * with line feeds. `assemble_jax_module` runs that generation and hands the text to the
 * constructor. The constructor stores the text behind a shared pointer and hashes it once.
 */
#include "backends/jax/codegen/module.h"

#include <utility>

#include "backends/jax/codegen/emit.h"
#include "platform/base/fnv.h"

namespace ormik::backends::jax {

// Its bytes are pinned by a test (length, lines and FNV-1a): the runtime
// strips the imports by length, and cached programs are keyed by the text.
const std::string_view JAX_PRELUDE =
    "import jax\n"
    "import jax.numpy as jnp\n"
    "\n"
    "def __ormik_reduce_window_avg(x, window_dimensions, window_strides, padding):\n"
    "    return __ormik_reduce_window_avg_impl(window_dimensions, window_strides, padding)(x)\n"
    "\n"
    "def __ormik_reduce_window_avg_impl(window_dimensions, window_strides, padding):\n"
    "    __ormik_window_h, __ormik_window_w = [int(__ormik_dim) for __ormik_dim in window_dimensions]\n"
    "    __ormik_stride_h, __ormik_stride_w = [int(__ormik_dim) for __ormik_dim in window_strides]\n"
    "    (__ormik_pad_h_lo, __ormik_pad_h_hi), (__ormik_pad_w_lo, __ormik_pad_w_hi) = [\n"
    "        (int(__ormik_lo), int(__ormik_hi)) for __ormik_lo, __ormik_hi in padding\n"
    "    ]\n"
    "    __ormik_window_size = __ormik_window_h * __ormik_window_w\n"
    "\n"
    "    @jax.custom_vjp\n"
    "    def __ormik_inner(x):\n"
    "        __ormik_sum = jax.lax.reduce_window(\n"
    "            x,\n"
    "            jnp.asarray(0, dtype=jnp.result_type(x)),\n"
    "            jax.lax.add,\n"
    "            (__ormik_window_h, __ormik_window_w),\n"
    "            (__ormik_stride_h, __ormik_stride_w),\n"
    "            ((__ormik_pad_h_lo, __ormik_pad_h_hi), (__ormik_pad_w_lo, __ormik_pad_w_hi)),\n"
    "        )\n"
    "        return __ormik_sum / jnp.asarray(__ormik_window_size, dtype=jnp.result_type(__ormik_sum))\n"
    "\n"
    "    def __ormik_inner_fwd(x):\n"
    "        return __ormik_inner(x), x.shape\n"
    "\n"
    "    def __ormik_inner_bwd(input_shape, cotangent):\n"
    "        __ormik_padded_shape = (\n"
    "            input_shape[0] + __ormik_pad_h_lo + __ormik_pad_h_hi,\n"
    "            input_shape[1] + __ormik_pad_w_lo + __ormik_pad_w_hi,\n"
    "        )\n"
    "        __ormik_grad = jnp.zeros(__ormik_padded_shape, dtype=cotangent.dtype)\n"
    "        __ormik_scaled = cotangent / jnp.asarray(__ormik_window_size, dtype=cotangent.dtype)\n"
    "        for __ormik_window_i in range(__ormik_window_h):\n"
    "            for __ormik_window_j in range(__ormik_window_w):\n"
    "                __ormik_grad = __ormik_grad.at[\n"
    "                    __ormik_window_i:__ormik_window_i + cotangent.shape[0] * __ormik_stride_h:__ormik_stride_h,\n"
    "                    __ormik_window_j:__ormik_window_j + cotangent.shape[1] * __ormik_stride_w:__ormik_stride_w,\n"
    "                ].add(__ormik_scaled)\n"
    "        return (__ormik_grad[\n"
    "            __ormik_pad_h_lo:__ormik_pad_h_lo + input_shape[0],\n"
    "            __ormik_pad_w_lo:__ormik_pad_w_lo + input_shape[1],\n"
    "        ],)\n"
    "\n"
    "    __ormik_inner.defvjp(__ormik_inner_fwd, __ormik_inner_bwd)\n"
    "    return __ormik_inner\n"
    ;

// `source_hash_` reads `*source_`, so it depends on `source_` being declared before `source_hash_`
// in the class; reordering those members would hash an empty pointer.
JaxModule::JaxModule(std::string entry, std::string source, Expr result_type, bool returns_rng_pair)
    : entry_(std::move(entry)),
      source_(std::make_shared<const std::string>(std::move(source))),
      result_type_(std::move(result_type)),
      returns_rng_pair_(returns_rng_pair),
      source_hash_(fnv1a_64(*source_)) {}

core::PyResult<std::string> generate_jax_module_source(const std::vector<AnfFunction>& functions) {
  // The emitter collects the whole module as a list of lines; it is joined into one string only at
  // the end.
  CodegenEmitter em;
  // Roughly one name and one line per statement and formal (nested
  // functions not counted): spares the tables rehashing as they grow.
  size_t estimate = 0;
  // The extra 3 per function allows for the `def` line, the `return` line and the blank separator.
  for (const AnfFunction& fn : functions) estimate += fn.formals.size() + fn.statements.size() + 3;
  em.names.plain.reserve(estimate);
  em.names.taken.reserve(estimate);
  em.lines.reserve(estimate + 64);
  // Splits the prelude at each line feed without keeping the feeds. Because the prelude ends in a
  // line feed, the last split leaves `rest` empty and the loop stops, giving exactly 49 lines and
  // no trailing empty entry.
  for (std::string_view rest = JAX_PRELUDE; !rest.empty();) {
    const size_t end = rest.find('\n');
    em.lines.emplace_back(rest.substr(0, end));
    // If no line feed remains, the rest of the text is the last line, so the whole remainder is
    // consumed.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  for (const AnfFunction& fn : functions) {
    TRY(codegen_emit_function(em, fn, 0));
    // A blank line after every function. Joined, it separates functions and makes the text end in
    // one line feed.
    em.lines.emplace_back();
  }
  size_t size = 0;
  // Counts one byte per line for its separator, which is one more than the join uses, so the
  // reserve is never short.
  for (const std::string& line : em.lines) size += line.size() + 1;
  std::string source;
  source.reserve(size);
  for (size_t i = 0; i < em.lines.size(); ++i) {
    // A separator goes before every line but the first. With no functions, the 49 prelude lines
    // join to the prelude minus its final feed; with functions, the separator before the first
    // `def` restores that feed.
    if (i) source.push_back('\n');
    source.append(em.lines[i]);
  }
  return source;
}

core::PyResult<JaxModule> assemble_jax_module(std::string_view entry, std::vector<AnfFunction> functions,
                                              Expr result_type, bool returns_rng_pair) {
  // An emit failure from any function returns here as the module's error, and no `JaxModule` is
  // built.
  TRY_ASSIGN(std::string source, generate_jax_module_source(functions));
  return JaxModule(std::string(entry), std::move(source), std::move(result_type), returns_rng_pair);
}

}  // namespace ormik::backends::jax
