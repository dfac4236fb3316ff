"""Model subclasses: their methods compiled at class definition, the
generated training program installed as `learn`, and the class statements
refused on the way."""
import sys

import numpy as np
import pytest

import ormik

LINEAR = """\
from ormik import Model, Tensor


class Linear(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g


class OnlyPredict(Model):
    def predict(x: float, w: float) -> float:
        return x * w


class Outer:
    class Inner(Model):
        def predict(x: float, w: float) -> float:
            return x * w


class NoUpdate(Model):
    def predict(x: float, w: float) -> float:
        return x * w

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        return (yhat - y).sum()
"""


@pytest.fixture
def models(load_module):
    return load_module(LINEAR)


def test_methods_become_ops_and_learn_is_installed(models):
    cls = models.Linear
    for name in ("predict", "loss", "update", "learn"):
        assert type(cls.__dict__[name]) is ormik.OP, name
    # OPs are no descriptors: class and instance give the same object.
    assert cls.learn is cls().learn
    assert cls.predict is cls().predict


def test_a_model_without_loss_and_update_cannot_learn(models):
    assert type(models.OnlyPredict.predict) is ormik.OP
    assert "learn" not in models.NoUpdate.__dict__
    for cls, name in ((models.OnlyPredict, "OnlyPredict"), (models.Outer.Inner, "Outer.Inner"), (models.NoUpdate, "NoUpdate")):
        with pytest.raises(NotImplementedError) as info:
            cls.learn(1, 2, batch_size=3)
        assert str(info.value) == f"`{name}` cannot learn yet--needs `loss` and `update`."


BAD_CLASSES = """\
from ormik import Model, Tensor


class Valid(Model):
    def predict(x: float, w: float) -> float:
        return x * w


def define_missing():
    class NoPredict(Model):
        def loss(yhat: Tensor[float][[4]], y: Tensor[float][[4]]) -> float:
            return (yhat - y).sum()


def define_inherited():
    class Sub(Valid):
        pass


def define_number():
    class Number(Model):
        predict = 3


def define_half_optimizer():
    class Half(Model):
        def predict(x: float, w: float) -> float:
            return x * w

        def inflate(w: float) -> float:
            return w


def define_half_optimizer_bad_predict():
    class HalfBad(Model):
        def predict(x: float, w: float) -> float:
            return x + "a"

        def inflate(w: float) -> float:
            return w


def define_three_parameter_update():
    class Three(Model):
        def predict(x: float, w: float) -> float:
            return x * w

        def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
            return (yhat - y).sum()

        def update(w: float, g: float, h: float) -> float:
            return w - g


def define_mismatched_loss():
    class Mismatch(Model):
        def predict(x: float, w: float) -> float:
            return x * w

        def loss[n](yhat: Tensor[float][[n, 2]], y: Tensor[float][[n]]) -> float:
            return yhat.sum()

        def update(w: float, g: float) -> float:
            return w - g


def define_static():
    class Static(Model):
        @staticmethod
        def predict(x: float, w: float) -> float:
            return x * w


def define_with_keyword():
    class Keyword(Model, x=1):
        def predict(x: float, w: float) -> float:
            return x * w
"""


@pytest.fixture
def bad(load_module):
    return load_module(BAD_CLASSES)


@pytest.mark.parametrize(
    "define, error, message",
    [
        ("define_missing", TypeError, "Model `define_missing.<locals>.NoPredict` needs a `predict` method."),
        ("define_inherited", TypeError, "Model `define_inherited.<locals>.Sub` needs a `predict` method."),
        ("define_number", TypeError, "define_number.<locals>.Number.predict must be callable"),
        (
            "define_half_optimizer",
            TypeError,
            "Model `define_half_optimizer.<locals>.Half` must provide both `inflate` and `deflate` if it provides "
            "either.",
        ),
        ("define_three_parameter_update", TypeError, "`update` expects 2 arguments, but got 3"),
        (
            "define_mismatched_loss",
            TypeError,
            "invalid arguments: `loss` first parameter must be `predict`'s return type with one leading batch "
            "dimension; expected `Tensor[f64][[n]]`, found `Tensor[f64][[n, 2]]`",
        ),
    ],
)
def test_class_statements_refused(bad, define, error, message):
    with pytest.raises(error) as info:
        getattr(bad, define)()
    assert str(info.value) == message


