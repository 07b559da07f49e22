/*
 * Exercises the file-system layer against a real temporary directory: path cleaning, error texts
 * and their sentinel classes, reads with and without following links and under size caps, in-place
 * and staged writes, and held-directory operations that must stay in the opened directory after
 * its path is redirected by a link. Entries are set up with raw POSIX calls (symlink, mkfifo,
 * truncate, chmod) and checked through the layer's own functions, comparing full error texts and
 * the errno that ErrnoOf recovers. Fault-injection tests wrap OS() in a hook that records each
 * step by name and path and can fail one. Tests needing an unprivileged user skip themselves when
 * none can be had.
 */
#include "internal/platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "testing/faulty_fs.h"
#include "testing/support.h"
#include "testing/unprivileged.h"

namespace ostrel::platform::fs {
namespace {

// The mode of the entry itself through lstat, so a link reports its own bits, not its target's;
// any lstat failure gives 0, which then shows up as a mismatch in the exact comparisons.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // 07777 keeps the setuid, setgid and sticky bits along with rwx, so a stray special bit also
  // fails a comparison such as 0600.
  return st.st_mode & 07777;
}

using ostrel::testing::ScopedUmask;

TEST(FsPaths, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"a//b/../c/", "a/c"}, {"./x", "x"},   {"/../a", "/a"},   {"../../a/..", "../.."},
      {"a/./b/.", "a/b"}, {"/", "/"},           {"a/..", "."}, {"..a/b..", "..a/b.."},
  };
  // At the root '..' is dropped ("/../a" -> "/a"), while a relative path keeps its leading '..'
  // ("../../a/.." -> "../.."); names that merely contain dots ("..a", "b..") are ordinary
  // elements.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  // The leading "." vanishes in the cleaning, and the trailing slash of "/w/" plus the empty part
  // give no "//".
  EXPECT_EQ(Join({".", "boundaries", "README.md"}), "boundaries/README.md");
  EXPECT_EQ(Join({"/w/", "", "taints"}), "/w/taints");
  // With no non-empty part Join returns "", unlike Clean("") which returns ".".
  EXPECT_EQ(Join({"", ""}), "");
  // The trailing slash is dropped before the last element is taken.
  EXPECT_EQ(Base("/w/boundaries/"), "boundaries");
  EXPECT_EQ(Base("x.yaml"), "x.yaml");
}

TEST(FsErrors, PathErrorsReadAsTheOSSaysAndWrapTheirClass) {
  testing::TempDir dir;
  const std::string missing = dir.path() + "/missing";
  // A real failing open, so the text comes from the OS errno; the one error must classify as
  // ErrNotExist and also give back ENOENT.
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(errors::Is(r.error(), ErrNotExist));
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);

  // Built directly: op and path come before the colon, and EEXIST and EACCES map to ErrExist and
  // ErrPermission.
  auto ex = PathError("mkdir", "x", EEXIST);
  EXPECT_EQ(ex.Text(), "mkdir x: file exists");
  EXPECT_TRUE(errors::Is(ex, ErrExist));
  EXPECT_TRUE(errors::Is(PathError("open", "x", EACCES), ErrPermission));
  // A two-path error puts both paths, separated by a space, before the colon.
  EXPECT_EQ(LinkError("rename", "a", "b", ENOENT).Text(), "rename a b: no such file or directory");
}

