#include "passes/instantiate_helpers/runner.h"

#include <algorithm>
#include <unordered_map>

#include "core/shape_eq.h"
#include "core/subst.h"
#include "core/unify.h"

namespace ormik::passes {

namespace {

// Whether some unknown in `e` has a solution, that is whether zonking would
// change it. A work list (bound values can be long chains), kept by the
// caller across calls.
bool mentions_solved_unknown(const Expr& e, const core::Subst& subst, std::vector<const Expr*>& todo) {
  if (subst.empty()) return false;
  todo.assign(1, &e);
  while (!todo.empty()) {
    const Expr* x = todo.back();
    todo.pop_back();
    if (const auto* u = core::as<Expr::Unknown>(*x)) {
      if (subst.contains(u->id)) return true;
      continue;
    }
    core::for_each_child(*x, [&todo](const Expr& c) { todo.push_back(&c); });
  }
  return false;
}

// Finishes the instances of one run. Every instance's `env` and `types` are
// the caller's maps at its call site plus a few entries, so the instances
// share nearly all their entries, and a let-bound value holds the values it
// was computed from: zonking each map whole per instance would cost the
// instances times the size of every value. Persistent maps share entry
// cells between copies, so each cell is looked at once, by address; a map
// starts as a copy of its source, and only entries that zonking changes are
// replaced. The used names likewise: each cell's free names are found once,
// and an instance's set takes each distinct name once. The result is the
// same as zonking every entry afresh.
class InstanceFinisher {
 public:
  explicit InstanceFinisher(const core::Subst& subst) : subst_(subst) {}

  // Takes the body and signature over; leaves `made`'s maps as they are.
  HelperInstance finish(HelperInstance& made) {
    for (core::ImplicitParam& p : made.signature.implicit_params) core::zonk_in_place(*p.ty, subst_);
    for (core::ExplicitParam& p : made.signature.explicit_params) core::zonk_in_place(*p.ty, subst_);
    core::zonk_in_place(*made.signature.result, subst_);
    core::zonk_in_place(*made.body.body, subst_);
    return HelperInstance{
        std::move(made.body),
        std::move(made.signature),
        zonk_bindings(made.types, nullptr),
        env_from_scope(made.env),
        made.captured,
    };
  }

 private:
  struct Entry {
    std::optional<Expr> zonked;  // empty: zonking leaves the term as it is
    std::vector<uint32_t> free_names;  // ids into names_
    bool names_known = false;
  };

  Entry& entry(const Expr& term) {
    auto [it, fresh] = entries_.try_emplace(&term);
    if (fresh && mentions_solved_unknown(term, subst_, todo_)) it->second.zonked = core::zonk_expr(term, subst_);
    return it->second;
  }

  // In byte order of the names, as the used names were always added.
  const std::vector<uint32_t>& free_names(Entry& e, const Expr& term) {
    if (!e.names_known) {
      ++walk_number_;
      core::for_each_free_name(e.zonked ? *e.zonked : term, [&](const std::string& n) {
        auto [it, fresh] = name_ids_.try_emplace(n, static_cast<uint32_t>(names_.size()));
        if (fresh) {
          names_.push_back(n);
          taken_by_.push_back(0);
          met_in_.push_back(0);
        }
        const uint32_t id = it->second;
        if (met_in_[id] == walk_number_) return;
        met_in_[id] = walk_number_;
        e.free_names.push_back(id);
      });
      std::sort(e.free_names.begin(), e.free_names.end(),
                [this](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
      e.names_known = true;
    }
    return e.free_names;
  }

  // `core::zonk_bindings`; with `used`, every free name of a zonked entry is
  // added to it.
  core::Bindings zonk_bindings(const core::Bindings& source, core::NameSet* used) {
    core::Bindings out = source;
    ++map_number_;
    source.for_each([&](const std::string& name, const Expr& term) {
      Entry& e = entry(term);
      if (e.zonked) out.insert(name, *e.zonked);
      if (!used) return;
      for (uint32_t id : free_names(e, term)) {
        if (taken_by_[id] == map_number_) continue;
        taken_by_[id] = map_number_;
        used->insert(names_[id]);
      }
    });
    return out;
  }

  // `core::env_from_scope`: the used names are those free in the entries.
  core::Env env_from_scope(const core::Env& source) {
    core::Env env = core::env_new();
    env.bindings = zonk_bindings(source.bindings, &env.used_names);
    return env;
  }

  const core::Subst& subst_;
  std::vector<const Expr*> todo_;
  // By the address of the term in a source map's entry cell: every source
  // map outlives the finisher, so an address is never reused meanwhile.
  std::unordered_map<const Expr*, Entry> entries_;
  // The free names met so far, by id; for each, the number of the last map
  // whose used names took it.
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t> name_ids_;
  std::vector<uint32_t> taken_by_;
  uint32_t map_number_ = 0;
  // For each name, the number of the last walk of an entry that met it.
  std::vector<uint32_t> met_in_;
  uint32_t walk_number_ = 0;
};

}  // namespace

Result<InstantiatedBody> run_instantiate_helpers_pass(const Expr& term, const Scope& scope, const Env& env,
                                                      const Definitions& definitions,
                                                      const std::string& definition_name,
                                                      uint64_t& counter, const Expr* expected) {
  InstantiationState state{core::elab_state_new(), definition_name, counter, {}, definitions};
  TRY_ASSIGN(TypedTerm out, core::elaborator_infer(term, scope, env, InstantiateHelpers{}, state));
  if (expected) {
    // The body was checked against this type before; here it only solves
    // what inference left open, and a failure changes nothing.
    uint64_t any = core::kAnyRank;
    (void)core::unify_expected(*expected, any, out.type, env, state.elab);
  }
  TRY(core::solve_pending(state.elab));
  core::zonk_in_place(out.term, state.elab.subst);
  InstantiatedBody result{std::move(out.term), {}};
  InstanceFinisher finisher(state.elab.subst);
  for (auto& [name, made] : state.instances) {
    result.instances.emplace_hint(result.instances.end(), name, finisher.finish(made));
  }
  counter = state.counter;
  return result;
}

}  // namespace ormik::passes
