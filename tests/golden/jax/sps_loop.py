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
def main(__ormik_rng_key, acc0):
    __ormik_rng_loop_init = (0, acc0)
    __ormik_rng_loop_init_counter = __ormik_rng_loop_init[0]
    __ormik_rng_loop_init_carry = __ormik_rng_loop_init[1]
    def main__loopy_cond__0(s):
        main__loopy_cond__0__tmp0 = s[0]
        main__loopy_cond__0__tmp1 = (main__loopy_cond__0__tmp0 < 3)
        return main__loopy_cond__0__tmp1
    def main__loopy_body__1(s__ormik_rng_state):
        __ormik_rng_loop_counter = s__ormik_rng_state[0]
        __ormik_rng_loop_pair = s__ormik_rng_state[1]
        __ormik_rng_key = __ormik_rng_loop_pair[0]
        __ormik_rng_loop_carry = __ormik_rng_loop_pair[1]
        s = (__ormik_rng_loop_counter, __ormik_rng_loop_carry)
        i = s[0]
        acc = s[1]
        __ormik_rng_split = jax.random.split(__ormik_rng_key)
        __ormik_rng_next_key = __ormik_rng_split[0]
        __ormik_rng_subkey = __ormik_rng_split[1]
        main__loopy_body__1__tmp0 = jax.random.uniform(__ormik_rng_subkey, shape=tuple([3]), minval=0.0, maxval=1.0, dtype=jnp.float64)
        main__loopy_body__1__tmp1 = (i + 1)
        main__loopy_body__1__tmp2 = (acc * 10.0)
        main__loopy_body__1__tmp3 = (main__loopy_body__1__tmp2 + main__loopy_body__1__tmp0)
        __ormik_rng_loop_result = (main__loopy_body__1__tmp1, main__loopy_body__1__tmp3)
        __ormik_rng_loop_counter_0 = __ormik_rng_loop_result[0]
        __ormik_rng_loop_carry_0 = __ormik_rng_loop_result[1]
        return (__ormik_rng_loop_counter_0, (__ormik_rng_next_key, __ormik_rng_loop_carry_0))
    def __ormik_rng_loop_result__fori_body(i, carry):
        state = (i, carry)
        next_state = main__loopy_body__1(state)
        return next_state[1]
    __ormik_rng_loop_result__init = (__ormik_rng_loop_init_counter, (__ormik_rng_key, __ormik_rng_loop_init_carry))
    __ormik_rng_loop_result = (3, jax.lax.fori_loop(__ormik_rng_loop_result__init[0], 3, __ormik_rng_loop_result__fori_body, __ormik_rng_loop_result__init[1]))
    __ormik_rng_loop_counter = __ormik_rng_loop_result[0]
    __ormik_rng_loop_pair = __ormik_rng_loop_result[1]
    __ormik_rng_next_key = __ormik_rng_loop_pair[0]
    __ormik_rng_loop_carry = __ormik_rng_loop_pair[1]
    main__tmp0 = (__ormik_rng_loop_counter, __ormik_rng_loop_carry)
    main__tmp1 = main__tmp0[1]
    return (__ormik_rng_next_key, main__tmp1)
