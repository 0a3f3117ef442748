/*
 * Tests the file layer's guards at the system boundary: every path-taking call must refuse a path
 * with an embedded NUL before touching the disk, and rename_no_replace must fail with EEXIST
 * rather than overwrite an existing name. Each test works in its own fresh directory under /tmp
 * and removes it at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/fs.h"

namespace fs = cdw_core::fs;

namespace {

std::string fresh_dir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not a
  // string literal.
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
  // The explicit length keeps the NUL and the "/b" after it; a C-string view of bad would stop at
  // dir/a.
  const std::string bad = cut + std::string("\0/b", 3);
  struct Case {
    const char* name;
    std::function<std::optional<cdw_core::IoError>()> call;
  };
  // Reduces any result type to its error or nullopt, so every call fits one Case signature.
  auto error_of = [](const auto& result) -> std::optional<cdw_core::IoError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"create_exclusive", [&] { return error_of(fs::File::create_exclusive(bad)); }},
      {"create_truncate", [&] { return error_of(fs::File::create_truncate(bad)); }},
      {"open_read_write", [&] { return error_of(fs::File::open_read_write(bad)); }},
      {"create_dir_all", [&] { return error_of(fs::create_dir_all(bad)); }},
      {"create_dir", [&] { return error_of(fs::create_dir(bad)); }},
      {"rename to", [&] { return error_of(fs::rename(dir, bad)); }},
      {"rename_no_replace to", [&] { return error_of(fs::rename_no_replace(dir, bad)); }},
      {"is_symlink", [&] { return error_of(fs::is_symlink(bad)); }},
      {"file_size", [&] { return error_of(fs::file_size(bad)); }},
      {"stat", [&] { return error_of(fs::stat(bad)); }},
      {"list_dir", [&] { return error_of(fs::list_dir(bad)); }},
      {"unlink", [&] { return error_of(fs::unlink(bad)); }},
  };
  for (const auto& c : cases) {
    auto error = c.call();
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->message(), "path contains a NUL byte") << c.name;
    // An outer success with an empty inner value means dir/a does not exist, so the refused call
    // did not act on the truncated path.
    auto size = fs::file_size(cut);
    ASSERT_TRUE(size.has_value());
    EXPECT_FALSE(size->has_value()) << c.name << " created " << cut;
  }
  ASSERT_TRUE(fs::remove_dir(dir).has_value());
}

// Two savers publishing under one name: the second is told, and neither
// file is lost.
TEST(FileLayer, RenameNoReplaceNeverReplacesAnExistingName) {
  const std::string dir = fresh_dir();
  auto write = [](const std::string& path, const std::string& text) {
    auto file = fs::File::create_truncate(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all_at({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0));
  };
  auto content = [](const std::string& path) {
    auto bytes = fs::read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  };
  write(dir + "/first", "one");
  write(dir + "/second", "two");
  // Both names exist, so the move fails with EEXIST and both files keep the content they were
  // written with.
  auto taken = fs::rename_no_replace(dir + "/second", dir + "/first");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code(), EEXIST);
  EXPECT_EQ(content(dir + "/first"), "one");
  EXPECT_EQ(content(dir + "/second"), "two");

  // With the target name free, it behaves as a plain rename: the content moves over and the source
  // name is gone.
  ASSERT_TRUE(fs::rename_no_replace(dir + "/second", dir + "/free"));
  EXPECT_EQ(content(dir + "/free"), "two");
  EXPECT_EQ(content(dir + "/second"), "<missing>");
  for (const char* name : {"/first", "/free"}) ASSERT_TRUE(fs::unlink(dir + name));
  ASSERT_TRUE(fs::remove_dir(dir));
}

}  // namespace