TEST(FsReading, ListsSortedWithTheEntriesOwnTypes) {
  testing::TempDir dir;
  dir.Write("d/b.yaml", "b");
  dir.Write("d/A.yaml", "a");
  dir.Write("d/sub/x", "x");
  // The link's target b.yaml exists and is regular, yet the listing must report Symlink: the
  // entry's own type, not the target's.
  ASSERT_EQ(::symlink("b.yaml", (dir.path() + "/d/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/d/pipe").c_str(), 0600), 0);

  auto entries = ReadDir(dir.path() + "/d");
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::pair<std::string, Type>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  // "A.yaml" precedes "b.yaml" because uppercase letters sort before lowercase in byte order; the
  // FIFO is Other, not Irregular, on POSIX.
  std::vector<std::pair<std::string, Type>> want = {
      {"A.yaml", Type::Regular}, {"b.yaml", Type::Regular}, {"link", Type::Symlink},
      {"pipe", Type::Other},     {"sub", Type::Directory},
  };
  EXPECT_EQ(got, want);

  EXPECT_EQ(*Lstat(dir.path() + "/d/link"), Type::Symlink);
  // A missing entry is the value NotExist, whereas a missing directory given to ReadDir is an
  // error.
  EXPECT_EQ(*Lstat(dir.path() + "/d/none"), Type::NotExist);
  auto missing = ReadDir(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

TEST(FsReading, WithoutFollowingRefusesLinksAndSpecialFilesWithoutBlocking) {
  testing::TempDir dir;
  dir.Write("real.yaml", "content");
  ASSERT_EQ(::symlink("real.yaml", (dir.path() + "/link.yaml").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe.yaml").c_str(), 0600), 0);

  auto followed = ReadFile(dir.path() + "/link.yaml", Follow::Yes);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "content");

  // With Follow::No the link is refused with ELOOP's text, although its target is a readable
  // regular file.
  auto link = ReadFile(dir.path() + "/link.yaml", Follow::No);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "open " + dir.path() + "/link.yaml: too many levels of symbolic links");

  // The FIFO has no writer, and a plain read-only open of it would wait for one; the refusal
  // returning at all shows the type is checked without blocking.
  auto pipe = ReadFile(dir.path() + "/pipe.yaml", Follow::No);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Text(), "open " + dir.path() + "/pipe.yaml: not a regular file");

  auto real = ReadFile(dir.path() + "/real.yaml", Follow::No);
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, "content");
}

TEST(FsReading, LargeAndEmptyFilesAreReadWhole) {
  testing::TempDir dir;
  std::string big(300000, 'x');
  // One differing byte at offset 12345 shows the content is assembled in order, not merely to the
  // right length.
  big[12345] = 'y';
  dir.Write("big", big);
  dir.Write("empty", "");
  EXPECT_EQ(*ReadFile(dir.path() + "/big"), big);
  // An empty file reads as an empty string, not an error.
  EXPECT_EQ(*ReadFile(dir.path() + "/empty"), "");
}

TEST(FsReading, ACappedReadRefusesALargerFileFromItsSize) {
  testing::TempDir dir;
  const std::string exact = dir.Write("exact", "0123456789");
  // Exactly max bytes passes: only a size greater than max is refused.
  auto read = ReadFile(exact, Follow::No, 10);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "0123456789");
  // Cap 0 with an empty file succeeds, since 0 is not greater than 0.
  EXPECT_EQ(*ReadFile(dir.Write("empty", ""), Follow::No, 0), "");

  // Sparse: were it read, the read would take a while and a gigabyte.
  const std::string big = dir.Write("big", "");
  // truncate makes a sparse file of 1073741824 bytes without writing data, so only a refusal taken
  // from the size can keep the read short.
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 30), 0);
  // 10 is far below the size and (1 << 30) - 1 is one byte short of it, so the boundary is tested
  // from just below as well.
  for (std::size_t max : {std::size_t{10}, (std::size_t{1} << 30) - 1}) {
    auto r = ReadFile(big, Follow::No, max);
    ASSERT_FALSE(r) << max;
    EXPECT_TRUE(errors::Is(r.error(), ErrTooLarge));
    EXPECT_EQ(r.error().Text(), "read " + big + ": file is larger than " + std::to_string(max) + " bytes");
    ASSERT_NE(errors::As<TooLargeInfo>(r.error()), nullptr);
    // Size is the stat size, 1 << 30, not max + 1, because the refusal came from the size before
    // any byte was read.
    EXPECT_EQ(errors::As<TooLargeInfo>(r.error())->Size, std::uint64_t{1} << 30);
  }

  // A file whose size says nothing of its content (it may also grow while it
  // is read) is refused once one byte more than the cap has come.
  ASSERT_EQ(::access("/proc/self/status", R_OK), 0) << "needs /proc";
  // A /proc file reports size 0 in stat, so the size check passes and the cap is met while
  // reading: reading stops after max + 1 = 11 bytes, and Size reports 11.
  auto proc = ReadFile("/proc/self/status", Follow::Yes, 10);
  ASSERT_FALSE(proc);
  EXPECT_TRUE(errors::Is(proc.error(), ErrTooLarge));
  EXPECT_EQ(errors::As<TooLargeInfo>(proc.error())->Size, 11u);
  // With a 1 MiB cap the same file reads whole and has more than 11 bytes, so the refusal above
  // came from the cap.
  EXPECT_GT(ReadFile("/proc/self/status", Follow::Yes, 1 << 20)->size(), 11u);

  // A directory is named by the read, whatever the cap.
  auto directory = ReadFile(dir.path(), Follow::Yes, 1);
  ASSERT_FALSE(directory);
  // The EISDIR text under op "read" is expected rather than the too-large refusal, even with a
  // 1-byte cap.
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": is a directory");
}

