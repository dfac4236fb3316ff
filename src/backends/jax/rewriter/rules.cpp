/*
 * Defines the fusion rules as pattern texts written in the node language's operator words, grouped
 * as dot-general, structural, reduce-window and convolution rules, and turns them into e-graph
 * rewrites. build_rw_rule_set parses every variable an applier reads and creates one applier per
 * rewrite form. It then pairs each rule text with its group and applier, so one applier object
 * serves all operand orderings of the same form. rw_rule_set builds the set once per thread and
 * shares it afterwards.
 */
#include "backends/jax/rewriter/rules.h"

#include <map>
#include <string>

#include "backends/jax/rewriter/appliers.h"
#include "platform/base/format.h"
#include "platform/egraph/pattern.h"

namespace ormik::backends::jax::rewriter {

namespace {

// One rule a line. Every leaf is a variable; a variable that occurs twice
// matches one class.
constexpr RwRuleText kDotGeneral[] = {
    {"dot-general-0", "(sum (map (lam ?row (map (lam ?x ?k (* (bound ?x) (bound ?k))) ?vector (bound ?row))) ?matrix) ?axes)"},
    {"dot-general-1", "(sum (map (lam ?row (map (lam ?x ?k (* (bound ?x) (bound ?k))) (bound ?row) ?vector)) ?matrix) ?axes)"},
    {"dot-general-2", "(sum (map (lam ?row (map (lam ?x ?k (* (bound ?k) (bound ?x))) ?vector (bound ?row))) ?matrix) ?axes)"},
    {"dot-general-3", "(sum (map (lam ?row (map (lam ?x ?k (* (bound ?k) (bound ?x))) (bound ?row) ?vector)) ?matrix) ?axes)"},
    {"dot-general-4", "(sum (map (lam ?lr ?rr (map (lam ?li ?ri (* (bound ?li) (bound ?ri))) (bound ?lr) (bound ?rr))) ?lhs ?rhs) ?axes)"},
    {"dot-general-5", "(sum (map (lam ?lr ?rr (map (lam ?li ?ri (* (bound ?ri) (bound ?li))) (bound ?lr) (bound ?rr))) ?lhs ?rhs) ?axes)"},
    {"dot-general-6", "(sum (map (lam ?lr ?rr (map (lam ?li ?ri (* (bound ?li) (bound ?ri))) (bound ?rr) (bound ?lr))) ?lhs ?rhs) ?axes)"},
    {"dot-general-7", "(sum (map (lam ?lr ?rr (map (lam ?li ?ri (* (bound ?ri) (bound ?li))) (bound ?rr) (bound ?lr))) ?lhs ?rhs) ?axes)"},
    {"dot-general-8", "(sum (* ?lhs ?rhs) ?axes)"},
};

// The four affine-iota rules are one sum written in each order of its + and * operands. The two
// pad2d rules read replicated zeros concatenated around each row and around the whole input, with
// the border rows given either as single zeros or as replicated rows. The window2d rules cover
// both operand orders of each slice end's addition.
constexpr RwRuleText kStructural[] = {
    {"affine-iota-seq-0", "(+ (* (iota (/ (- ?stop ?start) ?stride)) ?stride) ?start)"},
    {"affine-iota-seq-1", "(+ (* ?stride (iota (/ (- ?stop ?start) ?stride))) ?start)"},
    {"affine-iota-seq-2", "(+ ?start (* (iota (/ (- ?stop ?start) ?stride)) ?stride))"},
    {"affine-iota-seq-3", "(+ ?start (* ?stride (iota (/ (- ?stop ?start) ?stride))))"},
    {"pad2d-from-inlined-concat",
     "(concat (concat (replicate ?p0 ?zero0) (map (lam ?row (concat (concat (replicate ?p1 ?zero1) (bound ?row)) "
     "(replicate ?p1 ?zero2))) ?input)) (replicate ?p0 ?zero3))"},
    {"pad2d-from-inlined-zero-row-concat",
     "(concat (concat (replicate ?p0 (replicate ?row_width0 ?zero0)) (map (lam ?row (concat (concat (replicate ?p1 "
     "?zero1) (bound ?row)) (replicate ?p1 ?zero2))) ?input)) (replicate ?p0 (replicate ?row_width1 ?zero3)))"},
    {"window2d-from-padded-slice-0",
     "(index (pad2d ?input ?p0 ?p1) (index_slice ?row (+ ?row ?h)) (index_slice ?col (+ ?col ?w)))"},
    {"window2d-from-padded-slice-1",
     "(index (pad2d ?input ?p0 ?p1) (index_slice ?row (+ ?h ?row)) (index_slice ?col (+ ?col ?w)))"},
    {"window2d-from-padded-slice-2",
     "(index (pad2d ?input ?p0 ?p1) (index_slice ?row (+ ?row ?h)) (index_slice ?col (+ ?w ?col)))"},
    {"window2d-from-padded-slice-3",
     "(index (pad2d ?input ?p0 ?p1) (index_slice ?row (+ ?h ?row)) (index_slice ?col (+ ?w ?col)))"},
};

// Nested maps over two seq ranges that average a window2d at each row and column: the loop form of
// a strided average pool.
constexpr RwRuleText kReduceWindow[] = {
    {"reduce-window-avg",
     "(map (lam ?row (map (lam ?col (avg (window2d ?input (bound ?row) (bound ?col) ?h ?w ?p0 ?p1) ?reduce_axes)) "
     "(seq ?col_start ?col_stop ?stride1))) (seq ?row_start ?row_stop ?stride0))"},
};

// An outer map over kernel and bias pairs that adds the bias to a channel sum of dot_general over
// windows. The second rule has the bias on the left of the +.
constexpr RwRuleText kConv[] = {
    {"conv-general-dilated",
     "(map (lam ?ko ?bo (+ (sum (map (lam ?ic ?kc (map (lam ?row (map (lam ?col (dot_general (window2d (bound ?ic) "
     "(bound ?row) (bound ?col) ?h ?w ?p0 ?p1) (bound ?kc) ?lc ?rc ?lb ?rb ?dt)) (seq ?col_start ?col_stop "
     "?stride1))) (seq ?row_start ?row_stop ?stride0))) ?input (bound ?ko)) ?channel_axes) (bound ?bo))) ?kernel "
     "?bias)"},
    {"conv-general-dilated-swapped-bias",
     "(map (lam ?ko ?bo (+ (bound ?bo) (sum (map (lam ?ic ?kc (map (lam ?row (map (lam ?col (dot_general (window2d "
     "(bound ?ic) (bound ?row) (bound ?col) ?h ?w ?p0 ?p1) (bound ?kc) ?lc ?rc ?lb ?rb ?dt)) (seq ?col_start "
     "?col_stop ?stride1))) (seq ?row_start ?row_stop ?stride0))) ?input (bound ?ko)) ?channel_axes))) ?kernel "
     "?bias)"},
};

// The variables the appliers read.
constexpr std::string_view kApplierVars[] = {
    "?input", "?kernel", "?bias", "?h", "?w", "?stride0", "?stride1", "?row_start", "?col_start", "?p0", "?p1",
    "?reduce_axes", "?channel_axes", "?vector", "?matrix", "?lhs", "?rhs", "?axes", "?start", "?stop", "?stride",
    "?zero0", "?zero1", "?zero2", "?zero3", "?row", "?col", "?lc", "?rc", "?lb", "?rb", "?row_stop", "?col_stop",
};

using Applier = std::shared_ptr<const RwApplier>;

}  // namespace

// Groups are numbered 0 to 3 as dot-general, structural, reduce-window and conv; any other number
// gives an empty span.
std::span<const RwRuleText> rw_rule_texts(size_t group) {
  switch (group) {
    case 0: return kDotGeneral;
    case 1: return kStructural;
    case 2: return kReduceWindow;
    case 3: return kConv;
    default: return {};
  }
}

Expected<RwRuleSet, core::InternalError> build_rw_rule_set() {
  // Each name is parsed once here and looked up by var below; a bad name stops the build with an
  // internal error.
  std::map<std::string_view, egraph::Var> vars;
  for (std::string_view text : kApplierVars) {
    auto v = egraph::parse_var(text);
    if (!v) return core::InternalError{format("invalid variable `{}`: {}", text, v.error().message)};
    vars.emplace(text, *v);
  }
  // std::map::at throws for a name missing from kApplierVars, so every name an applier reads must
  // be listed there.
  auto var = [&](std::string_view text) { return vars.at(text); };

  // The four matrix-vector patterns share this one applier; the form tells the applier which of
  // the three dot-general shapes matched.
  const Applier matrix_vector =
      std::make_shared<DotGeneralApplier>(DotGeneralForm::MatrixVector, var("?vector"), var("?matrix"), var("?axes"));
  const Applier pairwise =
      std::make_shared<DotGeneralApplier>(DotGeneralForm::PairwiseMap, var("?lhs"), var("?rhs"), var("?axes"));
  const Applier product =
      std::make_shared<DotGeneralApplier>(DotGeneralForm::Product, var("?lhs"), var("?rhs"), var("?axes"));
  const Applier affine = std::make_shared<AffineIotaSeqApplier>(var("?start"), var("?stop"), var("?stride"));
  const Applier pad = std::make_shared<Pad2dApplier>(var("?input"), var("?p0"), var("?p1"), var("?zero0"),
                                                     var("?zero1"), var("?zero2"), var("?zero3"));
  const Applier window = std::make_shared<Window2dApplier>(var("?input"), var("?row"), var("?col"), var("?h"),
                                                           var("?w"), var("?p0"), var("?p1"));
  const Applier average = std::make_shared<ReduceWindowAvgApplier>(ReduceWindowAvgApplier::Vars{
      var("?input"), var("?reduce_axes"), var("?h"), var("?w"), var("?row_start"), var("?col_start"),
      var("?stride0"), var("?stride1"), var("?p0"), var("?p1"), var("?row_stop"), var("?col_stop")});
  const Applier conv = std::make_shared<ConvGeneralDilatedApplier>(ConvGeneralDilatedApplier::Vars{
      var("?input"), var("?kernel"), var("?bias"), var("?channel_axes"), var("?row_start"), var("?col_start"),
      var("?stride0"), var("?stride1"), var("?p0"), var("?p1"), var("?h"), var("?w"), var("?lc"), var("?rc"),
      var("?lb"), var("?rb"), var("?row_stop"), var("?col_stop")});

  RwRuleSet set;
  // Parses the pattern, binds it to the applier under the rule's name and appends the result. A
  // parse failure quotes the pattern, and a rewrite failure is prefixed with the family text.
  auto add = [](std::vector<RwRewrite>& group, const RwRuleText& rule, const Applier& applier,
                std::string_view family) -> std::optional<core::InternalError> {
    auto pattern = egraph::parse_pattern<RwLang>(rule.pattern);
    if (!pattern) return core::InternalError{format("invalid pattern `{}`: {}", rule.pattern, pattern.error().message)};
    auto rewrite = egraph::make_rewrite<RwLang, RwAnalysis>(rule.name, std::move(*pattern), applier);
    if (!rewrite) return core::InternalError{format("{}: {}", family, rewrite.error().message)};
    group.push_back(std::move(*rewrite));
    return std::nullopt;
  };
  struct Entry {
    std::vector<RwRewrite>* group;
    const RwRuleText* rule;
    const Applier* applier;
    std::string_view family;
  };
  // One entry per rule text, in the order of the texts, so each group's rewrites keep the order of
  // their table.
  const std::vector<Entry> entries = {
      {&set.dot_general, &kDotGeneral[0], &matrix_vector, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[1], &matrix_vector, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[2], &matrix_vector, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[3], &matrix_vector, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[4], &pairwise, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[5], &pairwise, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[6], &pairwise, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[7], &pairwise, "valid dot-general rewrite"},
      {&set.dot_general, &kDotGeneral[8], &product, "valid dot-general rewrite"},
      {&set.structural, &kStructural[0], &affine, "valid affine-iota seq rewrite"},
      {&set.structural, &kStructural[1], &affine, "valid affine-iota seq rewrite"},
      {&set.structural, &kStructural[2], &affine, "valid affine-iota seq rewrite"},
      {&set.structural, &kStructural[3], &affine, "valid affine-iota seq rewrite"},
      {&set.structural, &kStructural[4], &pad, "valid pad2d rewrite"},
      {&set.structural, &kStructural[5], &pad, "valid zero-row pad2d rewrite"},
      {&set.structural, &kStructural[6], &window, "valid window2d rewrite"},
      {&set.structural, &kStructural[7], &window, "valid window2d rewrite"},
      {&set.structural, &kStructural[8], &window, "valid window2d rewrite"},
      {&set.structural, &kStructural[9], &window, "valid window2d rewrite"},
      {&set.reduce_window, &kReduceWindow[0], &average, "valid reduce-window rewrite"},
      {&set.conv, &kConv[0], &conv, "valid conv rewrite"},
      {&set.conv, &kConv[1], &conv, "valid swapped-bias conv rewrite"},
  };
  for (const Entry& e : entries) {
    // The first failing rule ends the build, and the rewrites added so far are discarded along
    // with set.
    if (auto error = add(*e.group, *e.rule, *e.applier, e.family)) return std::move(*error);
  }
  return set;
}

Expected<std::shared_ptr<const RwRuleSet>, core::InternalError> rw_rule_set() {
  // A failed build leaves the slot empty, so the next call on that thread tries again.
  thread_local std::shared_ptr<const RwRuleSet> slot;
  if (!slot) {
    auto built = build_rw_rule_set();
    if (!built) return std::move(built).error();
    slot = std::make_shared<const RwRuleSet>(std::move(*built));
  }
  return slot;
}

}  // namespace ormik::backends::jax::rewriter
