// The relational `append` solver.
//
// Shapes joined by `append` cannot be unified by syntax: is append(?1, ?2)
// equal to [3, 4]? The solver treats all pending `append` equations at once
// as a small logic program in the style of miniKanren. Each side becomes a
// logic term over cons lists; each `append` application becomes a fresh
// variable plus a relational goal `append(l, s, out)`; the goals run over a
// lazy stream of substitutions, and interleaving (`stream_mplus` hands the
// turn to the other stream after every answer) keeps one infinite branch
// from starving the others. The first answer within a fixed step budget is
// written into the elaborator's substitution.
//
// Which answer comes first is decided by the exact order in which goals
// are built and streams interleaved, so the code below keeps that order
// step for step; the tests pin the observable consequences.
//
// Fresh variables share the id space of the elaborator's unknowns. Before a
// search the process-wide counter is raised above every unknown id the
// state knows of, and fresh ids that an answer keeps are renumbered into
// new unknowns of the state, so a solution never names an id without a
// type.
#include "solver/append_solver.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>

#include "platform/base/stack_guard.h"

namespace ormik::solver {

using core::CoreError;
using core::ElabState;
using core::Expr;
using core::ExprBox;
using core::PendingConstraint;
using core::PendingList;
using core::Result;

// ---------------------------------------------------------------------------
// Fresh variables

namespace {

std::atomic<uint64_t> g_logic_var_counter{0};

// Never lowers the counter: a concurrent solve may have raised it further.
void raise_logic_var_counter(uint64_t target) {
  uint64_t current = g_logic_var_counter.load(std::memory_order_relaxed);
  while (current < target &&
         !g_logic_var_counter.compare_exchange_weak(current, target, std::memory_order_relaxed)) {
  }
}

}  // namespace

uint64_t logic_var_counter_value() { return g_logic_var_counter.load(std::memory_order_relaxed); }
uint64_t fresh_logic_var() { return g_logic_var_counter.fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Unknowns of core terms

namespace {

// Calls f(id) for every Unknown in the term, children in no particular
// order. An explicit stack: terms can be deep.
template <class F>
void for_each_unknown(const Expr& root, F&& f) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (const auto* u = core::as<Expr::Unknown>(e)) {
      f(u->id);
      continue;
    }
    core::any_child(e, [&stack](const Expr& c) {
      stack.push_back(&c);
      return false;
    });
  }
}

bool has_unknown(const Expr& e) {
  bool found = false;
  for_each_unknown(e, [&found](uint64_t) { found = true; });
  return found;
}

}  // namespace

void collect_unknown_ids(const Expr& e, std::set<uint64_t>& ids) {
  for_each_unknown(e, [&ids](uint64_t id) { ids.insert(id); });
}

// ---------------------------------------------------------------------------
// Logic terms

namespace {

LogicTerm nil() { return LogicTerm{LogicTerm::Nil{}}; }
LogicTerm var(uint64_t id) { return LogicTerm{LogicTerm::Var{id}}; }
LogicTerm::Ref share(LogicTerm t) { return std::make_shared<const LogicTerm>(std::move(t)); }
LogicTerm cons(LogicTerm head, LogicTerm tail) {
  return LogicTerm{LogicTerm::Cons{share(std::move(head)), share(std::move(tail))}};
}
LogicTerm app_term(LogicTerm head, std::vector<LogicTerm> args) {
  return LogicTerm{LogicTerm::App{share(std::move(head)), std::move(args)}};
}

bool is_var(const LogicTerm& t, uint64_t id) {
  const auto* v = std::get_if<LogicTerm::Var>(&t.v);
  return v && v->id == id;
}

}  // namespace

bool LogicTerm::is_ground(const Variant& v) {
  if (std::holds_alternative<Var>(v)) return false;
  if (const auto* c = std::get_if<Cons>(&v)) return c->head->ground && c->tail->ground;
  if (const auto* a = std::get_if<App>(&v)) {
    if (!a->head->ground) return false;
    for (const LogicTerm& x : a->args)
      if (!x.ground) return false;
  }
  return true;
}

// Children whose last holder this is die in a loop, not by recursion: a
// list may be far longer than the C stack is deep.
void LogicTerm::drop_children() noexcept {
  static thread_local std::vector<Ref>* pending = nullptr;
  auto take = [](LogicTerm& t, std::vector<Ref>& out) {
    if (auto* c = std::get_if<Cons>(&t.v)) {
      if (c->head) out.push_back(std::move(c->head));
      if (c->tail) out.push_back(std::move(c->tail));
    } else if (auto* a = std::get_if<App>(&t.v)) {
      if (a->head) out.push_back(std::move(a->head));
    }
  };
  if (pending) {
    take(*this, *pending);
    return;
  }
  std::vector<Ref> work;
  pending = &work;
  take(*this, work);
  while (!work.empty()) {
    Ref next = std::move(work.back());
    work.pop_back();
    next.reset();  // the node dies here if this was its last holder
  }
  pending = nullptr;
}