TEST(FsWriting, TempFilesAreNewUniqueAndPrivate) {
  testing::TempDir dir;
  // Umask 077 would strip group bits from any mode it applies to, so 0640 surviving below shows
  // Chmod sets bits exactly.
  ScopedUmask mask(077);
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = CreateTemp(dir.path(), "tmp-*");
    ASSERT_TRUE(f) << f.error().Text();
    const std::string name = (*f)->Name();
    // rfind with position 0 tests a prefix: the name must start with the directory joined to the
    // pattern's text before "*".
    EXPECT_EQ(name.rfind(dir.path() + "/tmp-", 0), 0u) << name;
    EXPECT_EQ(modeOf(name), 0600u);
    ASSERT_TRUE((*f)->Chmod(0640));
    ASSERT_TRUE((*f)->Write("hello"));
    ASSERT_TRUE((*f)->Close());
    EXPECT_TRUE((*f)->Close());  // a second close is harmless
    EXPECT_EQ(modeOf(name), 0640u);  // exact bits, the umask does not apply
    names.insert(name);
  }
  // Twenty creations in one directory gave twenty distinct names.
  EXPECT_EQ(names.size(), 20u);

  // A missing parent directory gives ErrNotExist, not a created directory.
  auto nodir = CreateTemp(dir.path() + "/none", "tmp-*");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(errors::Is(nodir.error(), ErrNotExist));
}

TEST(FsWriting, SmallFilesInPlaceNeverThroughALink) {
  testing::TempDir dir;
  // Umask 022 leaves 0600 unchanged, so the first check sees the creation bits as given.
  ScopedUmask mask(022);
  const std::string p = dir.path() + "/marker";
  ASSERT_TRUE(WriteFile(p, "one", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // perm applies only at creation: the file widened to 0644 keeps those bits, while its content
  // "one" is truncated and replaced by "2".
  ASSERT_TRUE(WriteFile(p, "2", 0600));
  EXPECT_EQ(dir.Read("marker"), "2");
  EXPECT_EQ(modeOf(p), 0644u);  // an existing file keeps its bits

  dir.Write("target", "keep");
  ASSERT_EQ(::symlink("target", (dir.path() + "/link").c_str()), 0);
  // The write through the final link fails and the target keeps "keep".
  auto st = WriteFile(dir.path() + "/link", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(dir.Read("target"), "keep");
}

TEST(FsWriting, DirectoriesRenameAndRemove) {
  testing::TempDir dir;
  // Umask 022 leaves 0750 intact, so each created parent should carry 0750; both the top (a) and
  // the bottom (c) are checked.
  ScopedUmask mask(022);
  const std::string deep = dir.path() + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0750));
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  EXPECT_TRUE(MkdirAll(deep, 0750));  // existing is fine

  dir.Write("file", "f");
  // An existing regular file at the path gives ENOTDIR's text under op "mkdir".
  auto notDir = MkdirAll(dir.path() + "/file", 0750);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Text(), "mkdir " + dir.path() + "/file: not a directory");

  dir.Write("from", "new");
  dir.Write("to", "old");
  ASSERT_TRUE(Rename(dir.path() + "/from", dir.path() + "/to"));
  EXPECT_EQ(dir.Read("to"), "new");
  // The first rename moved "from" away, so the second finds nothing; the text names both paths.
  auto gone = Rename(dir.path() + "/from", dir.path() + "/to");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "rename " + dir.path() + "/from " + dir.path() + "/to: no such file or directory");

  ASSERT_TRUE(Remove(dir.path() + "/to"));
  EXPECT_EQ(*Lstat(dir.path() + "/to"), Type::NotExist);
  // Removes the now-empty directory c, leaving a/b in place.
  ASSERT_TRUE(Remove(deep));
  // Removing an entry that is already gone is an error classified ErrNotExist, not a quiet
  // success.
  auto again = Remove(dir.path() + "/to");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrNotExist));
}

