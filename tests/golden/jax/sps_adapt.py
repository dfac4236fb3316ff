import jax
import jax.numpy as jnp

def __ormik_reduce_window_avg(x, window_dimensions, window_strides, padding):
    return __ormik_reduce_window_avg_impl(window_dimensions, window_strides, padding)(x)

def __ormik_reduce_window_avg_impl(window_dimensions, window_strides, padding):
    __ormik_window_h, __ormik_window_w = [int(__ormik_dim) for __ormik_dim in window_dimensions]
    __ormik_stride_h, __ormik_stride_w = [int(__ormik_dim) for __ormik_dim in window_strides]
    (__ormik_pad_h_lo, __ormik_pad_h_hi), (__ormik_pad_w_lo, __ormik_pad_w_hi) = [
        (int(__ormik_lo), int(__ormik_hi)) for __ormik_lo, __ormik_hi in padding
    ]
    __ormik_window_size = __ormik_window_h * __ormik_window_w

    @jax.custom_vjp
    def __ormik_inner(x):
        __ormik_sum = jax.lax.reduce_window(
            x,
            jnp.asarray(0, dtype=jnp.result_type(x)),
            jax.lax.add,
            (__ormik_window_h, __ormik_window_w),
            (__ormik_stride_h, __ormik_stride_w),
            ((__ormik_pad_h_lo, __ormik_pad_h_hi), (__ormik_pad_w_lo, __ormik_pad_w_hi)),
        )
        return __ormik_sum / jnp.asarray(__ormik_window_size, dtype=jnp.result_type(__ormik_sum))

    def __ormik_inner_fwd(x):
        return __ormik_inner(x), x.shape

    def __ormik_inner_bwd(input_shape, cotangent):
        __ormik_padded_shape = (
            input_shape[0] + __ormik_pad_h_lo + __ormik_pad_h_hi,
            input_shape[1] + __ormik_pad_w_lo + __ormik_pad_w_hi,
        )
        __ormik_grad = jnp.zeros(__ormik_padded_shape, dtype=cotangent.dtype)
        __ormik_scaled = cotangent / jnp.asarray(__ormik_window_size, dtype=cotangent.dtype)
        for __ormik_window_i in range(__ormik_window_h):
            for __ormik_window_j in range(__ormik_window_w):
                __ormik_grad = __ormik_grad.at[
                    __ormik_window_i:__ormik_window_i + cotangent.shape[0] * __ormik_stride_h:__ormik_stride_h,
                    __ormik_window_j:__ormik_window_j + cotangent.shape[1] * __ormik_stride_w:__ormik_stride_w,
                ].add(__ormik_scaled)
        return (__ormik_grad[
            __ormik_pad_h_lo:__ormik_pad_h_lo + input_shape[0],
            __ormik_pad_w_lo:__ormik_pad_w_lo + input_shape[1],
        ],)

    __ormik_inner.defvjp(__ormik_inner_fwd, __ormik_inner_bwd)
    return __ormik_inner
def main(__ormik_rng_key, p):
    __ormik_rng_split_tree = (lambda __ormik_rng_leaves, __ormik_rng_treedef: (lambda __ormik_rng_keys: (__ormik_rng_keys[0], jax.tree_util.tree_unflatten(__ormik_rng_treedef, list(__ormik_rng_keys[1:]))))(jax.random.split(__ormik_rng_key, (len(__ormik_rng_leaves) + 1))))(*jax.tree_util.tree_flatten(p))
    __ormik_rng_next_key = __ormik_rng_split_tree[0]
    __ormik_rng_key_tree = __ormik_rng_split_tree[1]
    def main__adapt_helper__0(__ormik_rng_key, leaf):
        __ormik_rng_split = jax.random.split(__ormik_rng_key)
        __ormik_rng_next_key = __ormik_rng_split[0]
        __ormik_rng_subkey = __ormik_rng_split[1]
        main__adapt_helper__0__tmp0 = jax.random.uniform(__ormik_rng_subkey, shape=tuple([]), minval=0.0, maxval=1.0, dtype=jnp.float64)
        main__adapt_helper__0__tmp1 = (leaf + main__adapt_helper__0__tmp0)
        return main__adapt_helper__0__tmp1
    main__tmp0 = jax.tree_util.tree_map(main__adapt_helper__0, __ormik_rng_key_tree, p)
    return (__ormik_rng_next_key, main__tmp0)