// With a work list rather than recursion: list heads can nest as deep as
// the tails run long. A shared node is equal to itself at once.
bool logic_term_eq(const LogicTerm& a0, const LogicTerm& b0) {
  std::vector<std::pair<const LogicTerm*, const LogicTerm*>> todo;
  const LogicTerm* a = &a0;
  const LogicTerm* b = &b0;
  for (;;) {
    if (a != b) {
      if (a->v.index() != b->v.index()) return false;
      if (const auto* x = std::get_if<LogicTerm::Cons>(&a->v)) {
        const auto& y = std::get<LogicTerm::Cons>(b->v);
        todo.emplace_back(x->tail.get(), y.tail.get());
        a = x->head.get();
        b = y.head.get();
        continue;
      }
      if (const auto* x = std::get_if<LogicTerm::App>(&a->v)) {
        const auto& y = std::get<LogicTerm::App>(b->v);
        if (x->args.size() != y.args.size()) return false;
        for (size_t i = x->args.size(); i-- > 0;) todo.emplace_back(&x->args[i], &y.args[i]);
        a = x->head.get();
        b = y.head.get();
        continue;
      }
      const bool equal = std::visit(
          [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b->v);
            if constexpr (std::is_same_v<T, LogicTerm::Var>) return x.id == y.id;
            if constexpr (std::is_same_v<T, LogicTerm::Sym>) return x.name == y.name;
            if constexpr (std::is_same_v<T, LogicTerm::Str>) return x.value == y.value;
            if constexpr (std::is_same_v<T, LogicTerm::Int>) return x.value == y.value;
            return true;  // Nil (Cons and App are handled above)
          },
          a->v);
      if (!equal) return false;
    }
    if (todo.empty()) return true;
    std::tie(a, b) = todo.back();
    todo.pop_back();
  }
}

Result<LogicTerm> logic_term_from_expr(const Expr& e) {
  if (stack_is_low()) [[unlikely]] return core::nested_too_deeply();
  if (const auto* u = core::as<Expr::Unknown>(e)) return var(u->id);
  if (const auto* i = core::as<Expr::Int>(e)) return LogicTerm{LogicTerm::Int{i->value}};
  if (const auto* s = core::as<Expr::String>(e)) return LogicTerm{LogicTerm::Str{s->value}};
  if (const auto* v = core::as<Expr::Var>(e)) return LogicTerm{LogicTerm::Sym{v->name}};
  if (const auto* app = core::as<Expr::App>(e)) {
    TRY_ASSIGN(LogicTerm head, logic_term_from_expr(*app->head));
    std::vector<LogicTerm> args;
    args.reserve(app->args.size());
    for (const Expr& a : app->args) {
      TRY_ASSIGN(LogicTerm t, logic_term_from_expr(a));
      args.push_back(std::move(t));
    }
    return app_term(std::move(head), std::move(args));
  }
  if (const auto* list = core::as<Expr::List>(e)) {
    // Built from the end, so the last failing element is the one reported.
    LogicTerm acc = nil();
    for (size_t i = list->elems.size(); i-- > 0;) {
      TRY_ASSIGN(LogicTerm head, logic_term_from_expr(list->elems[i]));
      acc = cons(std::move(head), std::move(acc));
    }
    return acc;
  }
  return CoreError{CoreError::UnsupportedCoreExpression{"mk", std::string(core::expr_kind_name(e))}};
}

