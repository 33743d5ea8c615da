// The object-key rule: one table of prefixes and rels with their key or refusal.
#include "transfer_commands/upload/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/json.hpp"

namespace pmf {
namespace {

using namespace transfer_commands::upload;

TEST(ObjectKeys, ScopedKeyTable) {
  struct Case {
    std::string prefix, rel, expect;  // expect: the key, or "!" + error text
  } cases[] = {
      {"users/42/", "scene\\tex\\a.png", "users/42/scene/tex/a.png"},
      {"/users/42", "scene/a.ma", "users/42/scene/a.ma"},
      {"users/42", "a//b/./c", "users/42/a/b/c"},
      {"users/42", "a/", "users/42/a"},
      {"users/42", "./a", "users/42/a"},
      {"users/42", "...", "users/42/..."},
      {"users/42", "/a", "!absolute paths are not allowed"},
      {"users/42", "\\a", "!absolute paths are not allowed"},
      {"users/42", "//", "!absolute paths are not allowed"},
      {"users/42", "a/../b", "!path traversal (`..`) is not allowed"},
      // Kept as the rule says; such keys cannot be downloaded back safely.
      {"users/42", "C:/x/a.png", "users/42/C:/x/a.png"},
      {"", "a", "!empty space prefix"},
      {"///", std::string("a\0b", 3), "!empty space prefix"},
      {"users/42", "", "!empty relative path"},
      {"users/42", ".", "!empty relative path"},
      {"users/42", "./", "!empty relative path"},
      {"users/42", std::string("a/..\0", 5), "!null byte in path"},
      {std::string("u\0/", 3), "a", "!null byte in path"},
      {"p", std::string(1022, 'x'), "p/" + std::string(1022, 'x')},
      {"p", std::string(1023, 'x'), "!derived key exceeds 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto k = scoped_key(c.prefix, c.rel);
    std::string got =
        std::holds_alternative<std::string>(k) ? std::get<std::string>(k) : "!" + key_error_text(std::get<KeyError>(k));
    EXPECT_EQ(got, c.expect) << "prefix=" << c.prefix << " rel=" << c.rel;
  }
  EXPECT_EQ(key_error_text(KeyError::outside_workspace), "object key is outside your workspace");
  EXPECT_FALSE(manifest_row_key("users/1", "../x"));
}

TEST(ObjectKeys, FolderContainmentSpacePrefixAndChosenItems) {
  EXPECT_TRUE(key_within_folder("a/b/c", "a/b/"));
  EXPECT_FALSE(key_within_folder("a/b/c", "a/b"));
  EXPECT_TRUE(key_within_folder("a/b", "a/b"));
  EXPECT_FALSE(key_within_folder("a", ""));
  for (const char* ok : {"users/42", "/users/42/", "a"}) EXPECT_TRUE(valid_space_prefix(ok)) << ok;
  for (const char* bad : {"", "/", "users/../x", "users//42", "users/./42", "users\\42"})
    EXPECT_FALSE(valid_space_prefix(bad)) << bad;
  std::vector<ChosenItem> items{{"s/a", "a"}, {"s/b", "d/b"}, {"s/c", "c"}};
  EXPECT_EQ(chosen_item_keys(items), (std::vector<std::string>{"s/a", "s/b", "s/c"}));
  EXPECT_EQ(collect_paths_excluding(items, {"s/a"}, {"s/c"}), (std::vector<std::string>{"d/b"}));
  EXPECT_EQ(path_components("/a/b"), (std::vector<std::string>{"/", "a", "b"}));
  // The top folder holding a key: none for a file at the top, another space or an empty part.
  EXPECT_EQ(top_folder_key("/u42/", "u42/C/jobs/a.mb"), std::optional<std::string>("u42/C/"));
  EXPECT_EQ(top_folder_key("u42", "u42/?/C/a.png"), std::optional<std::string>("u42/?/"));
  for (const char* none : {"u42/a.mb", "u421/C/a.mb", "u4/C/a.mb", "u42//a.mb", "u42"})
    EXPECT_FALSE(top_folder_key("u42", none)) << none;
}

// The name each uploaded file has in the cloud space; the page tells the user
// of the same changes before an upload from the same table, so both must
// agree with it.
TEST(ObjectKeys, CloudNamesAsTheTableTheCoreAndThePageShare) {
  std::ifstream in(std::string(PMF_SOURCE_DIR) + "/tests/fixtures/cloud_names.json");
  ASSERT_TRUE(in.good());
  const auto table = util::Json::parse(in);
  ASSERT_GT(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    const std::string rel = c[0];
    const auto got = cloud_name(rel);
    if (c[1].is_null())
      EXPECT_FALSE(got) << rel << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("(refused)"), c[1].get<std::string>()) << rel;
  }
}

}  // namespace
}  // namespace pmf
