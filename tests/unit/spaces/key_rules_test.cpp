// The pure rules of the cloud-space commands: delete checks, folder request
// bodies, matching listed objects to chosen keys, local placement of listed
// keys, the already-here rule and the S3 error text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/s3_list.hpp"
#include "command/cmd_error.hpp"
#include "support/run_folder.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "transfer_commands/spaces/spaces_commands.hpp"

namespace pmf::transfer_commands::spaces {
namespace {

namespace fs = std::filesystem;

// Checks the decision rules behind the cloud-space commands with plain values, without a farm or a
// network. Key checks and folder requests come first, then the steps of a download in their
// working order: list the objects under the chosen keys, match them, place them under a
// destination and drop what is already there. Most tests are tables whose rows each pin one edge
// of a rule. Only the already-here test touches the disk, since that rule looks at real files.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const command::CmdError& e) {
    // A wrong code is reported but does not end the helper, so the message is still compared by
    // the caller.
    EXPECT_EQ(e.code, pmf::command::Code::aws_forbidden_prefix);
    return e.message;
  }
  // This text stands for no refusal, which lets accepted and refused inputs share one table.
  return "<accepted>";
}

// Rows that break several rules fix the order of the checks: null byte, empty prefix, outside the
// space, empty part or "..", and length last. For example, the overlong key with "/../x" is
// refused for its "..", not for its 1025 or more bytes.
TEST(DeleteChecks, RefusalsInTheirOrderAndTheSpaceRootNeverPasses) {
  const std::string long_key = "u42/" + std::string(1021, 'a');  // 1025 bytes
  struct Row {
    std::string prefix, key, expect;
  } rows[] = {
      {"u42/", "u42/a.png", "<accepted>"},
      {"u42/", "u42/renders/", "<accepted>"},  // a folder, its one trailing "/"
      {"/u42/", "u42/a/b/c.exr", "<accepted>"},
      {"u42/", "u42/" + std::string(1020, 'a'), "<accepted>"},  // 1024 bytes
      {"u42/", std::string("u42/a\0b", 7), "null byte in path"},
      {std::string("u42\0/", 5), "u42/a", "null byte in path"},
      {"/", "u42/a", "empty space prefix"},
      {"", "", "empty space prefix"},
      {"u42/", "", "empty relative path"},
      {"u42/", "u43/a", "object key is outside your workspace"},
      {"u42/", "u42", "object key is outside your workspace"},
      {"u42/", "u42x/a", "object key is outside your workspace"},
      {"u42/", "../u42/a", "object key is outside your workspace"},  // outside wins over ".."
      // The whole space, however it is written, and empty parts.
      {"u42/", "u42/", "empty relative path"},
      {"u42/", "u42//", "empty relative path"},
      {"u42", "u42/", "empty relative path"},
      {"u42/", "u42//a", "empty relative path"},
      {"u42/", "u42/a//b", "empty relative path"},
      {"u42/", "u42/a//", "empty relative path"},
      {"u42/", "u42/a/../b", "path traversal (`..`) is not allowed"},
      {"u42/", "u42/../", "path traversal (`..`) is not allowed"},
      {"u42/", long_key, "derived key exceeds 1024 bytes"},
      {"u42/", long_key + "/../x", "path traversal (`..`) is not allowed"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(refusal([&] { check_delete_key(r.prefix, r.key); }), r.expect) << r.prefix << " | " << r.key;
}

// The farm is sent a name and a parent, while the caller is answered with a key, so the two must
// describe the same folder. "a//b/" gives key "u42/a/b/", name "b" and parent "a"; a top-level
// folder has no parent at all.
TEST(FolderRequests, NameAndParentAreThePartsOfTheAnsweredKey) {
  struct Row {
    std::string rel, key, name;
    std::optional<std::string> parent;
  } rows[] = {
      {"renders", "u42/renders/", "renders", std::nullopt},
      {"a/b/c", "u42/a/b/c/", "c", "a/b"},
      {"a//b/", "u42/a/b/", "b", "a"},
      {"a\\b", "u42/a/b/", "b", "a"},   // the key rule turns "\" into "/"
      {"a/./b", "u42/a/b/", "b", "a"},  // and drops "." parts
      {"./x\\.\\y", "u42/x/y/", "y", "x"},
      {"a/...", "u42/a/.../", "...", "a"},  // more dots: an ordinary name
  };
  for (const auto& r : rows) {
    FolderRequest f = folder_request("/u42/", r.rel);
    EXPECT_EQ(f.key, r.key) << r.rel;
    EXPECT_EQ(f.folder_name, r.name) << r.rel;
    EXPECT_EQ(f.parent_path, r.parent) << r.rel;
    // What the farm is asked to make is exactly the answered key.
    std::string made = "u42/" + (f.parent_path ? *f.parent_path + "/" : "") + f.folder_name + "/";
    // Joining prefix, parent and name again catches a request that would create a different folder
    // from the one reported.
    EXPECT_EQ(made, f.key) << r.rel;
  }
  EXPECT_EQ(refusal([] { folder_request("u42", "a/../b"); }), "path traversal (`..`) is not allowed");
  EXPECT_EQ(refusal([] { folder_request("u42", "/a"); }), "absolute paths are not allowed");
  EXPECT_EQ(refusal([] { folder_request("u42", "./"); }), "empty relative path");
  EXPECT_EQ(refusal([] { folder_request("", "a"); }), "empty space prefix");
  // With "u42/" in front the key already has 1025 bytes, one over the limit, even before its
  // closing slash.
  EXPECT_EQ(refusal([] { folder_request("u42", std::string(1021, 'x')); }), "derived key exceeds 1024 bytes");
}

// Sizes count up from 1 in listing order and each etag is built from its key, so a test can tell
// which listed object an entry came from.
std::vector<api::ListedObject> listing(std::initializer_list<const char*> keys) {
  std::vector<api::ListedObject> out;
  std::uint64_t n = 1;
  for (const char* k : keys) out.push_back({k, n++, std::string("\"e") + k + "\"", std::nullopt});
  return out;
}

std::vector<std::string> plan_keys(const KeyMatch& m) {
  std::vector<std::string> out;
  for (const auto& e : m.plan) out.push_back(e.key);
  return out;
}

// Here the chosen keys overlap and repeat, and so does the listing. "b/f/sub/c.png" lies under two
// chosen folders and "b/f/a.png" is listed twice, yet each is planned once. The object "b/f" is
// not inside "b/f/", and neither "b/file.txt.bak" nor "b/fx/d.png" matches by sharing the start of
// a name.
TEST(MatchKeys, ObjectsBelongToChosenFilesAndFoldersInListingOrderOnce) {
  auto objects = listing(
      {"b/f/a.png", "b/f/sub/c.png", "b/file.txt", "b/file.txt.bak", "b/fx/d.png", "b/f/a.png", "b/g/e.png", "b/f"});
  auto m = match_keys_to_listing(objects, {"b/f/", "b/file.txt", "b/f/sub/", "b/none/", "b/g", "b/file.txt"});
  EXPECT_EQ(plan_keys(m), (std::vector<std::string>{"b/f/a.png", "b/f/sub/c.png", "b/file.txt"}));
  // "b/g" has no trailing "/": it holds only an object named exactly so.
  EXPECT_EQ(m.missing, (std::vector<std::string>{"b/none/", "b/g"}));
  EXPECT_EQ(m.plan[0].etag, "\"eb/f/a.png\"");
  // Size 1 is that of the first listed "b/f/a.png"; the repeat in sixth place has size 6 and is
  // ignored.
  EXPECT_EQ(m.plan[0].size, 1u);

  // The ranged flag starts one byte above 256 MiB.
  std::vector<api::ListedObject> big = {{"b/x", 268'435'456, std::nullopt, std::nullopt},
                                        {"b/y", 268'435'457, "\"y\"", std::nullopt}};
  auto r = match_keys_to_listing(big, {"b/"});
  ASSERT_EQ(r.plan.size(), 2u);
  EXPECT_FALSE(r.plan[0].is_ranged);
  // An object listed without an etag gets an empty one in the plan, a value the already-here rule
  // never accepts as a match.
  EXPECT_EQ(r.plan[0].etag, "");
  EXPECT_TRUE(r.plan[1].is_ranged);
  EXPECT_TRUE(match_keys_to_listing({}, {"b/"}).plan.empty());
}

TEST(ListUnderKeys, FollowsTokensAndStopsAtTheCap) {
  // Three pages of 4 under "a/", one page of 2 under each other key.
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  // The fake storage uses the page index as its token. It notes each request, so the test can
  // check how many pages were asked for as well as what came back.
  ListPage page = [&](const std::string& prefix, const std::optional<std::string>& token) {
    asked.emplace_back(prefix, token);
    api::ObjectPage p;
    int n = prefix == "a/" ? 4 : 2;
    int index = token ? std::stoi(*token) : 0;
    for (int i = 0; i < n; ++i)
      p.objects.push_back({prefix + std::to_string(index) + "-" + std::to_string(i), 1, {}, {}});
    if (prefix == "a/" && index < 2) p.next_continuation_token = std::to_string(index + 1);
    return p;
  };
  Listing all = list_under_keys({"a/", "b/", "c/"}, page, 100);
  // "a/" gives 3 pages of 4, "b/" and "c/" one page of 2 each: 12 + 2 + 2 = 16 objects from 5
  // requests.
  EXPECT_EQ(all.objects.size(), 16u);
  EXPECT_FALSE(all.truncated);
  EXPECT_TRUE(all.unlisted.empty());
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[1], (std::pair<std::string, std::optional<std::string>>{"a/", "1"}));

  // The cap is passed on the first page of "a/": cut there, "a/" and "c/" unlisted.
  asked.clear();
  // "b/" brings 2 objects and the first page of "a/" brings 4 more. That makes 6 against a cap of
  // 5, so the last is dropped and "a/0-2" ends the list. "c/" is never asked for, hence 2
  // requests.
  Listing cut = list_under_keys({"b/", "a/", "c/"}, page, 5);
  EXPECT_TRUE(cut.truncated);
  ASSERT_EQ(cut.objects.size(), 5u);
  EXPECT_EQ(cut.objects.back().key, "a/0-2");
  // A key cut partway counts as unlisted just like one never reached, so its absence from the
  // listing is not mistaken for a missing object.
  EXPECT_EQ(cut.unlisted, (std::vector<std::string>{"a/", "c/"}));
  EXPECT_EQ(asked.size(), 2u);
  // Exactly at the cap is not cut.
  Listing full = list_under_keys({"b/", "c/"}, page, 4);
  EXPECT_FALSE(full.truncated);
  EXPECT_EQ(full.objects.size(), 4u);
}

TEST(PlaceEntries, ListedKeysThatCannotBeLocalPathsAreSetAside) {
  std::vector<transport::download::DownloadEntry> plan;
  for (const char* k : {"u1/p/f/ok.png", "u1/p/f/../../../evil.txt", "u1/p/f/CON", "u1/p/f/a:b.txt", "u1/p/f/nul.txt",
                        "u1/p/f/sub/deep.exr", "u1/p/C:/x.png", "u1/p/f/..\\x"})
    plan.push_back(transport::download::make_entry(k, "\"e\"", 3));
  // The base "u1/p/" is taken off each key and the rest is put under the destination, so
  // "u1/p/f/ok.png" becomes "/tmp/dest/f/ok.png".
  Placement p = place_entries(plan, "u1/p/", "/tmp/dest");
  // Names only Windows refuses are files of this folder like any other.
  std::vector<fs::path> placed;
  for (const auto& e : p.placed) placed.push_back(e.target);
  EXPECT_EQ(placed, (std::vector<fs::path>{"/tmp/dest/f/ok.png", "/tmp/dest/f/CON", "/tmp/dest/f/a:b.txt",
                                           "/tmp/dest/f/nul.txt", "/tmp/dest/f/sub/deep.exr", "/tmp/dest/C:/x.png"}));
  // A ".." part is refused behind a backslash as well as behind a slash, even though a backslash
  // is an ordinary character in file names here.
  EXPECT_EQ(p.unsafe, (std::vector<std::string>{"u1/p/f/../../../evil.txt", "u1/p/f/..\\x"}));
}

// A file is left out of a download only if a done row agrees with the listed object in etag and
// size, the row's path is the target, and a regular file of that size is there now. Each row of
// the table breaks one of these conditions or shows a variation that is still accepted.
TEST(AlreadyHere, OnlyAVerifiedCopyAtTheSameTargetCounts) {
  fs::path dir = pmf::test::temp_folder("pmf-spaces");
  fs::create_directories(dir / "f" / "folder.png");
  std::ofstream(dir / "f" / "a.png") << "abc";
  std::ofstream(dir / "elsewhere.png") << "abc";
  fs::create_symlink(dir / "elsewhere.png", dir / "f" / "link.png");
  const fs::path target = dir / "f" / "a.png";

  // Key, size and state are the same in every row made here, so a table line differs only in etag
  // and path.
  auto done_row = [&](std::string etag, fs::path at) {
    state::DownloadFileRow d;
    d.job_id = "job-1";
    d.key = "u1/p/f/a.png";
    d.local_path = at.string();
    d.expected_etag = std::move(etag);
    d.expected_size = 3;
    d.state = state::DownloadFileState::done;
    return d;
  };
  struct Row {
    std::string what;
    std::string entry_etag;
    std::uint64_t entry_size;
    // More than one done row may exist for a key; one match among them is enough.
    std::vector<state::DownloadFileRow> done;
    fs::path target;
    bool here;
  } rows[] = {
      {"same key, etag, path and size", "\"e\"", 3, {done_row("\"e\"", target)}, target, true},
      {"recorded path written differently", "\"e\"", 3, {done_row("\"e\"", dir / "f" / "." / "a.png")}, target, true},
      {"another etag", "\"e\"", 3, {done_row("\"other\"", target)}, target, false},
      {"no etag recorded", "\"e\"", 3, {done_row("", target)}, target, false},
      {"no etag listed", "", 3, {done_row("\"e\"", target)}, target, false},
      {"both empty", "", 3, {done_row("", target)}, target, false},
      {"another size", "\"e\"", 4, {done_row("\"e\"", target)}, target, false},
      // An earlier download from another base left the file elsewhere.
      {"recorded elsewhere", "\"e\"", 3, {done_row("\"e\"", target)}, dir / "a.png", false},
      {"a folder at the path",
       "\"e\"",
       3,
       {done_row("\"e\"", dir / "f" / "folder.png")},
       dir / "f" / "folder.png",
       false},
      {"file gone", "\"e\"", 3, {done_row("\"e\"", dir / "gone.png")}, dir / "gone.png", false},
      // A link to a file of the right size is not the downloaded file.
      {"a link at the path", "\"e\"", 3, {done_row("\"e\"", dir / "f" / "link.png")}, dir / "f" / "link.png", false},
      {"second done row matches", "\"e\"", 3, {done_row("\"e\"", dir / "x"), done_row("\"e\"", target)}, target, true},
      {"no done row", "\"e\"", 3, {}, target, false},
  };
  for (const auto& r : rows) {
    // The second entry has no done row and must always remain. It shows that a match removes only
    // its own entry: the plan has 1 entry when "a.png" is here and 2 when it is not.
    std::vector<PlacedEntry> placed = {
        {transport::download::make_entry("u1/p/f/a.png", r.entry_etag, r.entry_size), r.target},
        {transport::download::make_entry("u1/p/f/b.png", "\"e\"", 3), dir / "f" / "b.png"}};
    AlreadyHere h = drop_already_here(placed, r.done, regular_file_size);
    EXPECT_EQ(h.already_here, r.here ? 1u : 0u) << r.what;
    ASSERT_EQ(h.plan.size(), r.here ? 1u : 2u) << r.what;
    EXPECT_EQ(h.plan.back().key, "u1/p/f/b.png") << r.what;
  }
  fs::remove_all(dir);
}

// A done file that is due for another check keeps its standing only if this process finished it.
// "k1" is not due and stays, "k2" is due but was finished here under "job-2" and stays, "k3" is
// due and unknown to this process and is dropped.
TEST(TrustedDoneFiles, DueForReverifyOnlyWhenThisProcessFinishedThem) {
  state::FinishedInProcess finished;
  finished.insert("job-2", "k2");
  std::vector<state::DownloadFileRow> done(3);
  done[0].job_id = "job-1", done[0].key = "k1";
  done[1].job_id = "job-2", done[1].key = "k2";
  done[2].job_id = "job-3", done[2].key = "k3";
  auto kept = keep_trusted_done_files(done, {"k2", "k3"}, finished);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].key, "k1");
  EXPECT_EQ(kept[1].key, "k2");
}

