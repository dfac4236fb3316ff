/*
 * Tests ensure_private_dir, write_file_atomic and the path helpers inside a fresh mkdtemp folder
 * for each test. Cases build each hazard directly: links, world-writable folders, files in place
 * of folders, and folders or links owned by another user. They then compare the exact error texts
 * returned. The ownership test needs root to chown and is skipped otherwise. The write tests count
 * the entries left in the dump folder to show that no temporary file remains.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ormik::fs {
namespace {

// A fresh folder under the temporary directory, removed with its contents.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = temp_dir() + "/ormik-fs-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so root_ takes the finished name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // Removes the folder and everything the test left in it, links and open folders included.
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string path(std::string_view name) const { return join_path(root_, name); }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Keeps only the permission bits, so results compare directly with 0700 or 0600; lstat reports
    // a link itself, not its target.
    return st.st_mode & 07777;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_;
};

TEST_F(FsTest, CreatesMissingFoldersPrivately) {
  // The doubled and trailing slashes exercise the run skipping in make_parents and the trimming in
  // ensure_private_dir.
  std::string target = path("a/b//c/");
  auto fd = ensure_private_dir(target);
  ASSERT_TRUE(fd) << fd.error();
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(path(p)), 0700u) << p;
  // An existing, private folder is fine, and so is a relative path.
  EXPECT_TRUE(ensure_private_dir(target));
  auto cwd = current_dir();
  ASSERT_TRUE(cwd);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // Relative paths: "a/b/c" already exists, while "d" has no parent to create and is made
  // directly.
  EXPECT_TRUE(ensure_private_dir("a/b/c"));
  EXPECT_TRUE(ensure_private_dir("d"));
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  EXPECT_EQ(mode_of(path("d")), 0700u);
}

TEST_F(FsTest, RefusesFoldersOthersCouldRedirectOrWriteInto) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("open").c_str(), 0777), 0);
  { std::ofstream(path("file")) << "x"; }

  struct Case {
    const char* name;
    PrivateDirOptions options;
    const char* error;  // null: accepted
  };
  // "link/" is refused like "link" because trailing slashes are trimmed before the no-follow open.
  // "file" passes mkdir as EEXIST and then fails the type test. "file/sub" fails in mkdir, so it
  // gets the system's ENOTDIR text.
  const Case cases[] = {
      {"link", {}, "is a symbolic link"},
      {"link/", {}, "is a symbolic link"},
      {"link", {.user_link_allowed = true}, nullptr},
      {"open", {}, "is writable by other users"},
      {"file", {}, "is not a directory"},
      {"file/sub", {}, "Not a directory"},
  };
  for (const Case& c : cases) {
    auto fd = ensure_private_dir(path(c.name), c.options);
    if (c.error) {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(fd) << c.name << ": " << fd.error();
    }
  }
  // A followed link still leads to a folder that must pass the checks.
  ASSERT_EQ(::symlink(path("open").c_str(), path("link-open").c_str()), 0);
  // The link passes as the user's own, but the folder it leads to has mode 0777, so check_dir
  // refuses it.
  auto fd = ensure_private_dir(path("link-open"), {.user_link_allowed = true});
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), "is writable by other users");
}

TEST_F(FsTest, RefusesFoldersAndLinksOfAnotherUser) {
  // Giving a folder to another user takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(::mkdir(path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(path("mine").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("mine").c_str(), path("their-link").c_str()), 0);
  ASSERT_EQ(::lchown(path("their-link").c_str(), 65534, 65534), 0);

  auto a = ensure_private_dir(path("theirs"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "is owned by another user");
  // The link belongs to another user, so it is refused even though its target is the caller's own
  // folder.
  auto b = ensure_private_dir(path("their-link"), {.user_link_allowed = true});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "is a symbolic link");
  // The per-user fallback of another user is not reclaimed either.
  auto c = ensure_private_dir(path("theirs"), {.reset_mode = true});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "is owned by another user");
}

TEST_F(FsTest, ResetModeTightensTheUsersOwnFolder) {
  ASSERT_EQ(::mkdir(path("fallback").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("fallback").c_str(), 0777), 0);
  // The folder exists at mode 0777; reset_mode sets it back to 0700 instead of refusing it.
  ASSERT_TRUE(ensure_private_dir(path("fallback"), {.reset_mode = true}));
  EXPECT_EQ(mode_of(path("fallback")), 0700u);
}

TEST_F(FsTest, AtomicWriteReplacesAPlantedLinkAndLeavesItsTargetAlone) {
  auto dir = ensure_private_dir(path("dump"));
  ASSERT_TRUE(dir);
  { std::ofstream(path("victim")) << "precious"; }
  // A link planted at the final name points outside the dump folder.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("dump/main.py").c_str()), 0);

  ASSERT_TRUE(write_file_atomic(dir->get(), "main.py", "print(1)\n"));
  // The target keeps its content because the rename replaced the link instead of writing through
  // it.
  EXPECT_EQ(read(path("victim")), "precious");
  EXPECT_EQ(read(path("dump/main.py")), "print(1)\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path("dump/main.py").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Rewriting keeps the last complete content and leaves no temporary file.
  ASSERT_TRUE(write_file_atomic(dir->get(), "main.py", "print(2)\n"));
  EXPECT_EQ(read(path("dump/main.py")), "print(2)\n");
  // Exactly one entry left shows that the temporary file was renamed away.
  EXPECT_EQ(std::system(("test $(ls -A '" + path("dump") + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(FsTest, AnyNameTheFolderTakesCanBeWritten) {
  auto dir = ensure_private_dir(path("dump"));
  ASSERT_TRUE(dir);
  std::string longest(255, 'n');  // NAME_MAX: the temporary name must be shorter
  // Passes because the temporary name is built only from the pid and counter, never from name.
  ASSERT_TRUE(write_file_atomic(dir->get(), longest, "text"));
  EXPECT_EQ(read(path("dump/" + longest)), "text");
}

TEST_F(FsTest, AFailedWriteLeavesNothingBehind) {
  auto dir = ensure_private_dir(path("gone"));
  ASSERT_TRUE(dir);
  // Removing the folder after it was opened leaves a descriptor to a deleted directory, so
  // creating the temporary file fails with ENOENT.
  ASSERT_EQ(::rmdir(path("gone").c_str()), 0);
  auto r = write_file_atomic(dir->get(), "x.py", "text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errno_text(ENOENT));

  // A target that is a folder cannot be replaced; the temporary file goes.
  auto dump = ensure_private_dir(path("dump"));
  ASSERT_TRUE(dump);
  ASSERT_EQ(::mkdir(path("dump/taken").c_str(), 0700), 0);
  // renameat cannot replace a folder, and the failure path unlinks the temporary file, leaving
  // only "taken".
  ASSERT_FALSE(write_file_atomic(dump->get(), "taken", "text"));
  EXPECT_EQ(std::system(("test $(ls -A '" + path("dump") + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(FsPaths, JoinAndDirectories) {
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  // A root directory keeps its single slash.
  EXPECT_EQ(join_path("/", "b"), "/b");
  auto cwd = current_dir();
  ASSERT_TRUE(cwd);
  // getcwd yields an absolute path.
  EXPECT_EQ(cwd->front(), '/');
  EXPECT_FALSE(temp_dir().empty());
}

}  // namespace
}  // namespace ormik::fs