TEST(FsWriting, PermissionRefusalIsReported) {
  testing::TempDir dir;
  // 0500 lets its owner search but not write; the write runs as an unprivileged user because root
  // would pass the bit check, and the test is skipped when that user cannot be had.
  ASSERT_TRUE(MkdirAll(dir.path() + "/locked", 0500));
  auto got = testing::AsUnprivilegedUser({dir.path()}, [&] {
    auto st = WriteFile(dir.path() + "/locked/x", "x", 0600);
    if (st) return std::string("written");
    // The outcome, including which sentinel matched, is folded into a string so it reaches the
    // assertion outside the call.
    return (errors::Is(st.error(), ErrPermission) ? "ErrPermission: " : "other: ") + st.error().Text();
  });
  if (!got) GTEST_SKIP() << got.error();
  EXPECT_EQ(*got, "ErrPermission: open " + dir.path() + "/locked/x: permission denied");
  // The refused open created nothing.
  EXPECT_EQ(*Lstat(dir.path() + "/locked/x"), Type::NotExist);
}

TEST(FsWriting, WritableDirAnswersWhatACreationThereWillMeet) {
  testing::TempDir dir;
  const std::string open = dir.path() + "/open";
  ASSERT_TRUE(MkdirAll(open, 0700));
  // The value is the longest name the directory takes; the next two writes show it is exact: *max
  // letters are accepted, *max + 1 fail with ENAMETOOLONG.
  auto max = WritableDir(open);
  ASSERT_TRUE(max.has_value()) << max.error().Text();
  // The longest name it gives is the longest the directory takes.
  EXPECT_TRUE(WriteFile(open + "/" + std::string(*max, 'a'), "x", 0600));
  auto tooLong = WriteFile(open + "/" + std::string(*max + 1, 'a'), "x", 0600);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(ErrnoOf(tooLong.error()), ENAMETOOLONG);

  // Executable, so that even root's check gets past the bits to the type.
  ASSERT_TRUE(WriteFile(dir.path() + "/file", "x", 0700));
  // A regular file is "not a directory" under op "access".
  auto file = WritableDir(dir.path() + "/file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "access " + dir.path() + "/file: not a directory");
  // A missing path is ENOENT's text and classifies as ErrNotExist.
  auto missing = WritableDir(dir.path() + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "access " + dir.path() + "/missing: no such file or directory");
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));

  ASSERT_TRUE(MkdirAll(dir.path() + "/locked", 0500));
  auto got = testing::AsUnprivilegedUser({dir.path()}, [&] {
    auto locked = WritableDir(dir.path() + "/locked");
    auto writable = WritableDir(open);
    return (locked ? std::string("locked is writable") : locked.error().Text()) + " | " +
           (writable ? std::string("open is writable") : writable.error().Text());
  });
  if (!got) GTEST_SKIP() << got.error();
  // The 0500 directory is refused for its bits while the open one, checked in the same call,
  // passes, so the refusal is not just the user lacking access everywhere.
  EXPECT_EQ(*got, "access " + dir.path() + "/locked: permission denied | open is writable");
}