// Error bodies from the storage can echo the request's credentials. Only the code and message
// elements are kept, and session values inside the message are replaced; a body without them is
// reduced to its length.
TEST(S3ErrorText, OnlyCodeAndMessageOfTheBodyRemain) {
  api::StsSession sts;
  sts.access_key_id = "ASIAKEYID";
  sts.secret_access_key = "SECRET";
  sts.session_token = "SESSIONTOKEN";
  struct Row {
    std::string body, expect;
  } rows[] = {
      {"<Error><Code>SignatureDoesNotMatch</Code><Message>no</Message><AWSAccessKeyId>ASIAKEYID</AWSAccessKeyId>"
       "<SignatureProvided>abc123</SignatureProvided><StringToSign>AWS4</StringToSign><HostId>h</HostId></Error>",
       "<Code>SignatureDoesNotMatch</Code><Message>no</Message>"},
      {"<Error><Code>InvalidToken</Code><Message>token SESSIONTOKEN of ASIAKEYID is bad</Message></Error>",
       "<Code>InvalidToken</Code><Message>token [redacted] of [redacted] is bad</Message>"},
      {"<html><body>proxy says no: x-amz-security-token=SESSIONTOKEN</body></html>",
       "(error body of 74 bytes not shown)"},
      {"", "(error body of 0 bytes not shown)"},
  };
  for (const auto& r : rows) EXPECT_EQ(api::redact_s3_error_body(r.body, sts), r.expect) << r.body;
  std::string long_message = "<Error><Code>X</Code><Message>" + std::string(5000, 'm') + "</Message></Error>";
  // The cut also holds for a well-formed message, so 5000 characters from the storage cannot flood
  // a log or a dialog.
  EXPECT_LT(api::redact_s3_error_body(long_message, sts).size(), 600u);
}

}  // namespace
}  // namespace pmf::transfer_commands::spaces
