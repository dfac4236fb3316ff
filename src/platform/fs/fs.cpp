/*
 * Creates and vets private directories, then writes whole files into them through a directory
 * descriptor. ensure_private_dir makes the missing parents and the target with mode 0700. It opens
 * the target without following a final link, following one only when allowed and owned by the
 * effective user, then checks the opened descriptor. write_file_atomic takes that descriptor,
 * creates an exclusive temporary file, writes it fully and renames it over the name, removing the
 * temporary file on failure. UniqueFd closes each descriptor on every early return.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ormik::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Closes the held descriptor before taking the other's; the self test keeps a self-move from
    // closing the descriptor it would keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be `buf`.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(err, buf, sizeof buf);
#else
  // The XSI variant returns nonzero on failure and leaves buf unset, so the bare number is
  // reported instead.
  if (strerror_r(err, buf, sizeof buf) != 0) return "error " + std::to_string(err);
  return buf;
#endif
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Adds a slash only when dir lacks one: an empty dir yields just name, and "/" with "b" yields
  // "/b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (t && *t) return t;
  return "/tmp";
}

std::optional<std::string> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer was too short, so it doubles and retries; any other error yields
    // none.
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

namespace {

// mkdir that accepts an existing entry; the checks come later.
Expected<void, std::string> make_dir(const std::string& path) {
  // EEXIST is accepted even when the entry is a file or a link; the later open and check_dir
  // reject those.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return unexpected(errno_text(errno));
}

// Creates every missing folder above the last component of `path`.
Expected<void, std::string> make_parents(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  size_t last = path.rfind('/', end - 1);
  // For "/a/b/c", last is 4 and the loop creates "/a" then "/a/b". A path with no slash before its
  // last component, or only a leading one, has no parents to create.
  if (last == std::string_view::npos || last == 0) return {};
  for (size_t pos = 1; pos <= last; ++pos) {
    // Acts only on the first slash of a run, so "a/b//c" makes "a/b" once instead of also trying
    // "a/b/".
    if (path[pos] != '/' || path[pos - 1] == '/') continue;
    if (auto r = make_dir(std::string(path.substr(0, pos))); !r) return r;
  }
  return {};
}

Expected<void, std::string> check_dir(int fd, bool reset_mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(std::string("is not a directory"));
  // Compares with the effective user, who created the folder, so a folder another user already
  // made at the path is refused.
  if (st.st_uid != ::geteuid()) return unexpected(std::string("is owned by another user"));
  // reset_mode replaces the test for others' write bit with a chmod to exactly 0700. It runs only
  // after the ownership test has passed, so another user's folder is never changed.
  if (reset_mode && (st.st_mode & 07777) != 0700) {
    if (::fchmod(fd, 0700) != 0) return unexpected(errno_text(errno));
    return {};
  }
  // Only the others' write bit is refused; a group-writable folder passes.
  if (st.st_mode & S_IWOTH) return unexpected(std::string("is writable by other users"));
  return {};
}

}  // namespace

Expected<UniqueFd, std::string> ensure_private_dir(std::string_view path, PrivateDirOptions options) {
  // An empty path is reported as a missing file.
  if (path.empty()) return unexpected(errno_text(ENOENT));
  if (auto r = make_parents(path); !r) return unexpected(std::move(r).error());
  // Without trailing slashes: "link/" would make the open follow the link.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string p(path.substr(0, end));
  if (auto r = make_dir(p); !r) return unexpected(std::move(r).error());

  // O_NOFOLLOW makes the open fail when the last component is a link. The checks then run on this
  // descriptor rather than the path, so swapping the path afterwards cannot change what was
  // checked.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    struct stat st {};
    // lstat finds out why the open failed; if lstat fails too, the open's own errno is reported.
    if (::lstat(p.c_str(), &st) != 0) return unexpected(errno_text(err));
    if (S_ISLNK(st.st_mode)) {
      if (!options.user_link_allowed || st.st_uid != ::geteuid())
        return unexpected(std::string("is a symbolic link"));
      // This open follows the link. The link's owner was checked, and check_dir still vets the
      // folder it leads to.
      fd = UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) {
        return unexpected(errno == ENOTDIR ? std::string("is not a directory") : errno_text(errno));
      }
    } else if (!S_ISDIR(st.st_mode)) {
      return unexpected(std::string("is not a directory"));
    } else {
      return unexpected(errno_text(err));
    }
  }
  if (auto r = check_dir(fd.get(), options.reset_mode); !r) return unexpected(std::move(r).error());
  return fd;
}

namespace {

Expected<void, std::string> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Expected<void, std::string> write_file_atomic(int dir_fd, std::string_view name, std::string_view contents) {
  // Shared by every call in the process so that threads pick distinct names, while the pid keeps
  // processes apart.
  static std::atomic<unsigned long> counter{0};
  std::string final_name(name);
  std::string tmp;
  UniqueFd fd;
  // A name taken by a concurrent writer (or a leftover) is skipped; the
  // counter makes the next one new.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    // Short whatever `name` is: a name near the length limit still fits.
    tmp = ".ormik-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    // O_EXCL fails on an existing name instead of opening it, and O_NOFOLLOW refuses a link at the
    // temporary name.
    fd = UniqueFd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return unexpected(errno_text(errno));
  }
  // Sixteen taken names in a row are reported as EEXIST.
  if (!fd) return unexpected(errno_text(EEXIST));

  auto fail = [&](std::string why) -> Expected<void, std::string> {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return unexpected(std::move(why));
  };
  if (auto r = write_all(fd.get(), contents); !r) return fail(std::move(r).error());
  // release comes first so UniqueFd does not close the descriptor a second time; close is tested
  // because a write error may surface only there.
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  // The rename replaces a link or file at the final name instead of writing through it; a folder
  // there makes it fail, and the temporary file is removed.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, final_name.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace ormik::fs