TEST(FsHeldDirectory, OpensAndCreatesBelowWithoutFollowingLinks) {
  testing::TempDir dir;
  ScopedUmask mask(022);
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ((*root)->Name(), dir.path());

  // Duplicate slashes, "." and the trailing slash are cleaned away in Name, and every missing
  // component is created with 0750.
  auto deep = (*root)->OpenBelow("a//./b/c/", 0750);
  ASSERT_TRUE(deep) << deep.error().Text();
  EXPECT_EQ((*deep)->Name(), dir.path() + "/a/b/c");
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0750u);
  EXPECT_EQ(modeOf(dir.path() + "/a/b/c"), 0750u);
  // Existing directories are opened as they are: perm 0700 is not applied and b keeps 0750.
  auto again = (*root)->OpenBelow("a/b", 0700);  // existing directories are opened as they are
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0750u);

  ASSERT_TRUE(MkdirAll(dir.path() + "/elsewhere", 0755));
  ASSERT_EQ(::symlink("../elsewhere", (dir.path() + "/a/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir.path() + "/a/dangling").c_str()), 0);
  dir.Write("a/file", "f");
  struct C {
    std::string rel;
    std::string text;
    int err;
  };
  const std::string a = dir.path() + "/a";
  // Each link is refused with ELOOP, whether final, in the middle or dangling, and the text names
  // the component where the walk stopped rather than the whole rel; a regular file in the middle
  // gives ENOTDIR.
  const C cases[] = {
      {"a/link", "open " + a + "/link: too many levels of symbolic links", ELOOP},
      {"a/link/x", "open " + a + "/link: too many levels of symbolic links", ELOOP},
      {"a/dangling/x", "open " + a + "/dangling: too many levels of symbolic links", ELOOP},
      {"a/file/x", "open " + a + "/file: not a directory", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto d = (*root)->OpenBelow(c.rel, 0750);
    ASSERT_FALSE(d) << c.rel;
    EXPECT_EQ(d.error().Text(), c.text);
    EXPECT_EQ(ErrnoOf(d.error()), c.err) << c.rel;
  }
  // Nothing was created through the link inside elsewhere.
  EXPECT_EQ(*Lstat(dir.path() + "/elsewhere/x"), Type::NotExist);
  // A ".." segment is refused even when it would lead back to the same directory.
  EXPECT_FALSE((*root)->OpenBelow("a/../a", 0750));
}

TEST(FsHeldDirectory, WritesStayInTheDirectoryThatWasOpened) {
  testing::TempDir dir;
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root);
  auto sub = (*root)->OpenBelow("sub", 0750);
  ASSERT_TRUE(sub);
  // The directory is moved away and a link to elsewhere takes its name.
  ASSERT_TRUE(MkdirAll(dir.path() + "/elsewhere", 0750));
  // sub's path is renamed to moved and a link to elsewhere takes its name, so any step that
  // resolved the path again would land in elsewhere.
  ASSERT_TRUE(Rename(dir.path() + "/sub", dir.path() + "/moved"));
  ASSERT_EQ(::symlink("elsewhere", (dir.path() + "/sub").c_str()), 0);

  auto f = (*sub)->CreateTemp("tmp-*");
  ASSERT_TRUE(f) << f.error().Text();
  // Name keeps the path the directory was opened under, sub/tmp-..., although the file now lives
  // in moved.
  EXPECT_EQ((*f)->Name().rfind(dir.path() + "/sub/tmp-", 0), 0u) << (*f)->Name();
  ASSERT_TRUE((*f)->Write("data"));
  ASSERT_TRUE((*f)->Close());
  // Rename takes names inside the directory, so the temp file's full Name is reduced with Base.
  ASSERT_TRUE((*sub)->Rename(Base((*f)->Name()), "file"));
  EXPECT_EQ(dir.Read("moved/file"), "data");
  EXPECT_EQ(*Lstat(dir.path() + "/elsewhere/file"), Type::NotExist);

  auto gone = (*sub)->Rename("none", "file");
  ASSERT_FALSE(gone);
  // Error texts join the opened path, sub, with the names, not the current location moved.
  EXPECT_EQ(gone.error().Text(),
            "rename " + dir.path() + "/sub/none " + dir.path() + "/sub/file: no such file or directory");
  ASSERT_TRUE((*sub)->Remove("file"));
  EXPECT_EQ(*Lstat(dir.path() + "/moved/file"), Type::NotExist);
  auto again = (*sub)->Remove("file");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrNotExist));

  auto missing = OpenDir(dir.path() + "/none");
  ASSERT_FALSE(missing);
  // OpenDir on a missing path is ErrNotExist.
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

// Opening without creating: what exists is opened as OpenBelow would, a
// link is refused and a missing component is "does not exist", with nothing
// made on the way.
TEST(FsHeldDirectory, OpensExistingDirectoriesOnlyAndNeverThroughALink) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "/a/b", 0750));
  ASSERT_TRUE(MkdirAll(dir.path() + "/elsewhere", 0750));
  ASSERT_EQ(::symlink("../elsewhere", (dir.path() + "/a/link").c_str()), 0);
  dir.Write("a/file", "f");
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root);
  auto b = (*root)->Open("a/b");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->Name(), dir.path() + "/a/b");

  const std::string a = dir.path() + "/a";
  struct C {
    std::string rel;
    std::string text;
    int err;
  };
  const C cases[] = {
      {"a/link", "open " + a + "/link: too many levels of symbolic links", ELOOP},
      {"a/file", "open " + a + "/file: not a directory", ENOTDIR},
      {"a/none/deeper", "open " + a + "/none: no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    auto d = (*root)->Open(c.rel);
    ASSERT_FALSE(d) << c.rel;
    EXPECT_EQ(d.error().Text(), c.text);
    EXPECT_EQ(ErrnoOf(d.error()), c.err) << c.rel;
  }
  EXPECT_TRUE(errors::Is((*root)->Open("a/none").error(), ErrNotExist));
  // Open created nothing on the way.
  EXPECT_EQ(*Lstat(a + "/none"), Type::NotExist);
  EXPECT_FALSE((*root)->Open("a/../a"));
}

