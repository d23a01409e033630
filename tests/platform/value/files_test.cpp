#include "platform/value/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>

#include "tests/support/sys_support.h"

namespace platform {
namespace {

using testing::HasSubstr;

// A name that is no regular file is refused at once, named with what it is, whether read,
// appended to or replaced; none of them waits for a peer (an open of a FIFO would).
TEST(RegularFiles, OtherKindsAreRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("revert.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.file("sock");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo, "a FIFO"},
      {socketPath, "a socket"},
      {"/dev/null", "a character device"},
      {dir.path(), "a folder"},
  };
  for (const auto& c : cases) {
    const std::string said = "\"" + c.path + "\" is " + c.kind + ", not a regular file";
    for (const auto& act : std::initializer_list<std::function<void()>>{
             [&] { readRegularFile(c.path); },
             [&] { writeRegularFile(c.path, "x", true); },
             [&] { writeRegularFile(c.path, "x", false); },
         }) {
      try {
        act();
        ADD_FAILURE() << "no error for " << c.path;
      } catch (const NotRegularFile& e) {
        EXPECT_EQ(e.what(), said);
      }
    }
  }
  ::close(sock);
  // A symbolic link is followed unless the opener says otherwise.
  const std::string target = dir.write("target", "kept\n");
  std::filesystem::create_symlink(target, dir.file("link"));
  EXPECT_EQ(readRegularFile(dir.file("link")), "kept\n");
  try {
    openRegularFile(dir.file("link"), O_WRONLY | O_APPEND | O_NOFOLLOW);
    ADD_FAILURE() << "a link opened";
  } catch (const NotRegularFile& e) {
    EXPECT_THAT(e.what(), HasSubstr("link\" is a symbolic link, not a regular file"));
  }
  EXPECT_EQ(testsupport::readFile(target), "kept\n");
}

TEST(RegularFiles, ReadWriteAndAppend) {
  testsupport::TempDir dir;
  const std::string path = dir.file("a.tf");
  EXPECT_EQ(readRegularFile(path), std::nullopt);
  writeRegularFile(path, "one\n", true);
  writeRegularFile(path, "two\n", true);
  EXPECT_EQ(readRegularFile(path), "one\ntwo\n");
  writeRegularFile(path, "three\n", false);
  EXPECT_EQ(readRegularFile(path), "three\n");
  // Open and read stay blocking once the file is known to be regular.
  const int fd = openRegularFile(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  EXPECT_THROW(writeRegularFile(dir.file("no/folder/x"), "x", true), std::runtime_error);
}

// What was checked is what is read: a file open for reading keeps its bytes whatever its name
// becomes (here a FIFO, which an open by name would wait on for ever), and a symbolic link is
// refused, unread, where the reader says so.
TEST(RegularFiles, TheDescriptorCheckedIsTheOneRead) {
  testsupport::TempDir dir;
  const std::string path = dir.write("revert.json", "0123456789");
  std::optional<RegularFile> file = RegularFile::open(path, Links::refuse);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(file->read(4), "0123");
  EXPECT_EQ(file->readRest(), "456789");
  EXPECT_EQ(file->read(4), "");
  EXPECT_FALSE(RegularFile::open(dir.file("missing"), Links::refuse));

  const std::string target = dir.write("elsewhere", "kept\n");
  std::filesystem::create_symlink(target, dir.file("link"));
  EXPECT_EQ(readRegularFile(dir.file("link"), Links::follow), "kept\n");
  for (const std::string& name : {"link", "dangling"}) {
    if (name == "dangling") std::filesystem::create_symlink(dir.file("none"), dir.file(name));
    try {
      readRegularFile(dir.file(name), Links::refuse);
      ADD_FAILURE() << name << " read";
    } catch (const NotRegularFile& e) {
      EXPECT_EQ(e.what(), "\"" + dir.file(name) + "\" is a symbolic link, not a regular file");
    }
  }
  EXPECT_EQ(testsupport::readFile(target), "kept\n");
}

}  // namespace
}  // namespace platform
