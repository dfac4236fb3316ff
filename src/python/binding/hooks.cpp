// Hooks through which the interpreter-free core reaches the interpreter,
// installed when the library loads: letting go of and re-taking the
// interpreter lock while a process lock is busy, and writing lines to
// `sys.stderr`.
#include "platform/base/stderr_writer.h"
#include "platform/sync/process_lock.h"
#include "python/binding/error.h"

namespace ormik::binding {
namespace {

void* release_gil() { return PyEval_SaveThread(); }
void retake_gil(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }
void stderr_line(std::string_view line) { write_stderr_line(line); }

const bool kHooksInstalled = [] {
  sync::set_gil_hooks({release_gil, retake_gil});
  set_stderr_writer(stderr_line);
  return true;
}();

}  // namespace
}  // namespace ormik::binding
