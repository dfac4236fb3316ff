#include "frontend/intrinsics.h"

#include <algorithm>
#include <array>
#include <memory>

#include "platform/base/format.h"

#include "core/elaborator/pass.h"

namespace ormik::frontend {

using core::Expr;
using core::ExplicitParam;
using core::ImplicitParam;
using core::kAnyRank;
namespace mk = core::mk;

namespace {

// Shorthands for writing the signature table: [implicit] (explicit {rank}) -> result.
Expr v(const char* name) { return mk::var(name); }
Expr i64() { return mk::int_t(64); }
Expr list_of(Expr elem) { return mk::list_t(std::move(elem)); }
Expr tensor(Expr elem, Expr shape) { return mk::tensor_t(std::move(elem), std::move(shape)); }
Expr dims(std::initializer_list<Expr> ds) { return mk::list(core::ExprList(ds)); }
Expr call(const char* f, std::initializer_list<Expr> args) { return mk::call(f, core::ExprList(args)); }
ImplicitParam implicit(const char* name, Expr ty) { return mk::implicit(name, std::move(ty)); }
ExplicitParam param(const char* name, Expr ty, uint64_t rank) {
  return mk::explicit_(name, std::move(ty), rank);
}
constexpr uint64_t kAny = kAnyRank;

Expr pi(std::vector<ImplicitParam> imps, std::vector<ExplicitParam> exps, Expr result) {
  return mk::pi(std::move(imps), std::move(exps), std::move(result));
}

}  // namespace

std::vector<std::pair<std::string, Expr>> build_builtin_signatures() {
  std::vector<std::pair<std::string, Expr>> sigs;
  sigs.reserve(35);
  auto add = [&](const char* name, Expr sig) { sigs.emplace_back(name, std::move(sig)); };
  // [T: U] (x: T {0}) -> T
  auto unary = [] { return pi({implicit("T", mk::u())}, {param("x", v("T"), 0)}, v("T")); };
  // [T: U] (x: T {0}, y: T {0}) -> result
  auto binary = [](Expr result) {
    return pi({implicit("T", mk::u())}, {param("x", v("T"), 0), param("y", v("T"), 0)}, std::move(result));
  };

  add("__pos__", unary());
  add("__neg__", unary());
  for (const char* op : {"__add__", "__sub__", "__mul__", "__truediv__", "__pow__"}) add(op, binary(v("T")));
  for (const char* op : {"__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}) {
    add(op, binary(mk::bool_t()));
  }
  add("exp", unary());
  add("log", unary());
  add("sqrt", unary());
  add("larger", binary(v("T")));
  add("smaller", binary(v("T")));
  add("append", pi({implicit("T", mk::u())},
                   {param("xs", list_of(v("T")), 0), param("ys", list_of(v("T")), 0)}, list_of(v("T"))));
  add("concat", pi({implicit("T", mk::u()), implicit("n", i64()), implicit("m", i64())},
                   {param("xs", tensor(v("T"), dims({v("n")})), kAny),
                    param("ys", tensor(v("T"), dims({v("m")})), kAny)},
                   tensor(v("T"), dims({call("__add__", {v("n"), v("m")})}))));
  add("__matmul__", pi({implicit("T", mk::u()), implicit("m", i64()), implicit("k", i64()), implicit("n", i64())},
                       {param("xs", tensor(v("T"), dims({v("m"), v("k")})), 2),
                        param("ys", tensor(v("T"), dims({v("k"), v("n")})), 2)},
                       tensor(v("T"), dims({v("m"), v("n")}))));
  add("__jax_dot_general",
      pi({implicit("X", mk::u()), implicit("Y", mk::u())},
         {param("lhs", v("X"), kAny), param("rhs", v("Y"), kAny), param("lhs_contract", list_of(i64()), kAny),
          param("rhs_contract", list_of(i64()), kAny), param("lhs_batch", list_of(i64()), kAny),
          param("rhs_batch", list_of(i64()), kAny), param("result_t", mk::u(), 0)},
         v("result_t")));
  add("__jax_conv_general_dilated",
      pi({implicit("X", mk::u()), implicit("Y", mk::u()), implicit("B", mk::u())},
         {param("lhs", v("X"), kAny), param("rhs", v("Y"), kAny), param("bias", v("B"), kAny),
          param("stride0", i64(), kAny), param("stride1", i64(), kAny), param("padding0", i64(), kAny),
          param("padding1", i64(), kAny), param("result_t", mk::u(), 0)},
         v("result_t")));
  add("__jax_reduce_window_avg",
      pi({implicit("X", mk::u())},
         {param("value", v("X"), kAny), param("window_dims", list_of(i64()), kAny),
          param("window_strides", list_of(i64()), kAny), param("padding", list_of(list_of(i64())), kAny),
          param("result_t", mk::u(), 0)},
         v("result_t")));
  add("broadcast", pi({implicit("T", mk::u())}, {param("x", v("T"), kAny), param("s", list_of(i64()), 0)},
                      tensor(v("T"), v("s"))));
  add("iota", pi({}, {param("n", i64(), 0)}, tensor(i64(), dims({v("n")}))));
  add("seq", pi({}, {param("start", i64(), 0), param("end", i64(), 0), param("stride", i64(), 0)},
                tensor(i64(), dims({call("__truediv__",
                                         {call("__sub__", {v("end"), v("start")}), v("stride")})}))));
  add("replicate", pi({implicit("X", mk::u())}, {param("n", i64(), kAny), param("x", v("X"), kAny)},
                      tensor(v("X"), dims({v("n")}))));
  add("rep", pi({implicit("X", mk::u())}, {param("s", list_of(i64()), 0), param("x", v("X"), kAny)},
                tensor(v("X"), v("s"))));
  add("cast", pi({implicit("X", mk::u())}, {param("x", v("X"), 0), param("Y", mk::u(), 0)}, v("Y")));
  add("__ormik_vjp__",
      pi({implicit("X", mk::u()), implicit("Y", mk::u())},
         {param("f", pi({}, {param("x", v("X"), 0)}, v("Y")), 0), param("x", v("X"), kAny),
          param("cotangent", v("Y"), kAny)},
         v("X")));
  add("rand", pi({implicit("T", mk::u())},
                 {param("s", list_of(i64()), 0), param("min", v("T"), 0), param("max", v("T"), 0)},
                 tensor(v("T"), v("s"))));
  add("randn", pi({implicit("T", mk::u())},
                  {param("s", list_of(i64()), 0), param("mean", v("T"), 0), param("variance", v("T"), 0)},
                  tensor(v("T"), v("s"))));
  add("shuffle", pi({implicit("X", mk::u())}, {param("xs", v("X"), kAny)}, v("X")));
  add("loopy", pi({implicit("T", mk::u())},
                  {param("init", v("T"), 0), param("cond", pi({}, {param("x", v("T"), 0)}, mk::bool_t()), 0),
                   param("body", pi({}, {param("x", v("T"), 0)}, v("T")), 0)},
                  v("T")));
  return sigs;
}

SignatureMap build_builtin_signature_map(std::vector<std::pair<std::string, Expr>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SignatureMap map;
  for (auto& [name, sig] : pairs) map.emplace_hint(map.end(), std::move(name), std::move(sig));
  return map;
}

const SignatureMap& builtin_signatures() {
  static const SignatureMap table = build_builtin_signature_map(build_builtin_signatures());
  return table;
}

const Expr* builtin_signature(std::string_view name) {
  const SignatureMap& table = builtin_signatures();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

const NameSet& builtin_names() {
  static const NameSet names = [] {
    NameSet set;
    for (const auto& entry : builtin_signatures()) set.insert(entry.first);
    for (const auto& entry : passes::type_checker_primitives()) set.insert(entry.first);
    return set;
  }();
  return names;
}

bool is_builtin_name(std::string_view name) { return builtin_names().count(name) != 0; }

bool is_primitive_of_any_pass(std::string_view name) {
  return is_builtin_name(name) || passes::add_casts_primitives().count(name) != 0 ||
         passes::mapper_primitives().count(name) != 0 || passes::instantiate_helpers_primitives().count(name) != 0;
}

}  // namespace ormik::frontend

namespace ormik::frontend {

Expected<OpDef, InternalError> builtin_op_definition(std::string_view name) {
  std::string def_name(name);
  if (const Expr* sig = builtin_signature(name)) {
    const auto* pi = core::as<Expr::Pi>(*sig);
    if (!pi) return InternalError{format("built-in signature `{}` is not a Pi", name)};
    std::vector<std::string> params;
    core::ExprList args;
    args.reserve(pi->explicit_params.size());
    for (const auto& p : pi->explicit_params) {
      params.push_back(p.name);
      args.push_back(mk::var(p.name));
    }
    Expr body = mk::call(def_name, std::move(args));
    return OpDef{std::move(def_name), core::LamData{std::move(params), std::move(body), std::nullopt},
                 core::clone_pi_data(*pi), core::env_new(), {}, {}, {}};
  }
  if (is_builtin_name(name)) {
    Expr body = mk::var(def_name);
    return OpDef{std::move(def_name), core::LamData{{}, std::move(body), std::nullopt},
                 core::PiData{{}, {}, mk::u(), std::nullopt}, core::env_new(), {}, {}, {}};
  }
  return InternalError{format("missing built-in signature or primitive for `{}`", name)};
}

namespace {

template <size_t I>
const TensorOpDefinition& tensor_op_slot() {
  static const TensorOpDefinition def = [] () -> TensorOpDefinition {
    auto made = builtin_op_definition(kTensorOpNames[I]);
    if (!made) return std::move(made).error();
    return OpDefPtr(std::make_shared<const OpDef>(std::move(made).value()));
  }();
  return def;
}

template <size_t... I>
constexpr auto tensor_op_slots(std::index_sequence<I...>) {
  return std::array<const TensorOpDefinition& (*)(), sizeof...(I)>{&tensor_op_slot<I>...};
}

}  // namespace

const TensorOpDefinition* tensor_op_definition(std::string_view name) {
  // One function-local static per name: each is built by its first reader,
  // and readers that arrive meanwhile wait for it.
  static constexpr auto slots = tensor_op_slots(std::make_index_sequence<std::size(kTensorOpNames)>());
  for (size_t i = 0; i < std::size(kTensorOpNames); ++i) {
    if (kTensorOpNames[i] == name) return &slots[i]();
  }
  return nullptr;
}

}  // namespace ormik::frontend
