#include "zentor/package_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "zentor/private_dir.hpp"
#include "ztest/process.hpp"

using namespace zentor;
using ztest::TempDir;

namespace {
void WriteSize(const std::string& path, size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'x'); }

BinInfo Entry(const std::string& path, const std::string& name, uint64_t offset, uint64_t size) {
  BinInfo b;
  b.path = path;
  b.name = name;
  b.fileIndex = std::to_string(static_cast<int32_t>(offset));  // as the reader writes them
  b.fileSize = std::to_string(static_cast<int32_t>(size));
  return b;
}
}  // namespace

TEST(PackageFileProblem, EveryReasonAndNoBlocking) {
  TempDir dir;
  WriteSize(dir.file("ok.fwpkg"), 100);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::string sparse = dir.file("sparse");
  WriteSize(sparse, 0);
  ASSERT_EQ(::truncate(sparse.c_str(), kPackageMaxFileSize + 1), 0);
  const struct { std::string path; FileProblem want; } rows[] = {
      {dir.file("ok.fwpkg"), FileProblem::None},   {dir.file("none"), FileProblem::Missing},
      {"", FileProblem::Missing},                  {dir.file("ok.fwpkg/x"), FileProblem::Missing},
      {dir.path(), FileProblem::NotRegular},       {dir.file("fifo"), FileProblem::NotRegular},
      {"/dev/zero", FileProblem::NotRegular},      {sparse, FileProblem::TooLarge},
  };
  for (const auto& r : rows) EXPECT_EQ(PackageFileProblem(r.path), r.want) << r.path;
  if (::geteuid() != 0) {  // root reads any file
    ASSERT_EQ(::chmod(dir.file("ok.fwpkg").c_str(), 0), 0);
    EXPECT_EQ(PackageFileProblem(dir.file("ok.fwpkg")), FileProblem::Unreadable);
  }
  EXPECT_EQ(PackageProblemLine("/p/x", FileProblem::TooLarge), "Package \"/p/x\" cannot be used: too large");

  // The reader never blocks on a FIFO either, and refuses it like a missing file.
  FileProblem p = FileProblem::None;
  EXPECT_EQ(OpenRegularFile(dir.file("fifo"), &p), -1);
  EXPECT_EQ(p, FileProblem::NotRegular);
  BinList list;
  std::string name;
  EXPECT_TRUE(ParseFirmwarePackage(dir.file("fifo"), list, name).empty());
  EXPECT_TRUE(list.empty());
}

TEST(CheckImageRanges, FirstEntryOutsideItsFileIsNamedWithTheShortfall) {
  TempDir dir;
  const std::string a = dir.file("a.fwpkg"), b = dir.file("b.bin");
  WriteSize(a, 1000);
  WriteSize(b, 10);
  const struct { BinList list; std::string want; } rows[] = {
      {{Entry(a, "L", 0, 1000), Entry(b, "", 0, 10), Entry(a, "E", 999, 1)}, ""},  // exactly to the end
      // An entry of no bytes is named, wherever it points (in its file or past its end).
      {{Entry(a, "L", 0, 10), Entry(a, "App", 10, 0)},
       "Image 2 \"App\" of \"" + a + "\" has a length of 0: nothing to burn"},
      {{Entry(b, "", 4096, 0)}, "Image 1 of \"" + b + "\" has a length of 0: nothing to burn"},
      {{Entry(a, "L", 0, 10), Entry(a, "App", 900, 101)},
       "Image 2 \"App\" of \"" + a + "\" lies past the end of the file: bytes 900 to 1001 of a 1000-byte file, "
       "1 bytes short"},
      // Offsets and sizes past 2 GiB (negative in the list's text) do not wrap.
      {{Entry(b, "", 0xFFFFFFF0u, 0x20)},
       "Image 1 of \"" + b + "\" lies past the end of the file: bytes 4294967280 to 4294967312 of a 10-byte file, "
       "4294967302 bytes short"},
      {{Entry(a, "L", 0, 1), Entry(dir.file("gone"), "X", 0, 0)},
       "Image 2 \"X\" of \"" + dir.file("gone") + "\" cannot be read: missing"},
      {{Entry(dir.path(), "D", 0, 0)}, "Image 1 \"D\" of \"" + dir.path() + "\" cannot be read: not a regular file"},
  };
  for (const auto& r : rows) EXPECT_EQ(CheckImageRanges(r.list), r.want);
}

