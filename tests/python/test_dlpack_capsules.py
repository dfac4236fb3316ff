"""Tensors read from DLPack capsules built by hand with ctypes."""
import ctypes

import pytest

import ormik


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint32),
        ("minor", ctypes.c_uint32),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


assert DLManagedTensorVersioned.dl_tensor.offset == 32

Destructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, Destructor]


class Producer:
    """Speaks DLPack only through `__dlpack__`: no shape, no dtype."""

    def __init__(self, ndim=1, dims=(4,), dtype=(2, 32, 1), name=b"dltensor", null_shape=False, versioned=False):
        self.destroyed = 0
        self.made = 0
        self.name = name
        self.dims = (ctypes.c_int64 * max(len(dims), 1))(*dims)
        managed = DLManagedTensorVersioned() if versioned else DLManagedTensor()
        t = managed.dl_tensor
        t.ndim = ndim
        t.dtype = DLDataType(*dtype)
        if not null_shape:
            t.shape = ctypes.cast(self.dims, ctypes.POINTER(ctypes.c_int64))
        self.managed = managed

        @Destructor
        def destroy(_capsule):
            self.destroyed += 1

        self.destroy = destroy

    def __dlpack__(self):
        self.made += 1
        return capsule_new(ctypes.addressof(self.managed), self.name, self.destroy)


class Raising:
    def __dlpack__(self):
        raise ValueError("no capsule today")


@pytest.mark.parametrize(
    "producer, outcome",
    [
        (Producer(name=b"other"), "`__dlpack__` returned a capsule that is not named `dltensor` or `dltensor_versioned`"),
        (Producer(ndim=-1, dims=()), "DLPack tensor has negative rank `-1`"),
        (Producer(ndim=2, dims=(2, 3), null_shape=True), "DLPack tensor has a null shape pointer for a non-scalar value"),
        (Producer(ndim=0, dims=(), null_shape=True), 0),
        (Producer(ndim=3, dims=(2, -3, -4)), "DLPack tensor has negative shape dimension `-3`"),
        (Producer(dtype=(2, 32, 4)), "DLPack vector dtype lanes are not supported: code=2, bits=32, lanes=4"),
        (Producer(dtype=(4, 32, 1)), "unsupported DLPack dtype: code=4, bits=32, lanes=1"),
        (Producer(dtype=(4, 16, 1)), 4),
        (Producer(ndim=2, dims=(5, 2), dtype=(6, 8, 1)), 5),
        (Producer(ndim=2, dims=(3, 7), name=b"dltensor_versioned", versioned=True), 3),
    ],
)
def test_capsule_road(producer, outcome):
    if isinstance(outcome, str):
        with pytest.raises(TypeError) as info:
            ormik.Tensor(producer)
        assert str(info.value) == outcome
    else:
        t = ormik.Tensor(producer)
        assert t.to_tensor() is producer
        if outcome == 0:
            with pytest.raises(TypeError, match="0-d"):
                len(t)
        else:
            assert len(t) == outcome
    # The capsule is released unconsumed, once per conversion.
    assert producer.made == 1
    assert producer.destroyed == 1


def test_a_raising_dlpack_is_reported():
    with pytest.raises(TypeError) as info:
        ormik.Tensor(Raising())
    assert str(info.value) == "`Tensor` failed to read metadata from `__dlpack__`: ValueError: no capsule today"


@pytest.mark.parametrize("where", ["attribute", "shape", "call"])
def test_interrupts_pass_through_unchanged(where):
    class Interrupting:
        def __getattribute__(self, name):
            if where == "attribute" and name == "__dlpack__":
                raise KeyboardInterrupt
            if where == "shape" and name == "shape":
                raise KeyboardInterrupt
            return object.__getattribute__(self, name)

        def __dlpack__(self):
            if where == "call":
                raise KeyboardInterrupt
            raise ValueError("unreachable")

    with pytest.raises(KeyboardInterrupt):
        ormik.Tensor(Interrupting())


def test_a_memory_error_is_not_swallowed():
    class Exhausted:
        def __getattr__(self, name):
            raise MemoryError

    with pytest.raises(MemoryError):
        ormik.Tensor(Exhausted())
