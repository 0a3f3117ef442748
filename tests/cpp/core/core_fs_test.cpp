#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "forwarding_file_system.h"

namespace fs = cdw_core::fs;

namespace {

std::string fresh_dir() {
  char tmpl[] = "/tmp/cdw-fs-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  return dir;
}

// A path with a NUL inside would reach the system cut short at the NUL and
// name another file: every call refuses it and touches nothing.
TEST(FileLayer, RefusesPathsWithAnEmbeddedNul) {
  const std::string dir = fresh_dir();
  const std::string cut = dir + "/a";
  const std::string bad = cut + std::string("\0/b", 3);
  struct Case {
    const char* name;
    std::function<std::optional<cdw_core::IoError>()> call;
  };
  auto error_of = [](const auto& result) -> std::optional<cdw_core::IoError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"create_exclusive", [&] { return error_of(fs::real_file_system().create_exclusive(bad)); }},
      {"create_truncate", [&] { return error_of(fs::real_file_system().create_truncate(bad)); }},
      {"open_read_write", [&] { return error_of(fs::real_file_system().open_read_write(bad)); }},
      {"create_dir_all", [&] { return error_of(fs::real_file_system().create_dir_all(bad)); }},
      {"create_dir", [&] { return error_of(fs::real_file_system().create_dir(bad)); }},
      {"rename to", [&] { return error_of(fs::real_file_system().rename(dir, bad)); }},
      {"rename_no_replace to", [&] { return error_of(fs::real_file_system().rename_no_replace(dir, bad)); }},
      {"is_symlink", [&] { return error_of(fs::real_file_system().is_symlink(bad)); }},
      {"file_size", [&] { return error_of(fs::real_file_system().file_size(bad)); }},
      {"stat", [&] { return error_of(fs::real_file_system().stat(bad)); }},
      {"list_dir", [&] { return error_of(fs::real_file_system().list_dir(bad)); }},
      {"unlink", [&] { return error_of(fs::real_file_system().unlink(bad)); }},
  };
  for (const auto& c : cases) {
    auto error = c.call();
    ASSERT_TRUE(error.has_value()) << c.name;
    // The path is named with its NUL shown, so the message says where it was cut.
    EXPECT_TRUE(error->message().ends_with("\\0/b\": path contains a NUL byte")) << c.name << ": " << error->message();
    auto size = fs::real_file_system().file_size(cut);
    ASSERT_TRUE(size.has_value());
    EXPECT_FALSE(size->has_value()) << c.name << " created " << cut;
  }
  ASSERT_TRUE(fs::real_file_system().remove_dir(dir).has_value());
}

// Two savers publishing under one name: the second is told, and neither
// file is lost.
TEST(FileLayer, RenameNoReplaceNeverReplacesAnExistingName) {
  const std::string dir = fresh_dir();
  auto write = [](const std::string& path, const std::string& text) {
    auto file = fs::real_file_system().create_truncate(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all_at({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0));
  };
  auto content = [](const std::string& path) {
    auto bytes = fs::real_file_system().read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  };
  write(dir + "/first", "one");
  write(dir + "/second", "two");
  auto taken = fs::real_file_system().rename_no_replace(dir + "/second", dir + "/first");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code(), EEXIST);
  EXPECT_EQ(content(dir + "/first"), "one");
  EXPECT_EQ(content(dir + "/second"), "two");

  ASSERT_TRUE(fs::real_file_system().rename_no_replace(dir + "/second", dir + "/free"));
  EXPECT_EQ(content(dir + "/free"), "two");
  EXPECT_EQ(content(dir + "/second"), "<missing>");
  for (const char* name : {"/first", "/free"}) ASSERT_TRUE(fs::real_file_system().unlink(dir + name));
  ASSERT_TRUE(fs::real_file_system().remove_dir(dir));
}

}  // namespace