Result<Expr> logic_term_to_expr(const LogicTerm& t) {
  if (stack_is_low()) [[unlikely]] return core::nested_too_deeply();
  return std::visit(
      [&](const auto& x) -> Result<Expr> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, LogicTerm::Var>) return core::mk::unknown(x.id);
        if constexpr (std::is_same_v<T, LogicTerm::Sym>) return core::mk::var(x.name);
        if constexpr (std::is_same_v<T, LogicTerm::Int>) return core::mk::int_(x.value);
        if constexpr (std::is_same_v<T, LogicTerm::Str>) return core::mk::string(x.value);
        if constexpr (std::is_same_v<T, LogicTerm::Nil>) return core::mk::list({});
        if constexpr (std::is_same_v<T, LogicTerm::Cons>) {
          // A list whose rest is still open is the known heads appended to
          // that rest, so that solving the rest later gives the whole list.
          core::ExprList heads;
          const LogicTerm* cur = &t;
          while (const auto* cell = std::get_if<LogicTerm::Cons>(&cur->v)) {
            TRY_ASSIGN(Expr head, logic_term_to_expr(*cell->head));
            heads.push_back(std::move(head));
            cur = cell->tail.get();
          }
          if (std::holds_alternative<LogicTerm::Nil>(cur->v)) return core::mk::list(std::move(heads));
          TRY_ASSIGN(Expr rest, logic_term_to_expr(*cur));
          core::ExprList args;
          args.push_back(core::mk::list(std::move(heads)));
          args.push_back(std::move(rest));
          return core::mk::call("append", std::move(args));
        }
        if constexpr (std::is_same_v<T, LogicTerm::App>) {
          TRY_ASSIGN(Expr head, logic_term_to_expr(*x.head));
          core::ExprList args;
          args.reserve(x.args.size());
          for (const LogicTerm& a : x.args) {
            TRY_ASSIGN(Expr arg, logic_term_to_expr(a));
            args.push_back(std::move(arg));
          }
          return core::mk::app(std::move(head), std::move(args));
        }
      },
      t.v);
}