def test_predict_error_comes_before_the_optimizer_pair(bad):
    with pytest.raises(TypeError) as info:
        bad.define_half_optimizer_bad_predict()
    assert "must provide both" not in str(info.value)
    assert 'x + "a"' in str(info.value)


def test_methods_compiled_before_a_failure_stay_replaced(load_module):
    m = load_module(
        """\
        from ormik import Model


        class Grab:
            owner = None

            def __set_name__(self, owner, name):
                Grab.owner = owner


        def define():
            class Half(Model):
                grab = Grab()

                def predict(x: float, w: float) -> float:
                    return x * w

                def inflate(w: float) -> float:
                    return w
        """
    )
    with pytest.raises(TypeError):
        m.define()
    namespace = m.Grab.owner.__dict__
    assert type(namespace["predict"]) is ormik.OP
    assert type(namespace["inflate"]) is ormik.OP


def test_errors_of_the_interpreter_and_of_inspect_pass_unchanged(bad):
    with pytest.raises(TypeError) as info:
        bad.define_with_keyword()
    assert "takes no keyword arguments" in str(info.value)
    # `inspect` unwraps a staticmethod to read its source; the wrapper then
    # has no `__code__`, and that error leaves the class statement as it is.
    with pytest.raises(AttributeError) as info:
        bad.define_static()
    assert str(info.value).startswith("'staticmethod' object has no attribute '__code__'")


def test_the_namespace_must_be_a_mapping(load_module):
    m = load_module(
        """\
        from ormik import Model


        class Meta(type):
            namespace = None

            @property
            def __dict__(cls):
                return Meta.namespace


        class Broken:
            @property
            def __class__(self):
                raise RuntimeError("no class")


        def predict(x: float, w: float) -> float:
            return x * w


        def define():
            class M(Model, metaclass=Meta):
                pass
            return M
        """
    )
    m.Meta.namespace = 5
    with pytest.raises(TypeError) as info:
        m.define()
    assert str(info.value) == "'int' object is not an instance of 'Mapping'"

    reported = []
    old_hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        m.Meta.namespace = m.Broken()
        with pytest.raises(TypeError) as info:
            m.define()
    finally:
        sys.unraisablehook = old_hook
    assert str(info.value).endswith("object is not an instance of 'Mapping'")
    assert [str(r.exc_value) for r in reported] == ["no class"]

    # A plain dict passes at once; the methods are read from it.
    m.Meta.namespace = {"predict": m.predict}
    assert type(m.define().predict) is ormik.OP


def test_learn_refuses_a_batch_size_below_one(models):
    learn = models.Linear.learn
    for call in (
        lambda: learn(None, None, None, 100, batch_size=0),
        lambda: learn(None, None, None, 100, 0),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "`learn` batch_size must be at least 1, found `0`"
    with pytest.raises(TypeError) as info:
        learn(None, None, None, 100, batch_size=-(2**70))
    assert str(info.value) == f"`learn` batch_size must be at least 1, found `{-(2**70)}`"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((100, 0, 3), {}, "expected at most 5 arguments, but got 6"),
        ((100, 0), {"batch_size": 4}, "got multiple values for argument `batch_size`"),
        ((100,), {"batch_size": 0, "epochs": 1}, "got unexpected keyword argument `epochs`"),
    ],
)
def test_learn_reports_a_binding_error_before_the_batch_size(models, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        models.Linear.learn(None, None, None, *args, **kwargs)
    assert str(info.value).endswith(message)


def test_learn_reports_a_short_call_before_the_batch_size(models):
    # revs is missing: the call is short, whatever the batch size.
    xs, ys, w = np.zeros((4, 3)), np.zeros(4), np.zeros(3)
    for args, kwargs in (((xs, ys, w), {"batch_size": 0}), ((xs, ys), {"p": w, "batch_size": -1})):
        with pytest.raises(TypeError) as info:
            models.Linear.learn(*args, **kwargs)
        assert "expects 5 arguments, but got" in str(info.value)