namespace {

// Anything but a regular file where one is to be opened: each kind the way
// it lands in a directory someone else can write to.
struct Planted {
  const char* kind;
  const char* described;
  std::function<void(const std::string& at, const std::string& decoy)> make;
};

// Every mode but Directory opens only a regular file, and without a final
// link except when asked to follow one; nothing blocks on a FIFO (the test
// would hang) and the file a link points at is never written.
TEST(FileLayer, OpensOnlyRegularFilesAndFollowsAFinalLinkOnlyWhenAsked) {
  const std::string dir = fresh_dir();
  const std::string decoy = dir + "/decoy";
  const Planted planted[] = {
      {"symlink", "a symbolic link",
       [](const std::string& at, const std::string& to) { ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0); }},
      {"fifo", "a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", "a directory",
       [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
      {"socket", "a socket",
       [](const std::string& at, const std::string&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, at.c_str(), at.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  const fs::OpenMode modes[] = {fs::OpenMode::Read, fs::OpenMode::ReadWrite, fs::OpenMode::ExistingReadWrite,
                                fs::OpenMode::CreateTruncate, fs::OpenMode::ReadFollowingLink};
  for (const Planted& p : planted) {
    const std::string at = dir + "/" + p.kind;
    {
      auto file = fs::real_file_system().create_truncate(decoy);
      ASSERT_TRUE(file && file->write_all_at(std::vector<uint8_t>{1, 2, 3}, 0));
    }
    p.make(at, decoy);
    for (const fs::OpenMode mode : modes) {
      auto opened = fs::real_file_system().open(at, mode);
      const bool follows = mode == fs::OpenMode::ReadFollowingLink && std::string(p.kind) == "symlink";
      if (follows) {
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(*opened->size(), 3u);
        continue;
      }
      ASSERT_FALSE(opened.has_value()) << p.kind << " " << static_cast<int>(mode);
      EXPECT_EQ(opened.error().message(), at + ": " + p.described + ", not a regular file");
    }
    EXPECT_EQ(*fs::real_file_system().file_size(decoy), std::optional<uint64_t>{3u}) << p.kind;
  }
  // Exclusive creation refuses whatever is there, a dangling link included.
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  EXPECT_EQ(fs::real_file_system().create_exclusive(dir + "/dangling").error().os_code(), EEXIST);
  EXPECT_FALSE(fs::real_file_system().file_size(dir + "/nowhere")->has_value());
  EXPECT_TRUE(fs::real_file_system().open_directory(dir + "/directory").has_value());
  std::filesystem::remove_all(dir);
}

// The file a temporary stands for, in both forms the file layer makes; a
// name that only looks close is no temporary of it.
TEST(FileLayer, TemporaryTargetReadsBothTemporaryForms) {
  const struct {
    const char* name;
    std::optional<std::string_view> target;
  } cases[] = {
      {"vamana.idx.tmp", "vamana.idx"},
      {"scheduled_actions.json.4242.17.tmp", "scheduled_actions.json"},
      {"a.12.tmp", "a.12"},      // one number is part of the name
      {"a.1x.2.tmp", "a.1x.2"},  // so is one that is not all digits
      {"1.2.tmp", "1.2"},        // nothing would be left of the name
      {".tmp", std::nullopt},
      {"vamana.idx", std::nullopt},
      {"vamana.idx.tmpx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::temporary_target(c.name), c.target) << c.name;
}

// Copied and held bytes, small and large, reach the file in append order,
// whether the file system gathers the held ones into one write (the real
// one, past its per-call piece limit too) or writes them one by one (the
// default a wrapper inherits).
TEST(FileLayer, AppenderWritesCopiedAndHeldBytesInAppendOrder) {
  struct Counting : cdw_test::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) override {
      ++writes;
      return ForwardingFileSystem::write_at(file, data, offset);
    }
    size_t writes = 0;
  };
  Counting piecewise(fs::real_file_system());
  std::vector<std::vector<uint8_t>> kept;  // the held bytes live here until the end
  auto bytes = [&, seed = uint8_t{1}](size_t n) mutable -> std::span<const uint8_t> {
    kept.emplace_back(n);
    for (uint8_t& b : kept.back()) b = seed += 37;
    return kept.back();
  };
  for (fs::FileSystem* system : {&fs::real_file_system(), static_cast<fs::FileSystem*>(&piecewise)}) {
    const std::string path = fresh_dir() + "/appended";
    auto file = system->create_truncate(path);
    ASSERT_TRUE(file.has_value());
    std::vector<uint8_t> expected(5, 0xAB);
    ASSERT_TRUE(file->write_all_at(expected, 0).has_value());
    fs::BufferedAppender appender(*file, expected.size());
    auto copied = [&](size_t n) {
      const std::span<const uint8_t> data = bytes(n);
      expected.insert(expected.end(), data.begin(), data.end());
      ASSERT_TRUE(appender.append(data).has_value());
    };
    auto held = [&](size_t n) {
      const std::span<const uint8_t> data = bytes(n);
      expected.insert(expected.end(), data.begin(), data.end());
      ASSERT_TRUE(appender.append_held(data).has_value());
    };
    copied(100);
    held(1000);
    held(0);
    copied(20000);
    for (int i = 0; i < 200; ++i) held(10 + i % 7);  // more than one gathered write holds
    copied(50);
    held(3 << 20);  // past the writeback step
    held(7);
    EXPECT_EQ(appender.offset(), expected.size());
    ASSERT_TRUE(appender.finish().has_value());
    // 2,000 pieces: more than one pwritev takes.
    std::vector<std::span<const uint8_t>> many;
    for (int i = 0; i < 2000; ++i) many.push_back(bytes(1 + i % 3));
    for (std::span<const uint8_t> piece : many) expected.insert(expected.end(), piece.begin(), piece.end());
    ASSERT_TRUE(file->write_all_gathered_at(many, appender.offset()).has_value());
    file->close();
    auto back = fs::real_file_system().read_file(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, expected) << (system == &piecewise ? "piece by piece" : "gathered");
  }
  EXPECT_GT(piecewise.writes, 2000u);  // the wrapper saw each piece through its own write_at
}

}  // namespace
