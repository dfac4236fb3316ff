// Python errors at the boundary: taking the pending exception out of the
// interpreter and putting it back, deciding which failures may be dropped,
// rendering an exception as one line of text, the module's internal-error
// class, and the one-line writer to `sys.stderr`.
//
// Functions here that touch the interpreter need its lock.
#pragma once

#include <string>
#include <string_view>

#include "python/binding/ref.h"

namespace ormik::binding {

// The pending exception, normalised, with its traceback attached to the
// value so that restoring it shows where it was raised.
struct FetchedError {
  Ref type;
  Ref value;
  Ref traceback;
  explicit operator bool() const noexcept { return static_cast<bool>(type); }
};

// Clears the error indicator and returns what it held (empty when nothing).
FetchedError fetch_error() noexcept;
// Sets the error indicator to `err`, replacing whatever it held.
void restore_error(FetchedError err) noexcept;

// Failures that the system may swallow or re-wrap: `Exception` subclasses
// other than `MemoryError`. A Ctrl-C, `SystemExit`, `GeneratorExit` or an
// exhausted heap always reaches the caller unchanged.
bool pending_error_is_droppable() noexcept;
// Clears the pending error when it is droppable; returns whether it did.
bool drop_pending_error() noexcept;

// "{type name}: {str(value)}", or "{type name}: <exception str() failed>".
// Never leaves an error set.
std::string render_exception(PyObject* value);
std::string render_error(const FetchedError& err);

// When the pending error is droppable, replaces it by
// `TypeError(format(message_format, rendered error))`; otherwise leaves it.
void rewrap_pending_error(std::string_view message_format);

// Adds `suffix` to the pending exception's message: its `args` become the
// one-element tuple (str(exception) + suffix,), keeping its type and
// traceback. An exception whose str() does not show its `args` is made anew
// of its type from the new text where that shows it. When str() fails or
// gives no `str`, or `args` cannot be set, the exception stays exactly as it
// was and the secondary failure is dropped. Nothing happens without a
// pending exception. With `once`, a message that already ends with `suffix`
// (an error passed up through a nested call that added it) is left as it is.
void append_to_pending_error(std::string_view suffix, bool once = false) noexcept;

// The UTF-8 text of a `str` object; false with the error set otherwise.
bool utf8_of(PyObject* text, std::string& out);
// `str(obj)` as UTF-8; false with the error set.
bool str_of(PyObject* obj, std::string& out);

// The class of internal errors: a direct subclass of `BaseException`, so
// that `except Exception` lets a broken invariant of the module through.
// Made on first use, once per process; null with an error set on failure.
PyObject* internal_error_type() noexcept;
// Raises the internal-error class with `message`. A failure to raise ends
// the process: nothing sound is left to report it with.
void raise_internal_error(std::string_view message) noexcept;

// Writes `line` to `sys.stderr` as one `write` call, however long. A failure
// of the write is dropped and a pending exception is left as it was.
void write_stderr_line(std::string_view line) noexcept;
// The same, except that a Ctrl-C or a lack of memory while writing, with no
// exception pending before, is left set: false then.
bool write_stderr_line_keeping_interrupts(std::string_view line) noexcept;

}  // namespace ormik::binding