// Every step by name stays in the directory that was opened, although its
// path now leads through a link to somewhere else; links inside it are
// neither read nor written through.
TEST(FsHeldDirectory, ReadsWritesListsAndRemovesByName) {
  testing::TempDir dir;
  ScopedUmask mask(022);
  ASSERT_TRUE(MkdirAll(dir.path() + "/d/sub", 0750));
  ASSERT_TRUE(MkdirAll(dir.path() + "/elsewhere", 0750));
  dir.Write("elsewhere/victim", "outside");
  dir.Write("d/one", "1");
  ::chmod((dir.path() + "/d/one").c_str(), 0640);
  ASSERT_EQ(::symlink("../elsewhere/victim", (dir.path() + "/d/link").c_str()), 0);
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root);
  auto d = (*root)->Open("d");
  ASSERT_TRUE(d);
  // After d is held its path is moved and replaced by a link to elsewhere, where the victim file
  // lives.
  ASSERT_TRUE(Rename(dir.path() + "/d", dir.path() + "/moved"));
  ASSERT_EQ(::symlink("elsewhere", (dir.path() + "/d").c_str()), 0);

  auto entries = (*d)->ReadDir();
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> listed;
  for (const auto& e : *entries) listed.push_back(e.name + ":" + std::to_string(static_cast<int>(e.type)));
  EXPECT_EQ(listed, (std::vector<std::string>{"link:" + std::to_string(static_cast<int>(Type::Symlink)),
                                              "one:" + std::to_string(static_cast<int>(Type::Regular)),
                                              "sub:" + std::to_string(static_cast<int>(Type::Directory))}));
  // Listed again from the start.
  EXPECT_EQ((*d)->ReadDir()->size(), 3u);

  auto one = (*d)->Lstat("one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->type, Type::Regular);
  EXPECT_EQ(one->perm, 0640u);
  EXPECT_EQ((*d)->Lstat("link")->type, Type::Symlink);
  EXPECT_EQ((*d)->Lstat("none")->type, Type::NotExist);

  EXPECT_EQ(*(*d)->ReadFile("one", kNoLimit), "1");
  // Cap 0 refuses the 1-byte file with ErrTooLarge.
  auto big = (*d)->ReadFile("one", 0);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrTooLarge));
  auto linked = (*d)->ReadFile("link", kNoLimit);
  ASSERT_FALSE(linked);
  // The link is refused even though its target is a regular file.
  EXPECT_EQ(linked.error().Text(), "open " + dir.path() + "/d/link: too many levels of symbolic links");

  ASSERT_TRUE((*d)->WriteFile("one", "22", 0600));
  EXPECT_EQ(dir.Read("moved/one"), "22");
  // The existing file keeps 0640 although perm 0600 was given.
  EXPECT_EQ(modeOf(dir.path() + "/moved/one"), 0640u);  // an existing file keeps its bits
  ASSERT_TRUE((*d)->WriteFile("two", "", 0600));
  // The new file gets 0600, untouched by umask 022.
  EXPECT_EQ(modeOf(dir.path() + "/moved/two"), 0600u);
  EXPECT_FALSE((*d)->WriteFile("link", "x", 0600));
  // The refused write left the file outside the directory unchanged.
  EXPECT_EQ(dir.Read("elsewhere/victim"), "outside");

  // RemoveDir refuses a regular file.
  EXPECT_FALSE((*d)->RemoveDir("one"));
  ASSERT_TRUE((*d)->RemoveDir("sub"));
  EXPECT_EQ(*Lstat(dir.path() + "/moved/sub"), Type::NotExist);
  auto gone = (*d)->RemoveDir("sub");
  ASSERT_FALSE(gone);
  // The text uses op "remove" and the opened path d/sub, not moved/sub.
  EXPECT_EQ(gone.error().Text(), "remove " + dir.path() + "/d/sub: no such file or directory");
  EXPECT_TRUE(errors::Is(gone.error(), ErrNotExist));
  EXPECT_EQ(*Lstat(dir.path() + "/elsewhere/victim"), Type::Regular);
}

