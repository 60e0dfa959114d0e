// The generated tables hold their folder exactly: every regular file, byte for byte, under its
// path inside the folder, with its modification time.

#include "files/web_bundle.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessary::files {

// The table that tests/data/embed is turned into, by the same build step as web/dist.
std::span<const EmbeddedFile> EmbedFixture();

namespace {

namespace fs = std::filesystem;

// One file as either side knows it: its bytes and its modification time in whole seconds.
struct Seen {
  std::string data;
  std::int64_t modified = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::map<std::string, Seen> onDisk(const fs::path& root) {
  std::map<std::string, Seen> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // The key is the path below `root` with '/' between its parts, the form the table uses for its
    // names: "sub/deep/x.css".
    out[entry.path().lexically_relative(root).generic_string()] = {
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
        static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  }
  return out;
}

std::map<std::string, Seen> embedded(std::span<const EmbeddedFile> table) {
  std::map<std::string, Seen> out;
  // Starts empty and the comparison is strict, so an empty first name, a repeated name and a wrong
  // order all fail.
  std::string previous;
  for (const auto& file : table) {
    EXPECT_LT(previous, file.name) << "the table is sorted by name, each name once";
    previous = file.name;
    out[std::string(file.name)] = {std::string(file.data), file.modified};
  }
  return out;
}

// `disk` is taken by value because its times may be overwritten below.
void expectSame(const std::map<std::string, Seen>& table, std::map<std::string, Seen> disk) {
  // A build made for reproducibility stamps every file with SOURCE_DATE_EPOCH instead.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    for (auto& [name, seen] : disk)
      seen.modified = std::atoll(epoch);
  }
  // Together with the loop, which looks up each file of the folder, equal sizes also rule out
  // extra entries in the table.
  EXPECT_EQ(table.size(), disk.size());
  for (const auto& [name, seen] : disk) {
    SCOPED_TRACE(name);
    const auto it = table.find(name);
    // Leaves the function on a missing name, as `it` is dereferenced next.
    ASSERT_NE(it, table.end()) << "not embedded";
    EXPECT_TRUE(it->second.data == seen.data)
        << "content differs (" << it->second.data.size() << " bytes embedded, " << seen.data.size()
        << " on disk)";
    EXPECT_EQ(it->second.modified, seen.modified);
  }
}

TEST(EmbedFiles, EveryByteValueEmptyFilesSubfoldersAndSpaces) {
  const auto table = embedded(EmbedFixture());
  const auto disk = onDisk(fs::path(TESSARY_DATA_DIR) / "embed");
  // Keeps the names checked below in step with the folder: bytes.bin, sub/deep/x.css, "a b.txt"
  // and empty.
  ASSERT_EQ(disk.size(), 4u) << "the fixture folder changed";
  expectSame(table, disk);
  const auto bytes = table.find("bytes.bin");
  ASSERT_NE(bytes, table.end());
  ASSERT_EQ(bytes->second.data.size(), 256u);
  // Each byte equals its offset, so a value that the generated table gets wrong is named by its
  // index. The cast matters where char is signed: byte 128 would read as -128.
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(static_cast<unsigned char>(bytes->second.data[i]), i);
  EXPECT_TRUE(table.contains("sub/deep/x.css"));
  EXPECT_TRUE(table.contains("a b.txt"));
  EXPECT_TRUE(table.contains("empty"));
}

TEST(WebBundle, IsWebDistAsBuilt) {
  const auto table = embedded(WebBundle());
  expectSame(table, onDisk(fs::path(TESSARY_SOURCE_DIR) / "web" / "dist"));
  // Two empty maps would also compare equal; this makes sure that there is a bundle at all.
  EXPECT_TRUE(table.contains("manifest.json"));
}

}  // namespace
}  // namespace tessary::files
