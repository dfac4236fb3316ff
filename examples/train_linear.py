"""Trains a linear model with the `learn` program that ormik generates from
its `predict`, `loss` and `update`, one epoch per call, and prints the loss
over the whole data set after each epoch."""
import numpy as np

from ormik import Model, Tensor


class Linear(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g


rng = np.random.default_rng(0)
xs = rng.standard_normal((64, 3))
w_true = np.array([1.5, -2.0, 0.5])
ys = xs @ w_true


def total_loss(w):
    # `predict` takes one sample; given all 64 it maps over them.
    return float(Linear.loss(Linear.predict(xs, w), ys))


w = np.zeros(3)
print(f"epoch 0: loss {total_loss(w):10.6f}")
for epoch in range(1, 7):
    # One epoch of 16 steps on batches of 4. The same arguments' types on
    # every call (`revs` is the constant 1) reuse one compiled program.
    w = Linear.learn(xs, ys, w, 1, batch_size=4)
    print(f"epoch {epoch}: loss {total_loss(w):10.6f}")
print("learnt w =", np.round(np.asarray(w), 3), " true w =", w_true)