// A rename from one held directory into another lands in the directory that
// was opened, not where its path leads now.
TEST(FsHeldDirectory, RenamesFromOneHeldDirectoryIntoAnother) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "/stage", 0750));
  ASSERT_TRUE(MkdirAll(dir.path() + "/cat", 0750));
  ASSERT_TRUE(MkdirAll(dir.path() + "/elsewhere", 0750));
  dir.Write("stage/tmp-1", "new");
  dir.Write("cat/x", "old");
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root);
  auto stage = (*root)->Open("stage");
  auto cat = (*root)->Open("cat");
  ASSERT_TRUE(stage && cat);
  // cat's path is moved and replaced by a link to elsewhere, so the rename must land in moved.
  ASSERT_TRUE(Rename(dir.path() + "/cat", dir.path() + "/moved"));
  ASSERT_EQ(::symlink("elsewhere", (dir.path() + "/cat").c_str()), 0);

  ASSERT_TRUE((*stage)->RenameInto("tmp-1", **cat, "x"));
  EXPECT_EQ(dir.Read("moved/x"), "new");
  EXPECT_EQ(*Lstat(dir.path() + "/elsewhere/x"), Type::NotExist);
  auto gone = (*stage)->RenameInto("tmp-1", **cat, "x");
  ASSERT_FALSE(gone);
  // The source is gone after the first rename; the text joins each held directory's opened path
  // with its own name.
  EXPECT_EQ(gone.error().Text(),
            "rename " + dir.path() + "/stage/tmp-1 " + dir.path() + "/cat/x: no such file or directory");

  // Through the fault-injecting wrapper the same rename reaches the real directories.
  std::vector<std::string> seen;
  // The hook records each step with its path and lets every one through by returning an empty
  // Status.
  testing::FaultyFileSystem watched(OS(), [&](testing::FaultyFileSystem::Op op, const std::string& path) -> Status {
    seen.push_back(std::string(testing::OpName(op)) + " " + path);
    return {};
  });
  dir.Write("stage/tmp-2", "newer");
  auto wroot = watched.OpenDir(dir.path());
  ASSERT_TRUE(wroot);
  auto wstage = (*wroot)->Open("stage");
  auto wmoved = (*wroot)->Open("moved");
  ASSERT_TRUE(wstage && wmoved);
  ASSERT_TRUE((*wstage)->RenameInto("tmp-2", **wmoved, "x"));
  EXPECT_EQ(dir.Read("moved/x"), "newer");
  // The two Open calls through the wrapped root are reported as opendir of their joined paths, and
  // the rename once, under the source's joined path.
  EXPECT_EQ(seen, (std::vector<std::string>{"opendir " + dir.path(), "opendir " + dir.path() + "/stage",
                                            "opendir " + dir.path() + "/moved",
                                            "rename " + dir.path() + "/stage/tmp-2"}));
}

