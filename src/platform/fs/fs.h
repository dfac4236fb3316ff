// Private folders and whole-file writes for caches and dumps.
//
// A folder that holds compiled executables or dumps must not be one that
// another user can redirect or read: `ensure_private_dir` creates what is
// missing with mode 0700 and then checks the folder it opened (not the path
// it was given) before anyone writes into it. Files are then written
// relative to that folder's descriptor, into a fresh temporary file that is
// renamed over the final name, so a planted link is replaced rather than
// written through and readers never see half a file.
//
// Paths are raw bytes, as the operating system takes them. Errors are short
// texts: a reason of our own ("is a symbolic link") or the system's text for
// errno.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/expected.h"

namespace ormik::fs {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct PrivateDirOptions {
  // The folder was named by the user (an environment variable): a symbolic
  // link in its place is followed when the link itself belongs to the
  // effective user. Otherwise any link is refused.
  bool user_link_allowed = false;
  // The folder is the user's own by construction (the per-user fallback):
  // when it exists and belongs to the user, its mode is set back to 0700
  // instead of refusing it for being writable by others.
  bool reset_mode = false;
};

// Creates `path` with its missing parents (each 0700), opens it and checks
// the opened folder: a directory, owned by the effective user, not writable
// by others. The open descriptor, or why not.
Expected<UniqueFd, std::string> ensure_private_dir(std::string_view path, PrivateDirOptions options = {});

// Writes `contents` as the file `name` inside the folder `dir_fd`: into a new
// temporary file (mode 0600, never following a link), then renamed onto
// `name`. On failure the temporary file is removed and `name` is untouched.
Expected<void, std::string> write_file_atomic(int dir_fd, std::string_view name, std::string_view contents);

// The current directory's path; none when it cannot be determined (it was
// removed, or is not reachable).
std::optional<std::string> current_dir();
// $TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();
// `dir` and `name` joined by one "/".
std::string join_path(std::string_view dir, std::string_view name);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace ormik::fs