Result<core::ExprList> logic_terms_to_exprs(const LogicTerm& list) {
  core::ExprList out;
  const LogicTerm* cur = &list;
  while (const auto* cell = std::get_if<LogicTerm::Cons>(&cur->v)) {
    TRY_ASSIGN(Expr head, logic_term_to_expr(*cell->head));
    out.push_back(std::move(head));
    cur = cell->tail.get();
  }
  if (!std::holds_alternative<LogicTerm::Nil>(cur->v)) {
    TRY_ASSIGN(Expr rest, logic_term_to_expr(*cur));
    out.push_back(std::move(rest));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Walking, occurs check, unification, reification

const LogicTerm& logic_walk(const LogicTerm& t, const LogicSubst& s) {
  const LogicTerm* cur = &t;
  while (const auto* v = std::get_if<LogicTerm::Var>(&cur->v)) {
    const LogicTerm* bound = s.find(v->id);
    if (!bound) break;
    cur = bound;
  }
  return *cur;
}

LogicTerm logic_walk_owned(const LogicTerm& t, const LogicSubst& s) { return logic_walk(t, s); }

// A work list rather than recursion: bindings compose terms deeper than any
// one of them, and the walk follows them. Ground terms are skipped whole.
bool logic_occurs(uint64_t id, const LogicTerm& t, const LogicSubst& s) {
  std::vector<const LogicTerm*> todo;
  const LogicTerm* next = &t;
  for (;;) {
    const LogicTerm& cur = logic_walk(*next, s);
    if (!cur.ground) {
      if (const auto* v = std::get_if<LogicTerm::Var>(&cur.v)) {
        if (v->id == id) return true;
      } else if (const auto* cell = std::get_if<LogicTerm::Cons>(&cur.v)) {
        todo.push_back(cell->tail.get());
        next = cell->head.get();
        continue;
      } else if (const auto* app = std::get_if<LogicTerm::App>(&cur.v)) {
        for (const LogicTerm& a : app->args) todo.push_back(&a);
        next = app->head.get();
        continue;
      }
    }
    if (todo.empty()) return false;
    next = todo.back();
    todo.pop_back();
  }
}

namespace {

// Unifies u and v, extending `s` in place; false when they cannot be made
// equal (`s` is then of no use). Pairs are taken from a work list in the
// order recursion would take them (a list's head before its tail, an
// application's head before its arguments), so a long list or a deep
// composition of bindings costs no stack. Structural equality is tested
// where it decides: two equal compound terms unify without a binding
// either way, so for them it is left to the walk below.
bool unify_into(const LogicTerm& u, const LogicTerm& v, LogicSubst& s) {
  std::vector<std::pair<const LogicTerm*, const LogicTerm*>> todo;
  const LogicTerm* pu = &u;
  const LogicTerm* pv = &v;
  for (;;) {
    if (pu != pv) {
      const LogicTerm& wu = logic_walk(*pu, s);
      const LogicTerm& wv = logic_walk(*pv, s);
      const auto* cu = std::get_if<LogicTerm::Cons>(&wu.v);
      const auto* cv = std::get_if<LogicTerm::Cons>(&wv.v);
      const auto* au = std::get_if<LogicTerm::App>(&wu.v);
      const auto* av = std::get_if<LogicTerm::App>(&wv.v);
      if (&wu == &wv) {
        // Already one term.
      } else if (cu && cv && !(wu.ground && wv.ground)) {
        todo.emplace_back(cu->tail.get(), cv->tail.get());
        pu = cu->head.get();
        pv = cv->head.get();
        continue;
      } else if (cu && cv) {
        if (!logic_term_eq(wu, wv)) return false;
      } else if (au && av) {
        if (au->args.size() != av->args.size()) return false;
        for (size_t i = au->args.size(); i-- > 0;) todo.emplace_back(&au->args[i], &av->args[i]);
        pu = au->head.get();
        pv = av->head.get();
        continue;
      } else if (logic_term_eq(wu, wv)) {
        // Equal leaves.
      } else if (const auto* x = std::get_if<LogicTerm::Var>(&wu.v)) {
        if (logic_occurs(x->id, wv, s)) return false;
        // The bound term is copied before the map changes: it may live in it.
        const uint64_t id = x->id;
        LogicTerm bound = wv;
        s.insert(id, std::move(bound));
      } else if (const auto* y = std::get_if<LogicTerm::Var>(&wv.v)) {
        if (logic_occurs(y->id, wu, s)) return false;
        const uint64_t id = y->id;
        LogicTerm bound = wu;
        s.insert(id, std::move(bound));
      } else {
        return false;
      }
    }
    if (todo.empty()) return true;
    std::tie(pu, pv) = todo.back();
    todo.pop_back();
  }
}

}  // namespace

// Two unbound variables are joined by binding the left one to the right.
std::optional<LogicSubst> logic_unify(const LogicTerm& u, const LogicTerm& v, const LogicSubst& s) {
  LogicSubst out = s;
  if (!unify_into(u, v, out)) return std::nullopt;
  return out;
}

// A ground term is its own value; a list is rebuilt along its tails in a
// loop.
Result<LogicTerm> logic_reify(const LogicTerm& t, const LogicSubst& s) {
  if (stack_is_low()) [[unlikely]] return core::nested_too_deeply();
  const LogicTerm& w = logic_walk(t, s);
  if (w.ground) return w;
  if (std::holds_alternative<LogicTerm::Cons>(w.v)) {
    std::vector<LogicTerm> heads;
    const LogicTerm* cur = &w;
    while (const auto* cell = std::get_if<LogicTerm::Cons>(&cur->v)) {
      if (cur->ground) break;
      TRY_ASSIGN(LogicTerm head, logic_reify(*cell->head, s));
      heads.push_back(std::move(head));
      cur = &logic_walk(*cell->tail, s);
    }
    LogicTerm out = *cur;
    if (!std::holds_alternative<LogicTerm::Cons>(cur->v)) {
      TRY_ASSIGN(out, logic_reify(*cur, s));
    }
    for (size_t i = heads.size(); i-- > 0;) out = cons(std::move(heads[i]), std::move(out));
    return out;
  }
  if (const auto* a = std::get_if<LogicTerm::App>(&w.v)) {
    TRY_ASSIGN(LogicTerm head, logic_reify(*a->head, s));
    std::vector<LogicTerm> args;
    args.reserve(a->args.size());
    for (const LogicTerm& x : a->args) {
      TRY_ASSIGN(LogicTerm arg, logic_reify(x, s));
      args.push_back(std::move(arg));
    }
    return app_term(std::move(head), std::move(args));
  }
  return w;
}

// ---------------------------------------------------------------------------
// Streams

LogicStream StreamThunk::force_once() { return force(); }

namespace {

thread_local std::vector<ThunkRef>* g_pending_thunks = nullptr;

// Drops a reference to a thunk. The thunk may be the last holder of
// streams whose thunks are the last holders of further streams, down to
// the depth of the search: those references join the list being worked
// off instead of being dropped inside the destructor that meets them.
void release_thunk(ThunkRef& t) noexcept {
  if (!t) return;
  if (g_pending_thunks) {
    g_pending_thunks->push_back(std::move(t));
    return;
  }
  std::vector<ThunkRef> work;
  g_pending_thunks = &work;
  work.push_back(std::move(t));
  while (!work.empty()) {
    ThunkRef next = std::move(work.back());
    work.pop_back();
    next.reset();
  }
  g_pending_thunks = nullptr;
}

}  // namespace

LogicStream::~LogicStream() {
  if (auto* s = std::get_if<Suspended>(&v)) release_thunk(s->thunk);
}

namespace {

LogicStream empty_stream() { return LogicStream{LogicStream::Empty{}}; }
LogicStream mature(LogicSubst answer, LogicStream rest) {
  return LogicStream{LogicStream::Mature{std::move(answer), Box<LogicStream>(std::move(rest))}};
}
LogicStream suspended(ThunkRef thunk) { return LogicStream{LogicStream::Suspended{std::move(thunk)}}; }

// Forces a thunk whose reference the caller gives up: the sole holder may
// let it move its captures.
LogicStream force_thunk(ThunkRef t) {
  if (t.use_count() == 1) return const_cast<StreamThunk&>(*t).force_once();
  return t->force();
}

// mplus(first, second), run later: after an answer of the left stream the
// right one gets the next turn.
class MplusSwapThunk final : public StreamThunk {
 public:
  MplusSwapThunk(LogicStream first, LogicStream second) : first_(std::move(first)), second_(std::move(second)) {}
  LogicStream force() const override { return stream_mplus(first_, second_); }
  LogicStream force_once() override { return stream_mplus(std::move(first_), std::move(second_)); }

 private:
  LogicStream first_;
  LogicStream second_;
};

// mplus(...mplus(mplus(force inner, R1), R2)..., Rk).
//
// mplus of a suspended left stream suspends again around it, so a search
// that keeps descending wraps its innermost stream in ever more layers,
// and forcing the outermost would walk (and rebuild) every layer: time
// quadratic in the depth over a search, and recursion as deep as the
// search. Only the innermost thunk changes from one forcing to the next,
// so the layers are kept flat: the inner thunk plus the right streams,
// innermost first. A chain met as the inner thunk of another is merged
// into it (the smaller list moved into the larger), which keeps forcing
// shallow and each step cheap. The streams produced are exactly those of
// the layered form, step for step.
class MplusChainThunk final : public StreamThunk {
 public:
  MplusChainThunk(ThunkRef inner, std::deque<LogicStream> rights)
      : inner_(std::move(inner)), rights_(std::move(rights)) {}
  ~MplusChainThunk() override { release_thunk(inner_); }
  LogicStream force() const override { return run(inner_, rights_); }
  LogicStream force_once() override { return run(std::move(inner_), std::move(rights_)); }

  // Suspended(chain of `t` under `rights`), merging `t` into it when `t`
  // is a chain that nobody else holds.
  static LogicStream suspend(ThunkRef t, std::deque<LogicStream> rights) {
    if (t.use_count() == 1) {
      if (auto* chain = dynamic_cast<const MplusChainThunk*>(t.get())) {
        auto& own = const_cast<MplusChainThunk&>(*chain);
        std::deque<LogicStream> inner_rights = std::move(own.rights_);
        if (inner_rights.size() >= rights.size()) {
          for (LogicStream& r : rights) inner_rights.push_back(std::move(r));
          rights = std::move(inner_rights);
        } else {
          for (size_t i = inner_rights.size(); i-- > 0;) rights.push_front(std::move(inner_rights[i]));
        }
        ThunkRef inner = std::move(own.inner_);
        return suspended(std::make_shared<MplusChainThunk>(std::move(inner), std::move(rights)));
      }
    }
    return suspended(std::make_shared<MplusChainThunk>(std::move(t), std::move(rights)));
  }

 private:
  static LogicStream run(ThunkRef inner, std::deque<LogicStream> rights) {
    LogicStream s = force_thunk(std::move(inner));
    while (!rights.empty()) {
      if (auto* sus = std::get_if<LogicStream::Suspended>(&s.v)) return suspend(std::move(sus->thunk), std::move(rights));
      LogicStream r = std::move(rights.front());
      rights.pop_front();
      s = stream_mplus(std::move(s), std::move(r));
    }
    return s;
  }

  ThunkRef inner_;
  std::deque<LogicStream> rights_;
};

class BindRestThunk final : public StreamThunk {
 public:
  BindRestThunk(LogicStream rest, GoalRef g) : rest_(std::move(rest)), g_(std::move(g)) {}
  LogicStream force() const override { return stream_bind(rest_, g_); }
  LogicStream force_once() override { return stream_bind(std::move(rest_), std::move(g_)); }

 private:
  LogicStream rest_;
  GoalRef g_;
};

class BindForceThunk final : public StreamThunk {
 public:
  BindForceThunk(ThunkRef t, GoalRef g) : t_(std::move(t)), g_(std::move(g)) {}
  ~BindForceThunk() override { release_thunk(t_); }
  LogicStream force() const override { return stream_bind(t_->force(), g_); }
  LogicStream force_once() override { return stream_bind(force_thunk(std::move(t_)), std::move(g_)); }

 private:
  ThunkRef t_;
  GoalRef g_;
};

}  // namespace

LogicStream stream_mplus(LogicStream a, LogicStream b) {
  if (std::holds_alternative<LogicStream::Empty>(a.v)) return b;
  if (auto* m = std::get_if<LogicStream::Mature>(&a.v)) {
    LogicStream rest = std::move(*m->rest);
    return mature(std::move(m->answer), suspended(std::make_shared<MplusSwapThunk>(std::move(b), std::move(rest))));
  }
  // A suspended left stream keeps its place: mplus(force t, b), later.
  std::deque<LogicStream> rights;
  rights.push_back(std::move(b));
  return MplusChainThunk::suspend(std::move(std::get<LogicStream::Suspended>(a.v).thunk), std::move(rights));
}

LogicStream stream_bind(LogicStream s, GoalRef g) {
  if (std::holds_alternative<LogicStream::Empty>(s.v)) return s;
  if (auto* m = std::get_if<LogicStream::Mature>(&s.v)) {
    LogicStream now = g->apply(std::move(m->answer));
    LogicStream rest = std::move(*m->rest);
    return stream_mplus(std::move(now), suspended(std::make_shared<BindRestThunk>(std::move(rest), std::move(g))));
  }
  ThunkRef t = std::move(std::get<LogicStream::Suspended>(s.v).thunk);
  return suspended(std::make_shared<BindForceThunk>(std::move(t), std::move(g)));
}

std::vector<LogicSubst> stream_take(size_t n, LogicStream s) {
  std::vector<LogicSubst> answers;
  if (n == 0) return answers;
  for (uint64_t steps = 0;;) {
    if (std::holds_alternative<LogicStream::Empty>(s.v)) break;
    if (auto* m = std::get_if<LogicStream::Mature>(&s.v)) {
      answers.push_back(std::move(m->answer));
      LogicStream rest = std::move(*m->rest);
      s = std::move(rest);
    } else {
      LogicStream next = force_thunk(std::move(std::get<LogicStream::Suspended>(s.v).thunk));
      s = std::move(next);
    }
    ++steps;
    if (answers.size() == n || steps >= kStreamStepBudget) break;
  }
  std::reverse(answers.begin(), answers.end());
  return answers;
}

// ---------------------------------------------------------------------------
// Goals

namespace {

LogicStream eq_stream(const LogicTerm& u, const LogicTerm& v, const LogicSubst& s) {
  std::optional<LogicSubst> r = logic_unify(u, v, s);
  if (!r) return empty_stream();
  return mature(std::move(*r), empty_stream());
}

class SucceedGoal final : public Goal {
 public:
  LogicStream apply(LogicSubst s) const override { return mature(std::move(s), empty_stream()); }
};

class EqGoal final : public Goal {
 public:
  EqGoal(LogicTerm u, LogicTerm v) : u_(std::move(u)), v_(std::move(v)) {}
  LogicStream apply(LogicSubst s) const override { return eq_stream(u_, v_, s); }

 private:
  LogicTerm u_;
  LogicTerm v_;
};

class EqThenGoal final : public Goal {
 public:
  EqThenGoal(std::shared_ptr<const std::pair<LogicTerm, LogicTerm>> terms, GoalRef next)
      : terms_(std::move(terms)), next_(std::move(next)) {}
  LogicStream apply(LogicSubst s) const override { return stream_bind(eq_stream(terms_->first, terms_->second, s), next_); }

 private:
  std::shared_ptr<const std::pair<LogicTerm, LogicTerm>> terms_;
  GoalRef next_;
};

class ConjGoal final : public Goal {
 public:
  ConjGoal(GoalRef first, GoalRef second) : first_(std::move(first)), second_(std::move(second)) {}
  LogicStream apply(LogicSubst s) const override { return stream_bind(first_->apply(std::move(s)), second_); }

 private:
  GoalRef first_;
  GoalRef second_;
};

struct AppendArgs {
  LogicTerm l;
  LogicTerm s;
  LogicTerm out;
};

//   append(l, s, out) :- l = [], s = out.
//   append(l, s, out) :- l = [a | d], out = [a | res], append(d, s, res).
// The three fresh variables are taken before any unification; both
// branches' first unifications run now, the recursive goal suspends again.
LogicStream append_body(const AppendArgs& args, const LogicSubst& subst) {
  const uint64_t a = fresh_logic_var();
  const uint64_t d = fresh_logic_var();
  const uint64_t res = fresh_logic_var();
  LogicStream first = stream_bind(eq_stream(args.l, nil(), subst), eq_goal(args.s, args.out));
  LogicStream second = stream_bind(eq_stream(args.l, cons(var(a), var(d)), subst),
                                   eq_then_goal(args.out, cons(var(a), var(res)), append_goal(var(d), args.s, var(res))));
  return stream_mplus(std::move(first), std::move(second));
}

class AppendBodyThunk final : public StreamThunk {
 public:
  AppendBodyThunk(std::shared_ptr<const AppendArgs> args, LogicSubst subst)
      : args_(std::move(args)), subst_(std::move(subst)) {}
  LogicStream force() const override { return append_body(*args_, subst_); }

 private:
  std::shared_ptr<const AppendArgs> args_;
  LogicSubst subst_;
};

class AppendGoal final : public Goal {
 public:
  explicit AppendGoal(std::shared_ptr<const AppendArgs> args) : args_(std::move(args)) {}
  LogicStream apply(LogicSubst s) const override {
    return suspended(std::make_shared<AppendBodyThunk>(args_, std::move(s)));
  }

 private:
  std::shared_ptr<const AppendArgs> args_;
};

}  // namespace

GoalRef succeed_goal() { return std::make_shared<SucceedGoal>(); }
GoalRef eq_goal(LogicTerm u, LogicTerm v) { return std::make_shared<EqGoal>(std::move(u), std::move(v)); }
GoalRef eq_then_goal(LogicTerm u, LogicTerm v, GoalRef next) {
  auto terms = std::make_shared<const std::pair<LogicTerm, LogicTerm>>(std::move(u), std::move(v));
  return std::make_shared<EqThenGoal>(std::move(terms), std::move(next));
}
GoalRef conj_goal(GoalRef first, GoalRef second) { return std::make_shared<ConjGoal>(std::move(first), std::move(second)); }
GoalRef append_goal(LogicTerm l, LogicTerm s, LogicTerm out) {
  return std::make_shared<AppendGoal>(std::make_shared<const AppendArgs>(AppendArgs{std::move(l), std::move(s), std::move(out)}));
}

// ---------------------------------------------------------------------------
// Solving

namespace {

// The term with each `append` application of two arguments at its top
// (through nested first and second arguments) replaced by a fresh variable
// whose goal joins the goal list, inner applications first. An `append`
// anywhere else stays an ordinary application.
Result<LogicTerm> abstract_appends(const Expr& t, const core::Subst& subst, std::set<uint64_t>& met,
                                   std::vector<GoalRef>& goals) {
  const Expr z = core::zonk_expr(t, subst);
  collect_unknown_ids(z, met);
  if (const auto* app = core::as<Expr::App>(z)) {
    const auto* head = core::as<Expr::Var>(*app->head);
    if (head && head->name == "append" && app->args.size() == 2) {
      TRY_ASSIGN(LogicTerm l, abstract_appends(app->args[0], subst, met, goals));
      TRY_ASSIGN(LogicTerm s, abstract_appends(app->args[1], subst, met, goals));
      const uint64_t v = fresh_logic_var();
      goals.push_back(append_goal(std::move(l), std::move(s), var(v)));
      return var(v);
    }
  }
  return logic_term_from_expr(z);
}

// The goal of one constraint before `next`: unify the two sides, then run
// the constraint's append goals, the one collected last first.
Result<GoalRef> constraint_goal(const Expr& left, const Expr& right, const core::Subst& subst, std::set<uint64_t>& met,
                                GoalRef next) {
  std::vector<GoalRef> goals;
  TRY_ASSIGN(LogicTerm x, abstract_appends(left, subst, met, goals));
  TRY_ASSIGN(LogicTerm y, abstract_appends(right, subst, met, goals));
  for (GoalRef& g : goals) next = conj_goal(std::move(g), std::move(next));
  return eq_then_goal(std::move(x), std::move(y), std::move(next));
}

uint64_t id_after(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

// One past every unknown id the state knows of: those with a type, those
// solved, those inside solutions (which zonking brings into the goals), and
// those of the constraints as given. Fresh ids start there, so none of
// them can stand for an unknown the search also meets.
uint64_t first_free_id(const ElabState& state, const std::vector<std::pair<Expr, Expr>>& constraints) {
  uint64_t first = state.var_types.size();
  auto note = [&first](uint64_t id) { first = std::max(first, id_after(id)); };
  for (const auto& [left, right] : constraints) {
    for_each_unknown(left, note);
    for_each_unknown(right, note);
  }
  state.subst.for_each([&](uint64_t id, const Expr& solution) {
    note(id);
    for_each_unknown(solution, note);
  });
  return first;
}

// Gives each fresh id (at or above `first_fresh`) that an answer keeps a
// new unknown of the state, the same one wherever the id recurs, so that
// every unknown in a solution has a type entry. The search knows nothing
// of types: such an id may stand for a list element (a dimension) or for
// the rest of a list, so its type is itself a new unknown, left for
// unification to settle. The new unknowns must not take the id of one in
// use that has no type entry (an id the constraints or solutions mention
// beyond the table), so the table is first padded up to `first_fresh`.
class FreshIdRenumbering {
 public:
  FreshIdRenumbering(uint64_t first_fresh, ElabState& state) : first_fresh_(first_fresh), state_(state) {}

  void apply(Expr& root) {
    std::vector<Expr*> todo{&root};
    while (!todo.empty()) {
      Expr* e = todo.back();
      todo.pop_back();
      if (auto* u = core::as<Expr::Unknown>(*e)) {
        if (u->id >= first_fresh_) u->id = renamed(u->id);
        continue;
      }
      core::for_each_child(*e, [&todo](Expr& c) { todo.push_back(&c); });
    }
  }

 private:
  uint64_t renamed(uint64_t id) {
    auto [it, inserted] = renamed_.try_emplace(id, 0);
    if (inserted) {
      while (state_.var_types.size() < first_fresh_) state_.var_types.push_back(core::mk::u());
      const uint64_t type = core::state_fresh_var(state_, core::mk::u());
      it->second = core::state_fresh_var(state_, core::mk::unknown(type));
    }
    return it->second;
  }

  uint64_t first_fresh_;
  ElabState& state_;
  std::map<uint64_t, uint64_t> renamed_;
};

// The first answer of `goal` within the step budget.
std::optional<LogicSubst> first_answer(const GoalRef& goal) {
  std::vector<LogicSubst> answers = stream_take(1, goal->apply(LogicSubst{}));
  if (answers.empty()) return std::nullopt;
  return std::move(answers.front());
}

// The first answer of `goal`, noting whether the search ran to its end
// without one (rather than out of its step budget).
std::optional<LogicSubst> first_answer_or_end(const GoalRef& goal, bool& ended) {
  ended = false;
  LogicStream s = goal->apply(LogicSubst{});
  for (uint64_t steps = 0; steps < kStreamStepBudget; ++steps) {
    if (std::holds_alternative<LogicStream::Empty>(s.v)) {
      ended = true;
      return std::nullopt;
    }
    if (auto* m = std::get_if<LogicStream::Mature>(&s.v)) return std::move(m->answer);
    LogicStream next = force_thunk(std::move(std::get<LogicStream::Suspended>(s.v).thunk));
    s = std::move(next);
  }
  return std::nullopt;
}

// Whether a constraint without unknowns has an answer when searched alone.
Result<bool> closed_constraint_holds(const Expr& left, const Expr& right, const core::Subst& subst) {
  std::set<uint64_t> met;
  TRY_ASSIGN(GoalRef goal, constraint_goal(left, right, subst, met, succeed_goal()));
  return first_answer(goal).has_value();
}

}  // namespace

Result<PendingList> solve_append_constraints(ElabState& state, const std::vector<std::pair<Expr, Expr>>& constraints) {
  if (constraints.empty()) return PendingList{};
  const uint64_t first_fresh = first_free_id(state, constraints);
  raise_logic_var_counter(first_fresh);

  // Built from the last constraint to the first, so the first runs first.
  std::set<uint64_t> met;
  GoalRef goal = succeed_goal();
  for (size_t i = constraints.size(); i-- > 0;) {
    TRY_ASSIGN(goal, constraint_goal(constraints[i].first, constraints[i].second, state.subst, met, std::move(goal)));
  }

  if (std::optional<LogicSubst> answer = first_answer(goal)) {
    FreshIdRenumbering renumbering(first_fresh, state);
    for (uint64_t k : met) {
      TRY_ASSIGN(LogicTerm value, logic_reify(var(k), *answer));
      if (is_var(value, k)) continue;
      TRY_ASSIGN(Expr solution, logic_term_to_expr(value));
      renumbering.apply(solution);
      state.subst.insert(k, std::move(solution));
    }
    return PendingList{};
  }

  // No joint answer. Constraints with unknowns wait for more information.
  // A closed one is an error only if it fails on its own: the joint search
  // may have failed because of another constraint.
  PendingList pending;
  for (const auto& [left, right] : constraints) {
    Expr l = core::zonk_expr(left, state.subst);
    Expr r = core::zonk_expr(right, state.subst);
    if (core::expr_eq(l, r)) continue;
    if (has_unknown(l) || has_unknown(r)) {
      pending.push_back(PendingConstraint{PendingConstraint::Append{std::move(l), std::move(r)}});
      continue;
    }
    TRY_ASSIGN(bool holds, closed_constraint_holds(l, r, state.subst));
    if (!holds) return CoreError{CoreError::UnableToSolve{std::move(l), std::move(r)}};
  }
  return pending;
}

Result<bool> append_constraints_exhausted(const ElabState& state,
                                          const std::vector<std::pair<Expr, Expr>>& constraints) {
  if (constraints.empty()) return false;
  raise_logic_var_counter(first_free_id(state, constraints));
  std::set<uint64_t> met;
  GoalRef goal = succeed_goal();
  for (size_t i = constraints.size(); i-- > 0;) {
    TRY_ASSIGN(goal, constraint_goal(constraints[i].first, constraints[i].second, state.subst, met, std::move(goal)));
  }
  bool ended = false;
  if (first_answer_or_end(goal, ended)) return false;
  return ended;
}

}  // namespace ormik::solver