TEST(FsFaultInjection, TheHookSeesEveryStepAndItsFailureStopsTheStep) {
  testing::TempDir dir;
  std::vector<std::string> seen;
  const errors::Error injected = errors::New("injected");
  // Captured by reference so the failing step can be switched to Rename before the second part.
  testing::FaultyFileSystem::Op failOn = testing::FaultyFileSystem::Op::Write;
  testing::FaultyFileSystem faulty(OS(), [&](testing::FaultyFileSystem::Op op, const std::string&) -> Status {
    seen.emplace_back(testing::OpName(op));
    if (op == failOn) return errors::Fail(injected);
    return {};
  });
  auto f = faulty.CreateTemp(dir.path(), "tmp-*");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Chmod(0600));
  auto w = (*f)->Write("data");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().SameAs(injected));
  // Close still succeeds after the injected write failure.
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(dir.Read(Base((*f)->Name())), "");  // the failed write never reached the disk

  failOn = testing::FaultyFileSystem::Op::Rename;
  // The injected failure stops the rename, and the following lstat through the wrapper, itself
  // recorded as a step, finds no "final".
  EXPECT_FALSE(faulty.Rename((*f)->Name(), dir.path() + "/final"));
  EXPECT_EQ(*faulty.Lstat(dir.path() + "/final"), Type::NotExist);
  // Every step reaches the hook in call order, the failed ones included.
  EXPECT_EQ(seen, (std::vector<std::string>{"createtemp", "chmod", "write", "close", "rename", "lstat"}));

  // A held directory reports its steps under their joined paths.
  std::vector<std::string> paths;
  testing::FaultyFileSystem watched(OS(), [&](testing::FaultyFileSystem::Op op, const std::string& path) -> Status {
    paths.push_back(std::string(testing::OpName(op)) + " " + path);
    return {};
  });
  auto root = watched.OpenDir(dir.path());
  ASSERT_TRUE(root);
  auto sub = (*root)->OpenBelow("s", 0750);
  ASSERT_TRUE(sub);
  auto g = (*sub)->CreateTemp("tmp-*");
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Close());
  ASSERT_TRUE((*sub)->Rename(Base((*g)->Name()), "x"));
  ASSERT_TRUE((*sub)->Remove("x"));
  // OpenBelow is reported as mkdirall of the joined path, CreateTemp as createtemp of the
  // directory, and close and rename under the temp file's full Name.
  EXPECT_EQ(paths, (std::vector<std::string>{"opendir " + dir.path(), "mkdirall " + dir.path() + "/s",
                                             "createtemp " + dir.path() + "/s", "close " + (*g)->Name(),
                                             "rename " + (*g)->Name(), "remove " + dir.path() + "/s/x"}));
}

}  // namespace
TEST(FsReading, DevicesAndPipesAreRefusedEvenThroughALink) {
  testing::TempDir dir;
  const std::string link = dir.path() + "/.gitignore";
  // The link leads to /dev/zero, which never ends; Follow::Yes still refuses it as not a regular
  // file, so the read cannot run on.
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  auto r = ReadFile(link, Follow::Yes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + link + ": not a regular file");
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is refused with Follow::Yes as well, and the call returns instead of waiting for a
  // writer.
  EXPECT_FALSE(ReadFile(fifo, Follow::Yes).has_value());
}

}  // namespace ostrel::platform::fs
