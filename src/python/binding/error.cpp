#include "python/binding/error.h"

#include "platform/base/format.h"

namespace ormik::binding {

FetchedError fetch_error() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  return {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
}

void restore_error(FetchedError err) noexcept {
  PyErr_Restore(err.type.release(), err.value.release(), err.traceback.release());
}

bool pending_error_is_droppable() noexcept {
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

bool drop_pending_error() noexcept {
  if (!pending_error_is_droppable()) return false;
  PyErr_Clear();
  return true;
}

namespace {

// Whether `str(value)` is exactly `text`; false, with no error left, when
// it cannot be read.
bool shows_text(PyObject* value, PyObject* text) noexcept {
  Ref shown = Ref::steal(PyObject_Str(value));
  int same = shown && PyUnicode_Check(shown.get()) ? PyUnicode_Compare(shown.get(), text) == 0 : 0;
  PyErr_Clear();
  return same;
}

// An exception that renders its own fields rather than `args` (JAX's runtime
// errors do) is made anew of its type from `text`, keeping its traceback,
// cause, context and notes, when that gives one that shows the text;
// otherwise `value` stays.
Ref remade_with(Ref value, PyObject* text) noexcept {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  Ref made = Ref::steal(PyObject_CallFunctionObjArgs(type, text, nullptr));
  if (!made || Py_TYPE(made.get()) != Py_TYPE(value.get()) || !shows_text(made.get(), text)) {
    PyErr_Clear();
    return value;
  }
  if (Ref tb = Ref::steal(PyException_GetTraceback(value.get()))) PyException_SetTraceback(made.get(), tb.get());
  // Each getter's new reference is stolen by its setter; setting a cause
  // also sets `__suppress_context__`, so that is copied after it.
  PyException_SetCause(made.get(), PyException_GetCause(value.get()));
  PyException_SetContext(made.get(), PyException_GetContext(value.get()));
  for (const char* name : {"__suppress_context__", "__notes__"}) {
    Ref attr = Ref::steal(PyObject_GetAttrString(value.get(), name));
    if (!attr || PyObject_SetAttrString(made.get(), name, attr.get()) != 0) PyErr_Clear();
  }
  return made;
}

}  // namespace

void append_to_pending_error(std::string_view suffix, bool once) noexcept {
  FetchedError err = fetch_error();
  if (!err) return;
  auto amend = [&]() -> bool {
    if (!err.value) return false;
    Ref text = Ref::steal(PyObject_Str(err.value.get()));
    if (!text || !PyUnicode_Check(text.get())) return false;
    Ref tail = Ref::steal(PyUnicode_DecodeUTF8(suffix.data(), static_cast<Py_ssize_t>(suffix.size()), "replace"));
    if (!tail) return false;
    if (once) {
      const Py_ssize_t end = PyUnicode_GetLength(text.get());
      const Py_ssize_t there = PyUnicode_Tailmatch(text.get(), tail.get(), 0, end, 1);
      if (there < 0) return false;
      if (there == 1) return true;
    }
    Ref message = Ref::steal(PyUnicode_Concat(text.get(), tail.get()));
    if (!message) return false;
    Ref args = Ref::steal(PyTuple_Pack(1, message.get()));
    if (!args || PyObject_SetAttrString(err.value.get(), "args", args.get()) != 0) return false;
    if (!shows_text(err.value.get(), message.get())) err.value = remade_with(err.value, message.get());
    return true;
  };
  if (!amend()) PyErr_Clear();
  restore_error(std::move(err));
}

bool utf8_of(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool str_of(PyObject* obj, std::string& out) {
  Ref text = Ref::steal(PyObject_Str(obj));
  return text && utf8_of(text.get(), out);
}

namespace {

std::string type_name_of(PyObject* type) {
  std::string name;
  Ref n = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  if (!n || !utf8_of(n.get(), name)) {
    PyErr_Clear();
    name = "<unknown>";
  }
  return name;
}

}  // namespace

std::string render_exception(PyObject* value) {
  FetchedError outer = fetch_error();  // str() must not see a pending error
  std::string out = type_name_of(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  out += ": ";
  std::string text;
  if (str_of(value, text)) {
    out += text;
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  if (outer) restore_error(std::move(outer));
  return out;
}

std::string render_error(const FetchedError& err) {
  if (err.value) return render_exception(err.value.get());
  return type_name_of(err.type.get()) + ": <exception str() failed>";
}

void rewrap_pending_error(std::string_view message_format) {
  if (!pending_error_is_droppable()) return;
  FetchedError err = fetch_error();
  std::string message = format(message_format, render_error(err));
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

PyObject* internal_error_type() noexcept {
  // Made once and kept for the life of the process.
  static PyObject* type = nullptr;
  if (!type) type = PyErr_NewException("ormik.InternalError", PyExc_BaseException, nullptr);
  return type;
}

void raise_internal_error(std::string_view message) noexcept {
  PyObject* type = internal_error_type();
  if (!type) Py_FatalError("uncaught panic at ffi boundary");
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) {
    PyErr_Clear();
    text = PyUnicode_FromString("internal error (message not representable)");
    if (!text) Py_FatalError("uncaught panic at ffi boundary");
  }
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

namespace {

// False, with the write's error left set, when `keep_interrupts` and that
// error must not be dropped; an error pending before is kept as it was and
// nothing of the write then stays.
bool write_stderr(std::string_view line, bool keep_interrupts) noexcept {
  FetchedError pending = fetch_error();
  const bool had_pending = static_cast<bool>(pending);
  bool kept = false;
  // Borrowed; None or missing when the interpreter has no stderr.
  PyObject* stream = PySys_GetObject("stderr");
  if (stream && stream != Py_None) {
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
    Ref result;
    if (text) result = Ref::steal(PyObject_CallMethod(stream, "write", "O", text.get()));
    if (!result) {
      kept = keep_interrupts && !had_pending && !pending_error_is_droppable();
      if (!kept) PyErr_Clear();
    }
  }
  if (had_pending) restore_error(std::move(pending));
  return !kept;
}

}  // namespace

void write_stderr_line(std::string_view line) noexcept { write_stderr(line, false); }

bool write_stderr_line_keeping_interrupts(std::string_view line) noexcept { return write_stderr(line, true); }

}  // namespace ormik::binding