// A whole file longer than 32 bits can say (sparse files) is refused by its full length, which
// would otherwise pass the range check clamped to 4294967295 bytes; the largest length that fits
// passes.
TEST(CheckImageRanges, ALengthPast32BitsIsRefusedNotClamped) {
  TempDir dir;
  const auto sparse = [&](const char* name, uint64_t size) {
    const std::string p = dir.file(name);
    WriteSize(p, 0);
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    BinInfo b;
    b.path = p;
    b.fileSize = std::to_string(size);
    return b;
  };
  const BinInfo edge = sparse("edge.bin", kMaxImageBytes);
  const BinInfo over = sparse("over.bin", kMaxImageBytes + 101);
  BinInfo hex = over;
  hex.fileSize = "0x100000064";
  const struct { BinList list; std::string want; } rows[] = {
      {{edge}, ""},
      {{edge, over},
       "Image 2 of \"" + over.path +
           "\" is too large to send: a length of 4294967396 bytes, more than the 4294967295 one image can hold"},
      {{hex},
       "Image 1 of \"" + over.path +
           "\" is too large to send: a length of 0x100000064 bytes, more than the 4294967295 one image can hold"},
  };
  for (const auto& r : rows) EXPECT_EQ(CheckImageRanges(r.list), r.want);
}

// A package's names and the paths a peer or a command line gives may hold line ends and other
// control characters; the refusal stays one line.
TEST(CheckImageRanges, ControlCharactersInNamesAndPathsStayOnOneLine) {
  TempDir dir;
  const std::string a = dir.file("a\nb\x7f.fwpkg");
  WriteSize(a, 100);
  const std::string shown = dir.file("a\\x0Ab\\x7F.fwpkg");
  const struct { BinList list; std::string want; } rows[] = {
      {{Entry(a, "c\nG\r\x01", 90, 20)},
       "Image 1 \"c\\x0AG\\x0D\\x01\" of \"" + shown + "\" lies past the end of the file: bytes 90 to 110 of a "
       "100-byte file, 10 bytes short"},
      {{Entry(a, "\t", 0, 0)}, "Image 1 \"\\x09\" of \"" + shown + "\" has a length of 0: nothing to burn"},
      {{Entry(dir.file("x\ny"), "\xe4\xb8\xad\n", 0, 1)},  // UTF-8 kept, the line end escaped
       "Image 1 \"\xe4\xb8\xad\\x0A\" of \"" + dir.file("x\\x0Ay") + "\" cannot be read: missing"},
  };
  for (const auto& r : rows) EXPECT_EQ(CheckImageRanges(r.list), r.want);
  EXPECT_EQ(PackageProblemLine("/p/a\r\nb", FileProblem::Missing), "Package \"/p/a\\x0D\\x0Ab\" cannot be used: missing");
}

TEST(PrivateDir, OnlyTheUsersOwnClosedRealFolder) {
  TempDir dir;
  const std::string d = dir.file("d");
  const mode_t old = ::umask(0);
  EXPECT_EQ(MakePrivateDir(d, "crash folder", 022), "");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // whatever the umask
  EXPECT_EQ(MakePrivateDir(d, "crash folder", 022), "");  // an existing good one is kept

  ASSERT_EQ(::chmod(d.c_str(), 0750), 0);
  EXPECT_EQ(PrivateDirProblem(d, "ports folder", 022), "");
  EXPECT_EQ(PrivateDirProblem(d, "peer folder", 077), "peer folder " + d + " is open to other users");
  ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
  EXPECT_EQ(PrivateDirProblem(d, "ports folder", 022), "ports folder " + d + " is writable by other users");

  ASSERT_EQ(::symlink(d.c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(MakePrivateDir(dir.file("link"), "crash folder", 022),
            "crash folder " + dir.file("link") + " is a symbolic link");
  WriteSize(dir.file("f"), 1);
  EXPECT_EQ(PrivateDirProblem(dir.file("f"), "x", 022), "x " + dir.file("f") + " is not a directory");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    EXPECT_EQ(PrivateDirProblem(d, "data folder", 022), "data folder " + d + " is not owned by this user");
  }
}
