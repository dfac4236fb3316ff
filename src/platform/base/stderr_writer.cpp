/*
 * Sends each line to an installable writer function, or, when none is set, writes it to stderr and
 * flushes.
 */
#include "platform/base/stderr_writer.h"

#include <atomic>
#include <cstdio>

namespace ormik {

namespace {
std::atomic<StderrWriter> g_writer{nullptr};
}

// Returns the writer it replaces so a caller can restore it.
StderrWriter set_stderr_writer(StderrWriter writer) { return g_writer.exchange(writer, std::memory_order_acq_rel); }

void write_stderr(std::string_view line) {
  if (StderrWriter w = g_writer.load(std::memory_order_acquire)) {
    w(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ormik
